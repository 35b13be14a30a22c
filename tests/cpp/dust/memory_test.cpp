// Peak memory of a cleaning: every allocation through operator new in this
// test program is counted, so the live bytes a cleaning adds can be bounded.
// Left out under the sanitizers, whose own operator new is linked in.
#include <gtest/gtest.h>

#include "counting_new.h"

#if KESTRO_COUNT_NEW

#include <algorithm>
#include <cstdio>
#include <string>

#include "cpp/session/linked_unit.h"
#include "dust/log_table.h"
#include "dust/remove.h"
#include "dust/workspace.h"
#include "finding/finder.h"
#include "sequences/clean.h"
#include "sequences/frame.h"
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
    const std::size_t removal = testing::peak_extra(
        [&] { rebuilt = remove_dust(red, green, blue, frame.infrared, *cal, rows, columns, {4000, 0.97f, 0, false}); });
    ASSERT_GT(rebuilt, frame.dusty / 2);
    // The repaired samples come only after the masks are freed, and with a
    // small share of the frame listed the list takes far less than a mask.
    const std::size_t bound = 2 * sizeof(float) * n + 4 * n + (64 << 10);
    std::printf("dusty frame: peak %.2f bytes per pixel, %zu of %zu pixels rebuilt\n", double(removal) / double(n),
                rebuilt, n);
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
    const std::size_t whole =
        testing::peak_extra([&] { ASSERT_TRUE(clean_frame(planes, layout, ScannerModel::LS8000).ok()); });
    EXPECT_LE(whole, bound) << "peak " << whole << " bytes for " << n << " pixels";
}

// Film that darkens the infrared across the whole picture (to about 40000,
// well below clear film at 45000 but far from opaque) lists nearly every
// pixel. Then the two float buffers and the defect list are alive together:
// 10 bytes per listed pixel (its index and its three new samples), and
// nothing else of the frame's size.
TEST(CleanMemory, MostPixelsListedTwoFloatBuffersAndTenBytesPerListedPixel) {
    const std::size_t rows = 600, columns = 600, n = rows * columns;
    std::vector<uint16_t> red(n), green(n), blue(n), infrared(n);
    for (std::size_t p = 0; p < n; ++p) {
        red[p] = static_cast<uint16_t>(20000 + (p * 7) % 3001);
        green[p] = static_cast<uint16_t>(25000 + (p * 13) % 2003);
        blue[p] = static_cast<uint16_t>(15000 + (p * 5) % 4001);
        infrared[p] = static_cast<uint16_t>(40000 + (p * 11) % 401);
    }
    init_log_table();
    const Calibration cal{0.0f, log_units(45000)};
    std::size_t rebuilt = 0;
    const std::size_t peak = testing::peak_extra(
        [&] { rebuilt = remove_dust(red, green, blue, infrared, cal, rows, columns, {4000, 0.97f, 0, false}); });
    // Every repair succeeds here, so the rebuilt pixels are the listed ones.
    ASSERT_GT(rebuilt, n * 9 / 10);
    const std::size_t buffers = 2 * sizeof(float) * n + 10 * rebuilt;
    std::printf("darkened frame: peak %.2f bytes per pixel, %zu of %zu pixels listed\n", double(peak) / double(n),
                rebuilt, n);
    EXPECT_LE(peak, buffers + (64 << 10)) << "peak " << peak << " bytes, " << rebuilt << " of " << n << " listed";
    EXPECT_GE(peak, buffers);
}

// A workspace kept between cleanings is the cleaning's own memory, not more:
// a frame of the size of the last one makes no frame-sized buffer at all, a
// frame of another size has the old buffers freed before its own are made
// (so its peak, the kept buffers counted, stays within its own bound), and
// releasing the workspace hands everything back.
TEST(CleanMemory, AKeptWorkspaceCountsWithinTheBound) {
    init_log_table();
    const auto bound = [](std::size_t n) { return 2 * sizeof(float) * n + 4 * n + (64 << 10); };
    const std::size_t held_per_pixel = 2 * sizeof(float) + 3;  // two float buffers, three masks
    dust::Workspace workspace;
    std::size_t held = 0;  // what the workspace holds between cleanings
    const std::size_t sides[][2] = {{600, 600}, {600, 600}, {1000, 1000}, {1000, 1000}, {500, 700}};
    for (const auto& side : sides) {
        const std::size_t rows = side[0], columns = side[1], n = rows * columns;
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(columns));
        const testing::SyntheticFrame frame = testing::make_synthetic_frame(rows, columns, 0.005, 12);
        Planes planes;
        for (const auto& c : frame.color) planes.color.push_back(c);
        planes.infrared = frame.infrared;
        ImageLayout layout;
        layout.channels = {1, 2, 3, 9};
        layout.pixels = static_cast<uint32_t>(rows);
        layout.lines = static_cast<uint32_t>(columns);
        layout.dpi = 4000;
        const bool same_size = workspace.pixels() == n;
        const std::size_t live = testing::live_bytes.load();
        const std::size_t peak = testing::peak_extra(
            [&] { ASSERT_TRUE(clean_frame(planes, layout, ScannerModel::LS8000, workspace).ok()); });
        // Never the old buffers and the new together: the most alive at once,
        // the kept buffers included, is what was kept or this frame's bound.
        EXPECT_LE(peak + held, std::max(held + (64 << 10), bound(n)))
            << "peak " << peak << " above " << held << " kept, for " << n << " pixels";
        if (same_size) {
            EXPECT_LE(peak, std::size_t{64} << 10) << "a frame of the same size made buffers again";
        }
        // Afterwards the workspace holds this frame's buffers, and nothing
        // else of the frame's size is left.
        const std::size_t after = testing::live_bytes.load() + held;
        EXPECT_GE(after, live + held_per_pixel * n);
        EXPECT_LE(after, live + held_per_pixel * n + (64 << 10));
        held = held_per_pixel * n;
    }
    const std::size_t live = testing::live_bytes.load();
    workspace.release();
    EXPECT_EQ(testing::live_bytes.load() + held, live);
}

// A cleaned frame scan keeps nothing of its cleaning once the call is over:
// with the planes handed back, the memory alive is what it was before the
// scan, although the cleaning held about 11 bytes a pixel while it ran. An
// uncleaned scan of the frame and a cleaning of its own come first, so that
// what a session and the cleaning make once for good (the unit's records,
// the pool, the log table) is made before the count starts.
TEST(CleanMemory, ACleanedScanKeepsNoCleaningBufferPastTheCall) {
    testing::LinkedUnit linked(emulator::Model::LS50);
    auto opened = Session::open(linked.open());
    ASSERT_TRUE(opened.ok()) << display_string(opened.error());
    Session session = std::move(opened).value();
    Planes thumbnail;
    auto found = run_frame_discovery(session, std::nullopt, thumbnail, {});
    ASSERT_TRUE(found.ok()) << display_string(found.error());
    ASSERT_FALSE(found->frames.empty());
    const Rect frame = found->frames[0];
    // 1200 film addresses at 4000 dpi are 300 pixels a side at 1000 dpi.
    const Rect corner{frame.top, frame.left, frame.top + 1200, frame.left + 1200};
    const ScanRecipe recipe{1000, 1, 0x02, true};
    FrameScanOptions options;
    options.exposures = Exposures{};
    options.focus = FocusRequest{FocusRequest::Hold{}};

    Planes warm;
    ASSERT_TRUE(scan_one_frame(session, recipe, corner, options, warm, {}).ok());
    warm = Planes{};
    const testing::SyntheticFrame small = testing::make_synthetic_frame(64, 64, 0.005, 13);
    Planes synthetic;
    for (const auto& c : small.color) synthetic.color.push_back(c);
    synthetic.infrared = small.infrared;
    ImageLayout small_layout;
    small_layout.channels = {1, 2, 3, 9};
    small_layout.pixels = small_layout.lines = 64;
    small_layout.dpi = 4000;
    ASSERT_TRUE(clean_frame(synthetic, small_layout, ScannerModel::LS50).ok());
    synthetic = Planes{};

    options.clean = true;
    const std::size_t before = testing::live_bytes.load();
    Planes planes;
    std::size_t pixels = 0;
    const std::size_t peak = testing::peak_extra([&] {
        auto scan = scan_one_frame(session, recipe, corner, options, planes, {});
        ASSERT_TRUE(scan.ok()) << display_string(scan.error());
        ASSERT_TRUE(scan->cleaned.has_value());
        pixels = std::size_t{scan->pass.layout.pixels} * scan->pass.layout.lines;
    });
    ASSERT_EQ(pixels, 300u * 300u);
    // Not vacuous: the two float buffers of the cleaning were there.
    EXPECT_GE(peak, 2 * sizeof(float) * pixels);
    planes = Planes{};
    const std::size_t after = testing::live_bytes.load();
    EXPECT_LE(after, before + (std::size_t{64} << 10))
        << after - before << " bytes more alive after the scan than before it, for " << pixels << " pixels";
}

}  // namespace
}  // namespace kestro

#endif  // KESTRO_COUNT_NEW
