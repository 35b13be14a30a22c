#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "scan/clean.h"
#include "../dust/synthetic_frame.h"

namespace kestro {
namespace {

struct Errors {
    double rms = 0;       // over the dusty pixels, the three channels pooled
    double mean = 0;      // signed, relative to the truth
    std::size_t pixels = 0;
};

Errors dusty_error(const testing::SyntheticFrame& f, const std::vector<std::vector<uint16_t>>& planes) {
    Errors e;
    double sq = 0, rel = 0;
    for (std::size_t p = 0; p < f.rows * f.columns; ++p) {
        if (f.transmission[p] >= testing::SyntheticFrame::DUSTY) continue;
        ++e.pixels;
        for (int c = 0; c < 3; ++c) {
            const double d = double(planes[c][p]) - double(f.truth[c][p]);
            sq += d * d;
            rel += d / double(f.truth[c][p]);
        }
    }
    e.rms = std::sqrt(sq / double(3 * e.pixels));
    e.mean = rel / double(3 * e.pixels);
    return e;
}

// A frame with grain, picture detail, opaque and semi-transparent specks and
// hairs; the same frame without dust is the truth.
TEST(CleanQuality, DustyPixelsMoveMuchCloserToTheTruthAndCleanFilmStays) {
    const testing::SyntheticFrame f = testing::make_synthetic_frame(900, 1300, 0.005, 21);
    Planes planes;
    for (const auto& c : f.color) planes.color.push_back(c);
    planes.infrared = f.infrared;
    ImageLayout layout;
    layout.channels = {1, 2, 3, 9};
    layout.pixels = 900;
    layout.lines = 1300;
    layout.dpi = 4000;
    const auto r = clean_frame(planes, layout, ScannerModel::LS5000);
    ASSERT_TRUE(r.ok());

    const Errors before = dusty_error(f, {f.color[0], f.color[1], f.color[2]});
    const Errors after = dusty_error(f, planes.color);
    std::printf("dusty pixels %zu, rebuilt %zu: rms error %.0f before, %.0f after; mean %.3f before, %.3f after\n",
                before.pixels, r.value(), before.rms, after.rms, before.mean, after.mean);
    RecordProperty("rms_before", std::to_string(before.rms));
    RecordProperty("rms_after", std::to_string(after.rms));
    EXPECT_LT(after.rms, before.rms / 4);
    // Rebuilt pixels carry no bias: on average they match the clean film
    // around them (the added grain averages out).
    EXPECT_LT(std::abs(after.mean), 0.01);

    // Film with no dust on the pixel or its row neighbours keeps its samples;
    // nothing gets darker.
    std::size_t changed_clean = 0;
    for (std::size_t y = 0; y < f.rows; ++y)
        for (std::size_t x = 0; x < f.columns; ++x) {
            const std::size_t p = y * f.columns + x;
            for (int c = 0; c < 3; ++c) ASSERT_GE(planes.color[c][p], f.color[c][p]);
            bool clean = f.transmission[p] == 1.0f;
            if (x > 0) clean = clean && f.transmission[p - 1] == 1.0f;
            if (x + 1 < f.columns) clean = clean && f.transmission[p + 1] == 1.0f;
            if (!clean) continue;
            for (int c = 0; c < 3; ++c) changed_clean += planes.color[c][p] != f.color[c][p] ? 1 : 0;
        }
    EXPECT_EQ(changed_clean, 0u);
}

}  // namespace
}  // namespace kestro
