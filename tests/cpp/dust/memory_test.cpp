// Peak memory of a cleaning: every allocation through operator new in this
// test program is counted, so the live bytes a cleaning adds can be bounded.
// Left out under the sanitizers, whose own operator new is linked in.
#include <gtest/gtest.h>

#include "counting_new.h"

#if KESTRO_COUNT_NEW

#include "dust/log_table.h"
#include "dust/remove.h"
#include "scan/clean.h"
#include "synthetic_frame.h"

namespace kestro {
namespace {

// Besides the planes and the defect list with its results, at most two float
// buffers and four byte masks of the frame's size are alive at once.
TEST(CleanMemory, AtMostTwoFloatBuffersAndFourByteMasks) {
    const std::size_t rows = 1000, columns = 1000, n = rows * columns;
    const testing::SyntheticFrame frame = testing::make_synthetic_frame(rows, columns, 0.005, 11);
    init_log_table();

    std::vector<uint16_t> red = frame.color[0], green = frame.color[1], blue = frame.color[2];
    const auto cal = calibrate_infrared_crosstalk(red, frame.infrared, rows, columns);
    ASSERT_TRUE(cal.has_value());
    std::size_t rebuilt = 0;
    const std::size_t removal = testing::peak_extra([&] {
        rebuilt = remove_dust(red, green, blue, frame.infrared, *cal, rows, columns, {4000, 0.97f, 0, false});
    });
    ASSERT_GT(rebuilt, frame.dusty / 2);
    // The defect list and its results come only after the masks are freed,
    // and with a small share of the frame listed they take far less than the
    // masks did.
    const std::size_t bound = 2 * sizeof(float) * n + 4 * n + (64 << 10);
    EXPECT_LE(removal, bound) << "peak " << removal << " bytes for " << n << " pixels";
    // Not vacuous: the two float buffers and some masks were there.
    EXPECT_GE(removal, 2 * sizeof(float) * n + 2 * n);

    Planes planes;
    for (const auto& c : frame.color) planes.color.push_back(c);
    planes.infrared = frame.infrared;
    ImageLayout layout;
    layout.channels = {1, 2, 3, 9};
    layout.pixels = rows;
    layout.lines = columns;
    layout.dpi = 4000;
    const std::size_t whole = testing::peak_extra([&] { ASSERT_TRUE(clean_frame(planes, layout, ScannerModel::LS8000).ok()); });
    EXPECT_LE(whole, bound) << "peak " << whole << " bytes for " << n << " pixels";
}

}  // namespace
}  // namespace kestro

#endif  // KESTRO_COUNT_NEW
