#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../dust/synthetic_frame.h"
#include "dust/remove.h"
#include "sequences/clean.h"

namespace kestro {
namespace {

struct Errors {
    double rms = 0;       // over the dusty pixels, the three channels pooled
    double mean = 0;      // signed, relative to the truth
    std::size_t pixels = 0;
};

Errors dusty_error(const testing::SyntheticFrame& f, const std::vector<Plane>& planes) {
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

// Nothing gets darker; with `clean_film_kept`, film with no dust on the
// pixel or its row neighbours also keeps its samples.
void expect_kept(const testing::SyntheticFrame& f, const std::vector<Plane>& planes, bool clean_film_kept) {
    std::size_t changed_clean = 0;
    for (std::size_t y = 0; y < f.rows; ++y)
        for (std::size_t x = 0; x < f.columns; ++x) {
            const std::size_t p = y * f.columns + x;
            for (int c = 0; c < 3; ++c) ASSERT_GE(planes[c][p], f.color[c][p]);
            bool clean = f.transmission[p] == 1.0f;
            if (x > 0) clean = clean && f.transmission[p - 1] == 1.0f;
            if (x + 1 < f.columns) clean = clean && f.transmission[p + 1] == 1.0f;
            if (!clean || !clean_film_kept) continue;
            for (int c = 0; c < 3; ++c) changed_clean += planes[c][p] != f.color[c][p] ? 1 : 0;
        }
    EXPECT_EQ(changed_clean, 0u);
}

// A frame with grain, picture detail, opaque and semi-transparent specks and
// hairs; the same frame without dust is the truth. Cleaned as a frame scan
// cleans it (strength 0.97, LS-5000 row 1) and at full strength.
TEST(CleanQuality, DustyPixelsMoveMuchCloserToTheTruthAndCleanFilmStays) {
    const testing::SyntheticFrame f = testing::make_synthetic_frame(900, 1300, 0.005, 21);
    const Errors before = dusty_error(f, {f.color[0], f.color[1], f.color[2]});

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
    const Errors after = dusty_error(f, planes.color);

    // At full strength the repair takes the whole clear-film correction.
    std::vector<Plane> full = {f.color[0], f.color[1], f.color[2]};
    const auto cal = calibrate_infrared_crosstalk(f.color[0], f.infrared, f.rows, f.columns);
    ASSERT_TRUE(cal.has_value());
    const std::size_t full_count =
        remove_dust(full[0], full[1], full[2], f.infrared, *cal, f.rows, f.columns, {4000, 1.0f, 1, false});
    const Errors after_full = dusty_error(f, full);

    std::printf("dusty pixels %zu, rebuilt %zu: rms error %.0f before, %.0f after; mean %.4f before, %.4f after\n",
                before.pixels, r.value(), before.rms, after.rms, before.mean, after.mean);
    std::printf("at strength 1: rebuilt %zu, rms error %.0f after, mean %.4f after\n", full_count, after_full.rms,
                after_full.mean);
    RecordProperty("rms_before", std::to_string(before.rms));
    RecordProperty("rms_after", std::to_string(after.rms));
    RecordProperty("mean_after", std::to_string(after.mean));
    RecordProperty("rms_after_strength_1", std::to_string(after_full.rms));
    RecordProperty("mean_after_strength_1", std::to_string(after_full.mean));
    EXPECT_LT(after.rms, before.rms / 4);
    EXPECT_LT(after_full.rms, before.rms / 4);

    // Strength 0.97 leaves a repair short of the clear-film level by the
    // channel gain (1.1) times the log distance of 63568 below full scale,
    // less the row's offset of 1 log unit: a factor (63569 / 65536)^1.1 ×
    // 2^(1.1 / 4095.9375) of the brightness, about 3.3 % darker than the
    // truth. At strength 1 only that one log unit is left (0.02 %): the
    // rebuilt pixels match the clean film around them (the added grain
    // averages out).
    const double bias = std::pow(63569.0 / 65536.0, 1.1) * std::exp2(1.1 / 4095.9375) - 1.0;
    EXPECT_NEAR(after.mean, bias, 0.01);
    EXPECT_LT(std::abs(after_full.mean), 0.01);

    // At strength 0.97 clean film lies well above the clear-film level and
    // is left alone; at strength 1 its grain dips below that level and the
    // lowest of it is listed too, but only ever brightened.
    expect_kept(f, planes.color, true);
    expect_kept(f, full, false);
    EXPECT_GT(full_count, r.value());
}

}  // namespace
}  // namespace kestro
