#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "finding/strip_fit.h"
#include "support/log_capture.h"
#include "synthetic_strip.h"

namespace kestro {
namespace {

using testing::grid;
using testing::Thumbnail;

constexpr uint16_t BARE_LEVEL = testing::BARE;

// A copy of `thumb` with normal-like noise of spread about `spread` codes on
// every sample (a sum of four uniform draws from a fixed generator).
Thumbnail with_noise(const Thumbnail& thumb, int spread) {
    Thumbnail out = thumb;
    uint32_t state = 2463534242u;
    auto draw = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<int64_t>(state % 2001) - 1000;  // uniform, spread 577
    };
    for (uint16_t& v : out.samples) {
        const int64_t n = (draw() + draw() + draw() + draw()) * spread / 1155;
        v = static_cast<uint16_t>(std::clamp<int64_t>(int64_t{v} + n, 0, 65535));
    }
    return out;
}

TEST(FilmStripFit, RecoversPitchAndPhase) {
    // Frames 95 columns long with 5-column gaps: only the grid with its
    // lines at 10, 110, 210 and 310 puts every frame window on picture and
    // every gap on bare film, so it scores 1 (bare film's detail is 0 but for
    // single-precision rounding) and answers frames that leave three columns
    // after each line and two before the next.
    const std::vector<ColumnRange> pictures = grid(13, 95, 100, 3);
    const Thumbnail thumb(40, 400, pictures);
    const auto fit = fit_film_strip(thumb.view(), 100);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->frames, (std::vector<ColumnRange>{{13, 108}, {113, 208}, {213, 308}}));
    EXPECT_EQ(fit->pitch, 100u);
    EXPECT_NEAR(fit->contrast, 1.0f, 1e-4f);
}

TEST(FilmStripFit, OneOddGapDoesNotSpoilTheGrid) {
    // The gaps' brightness is compared through its median absolute
    // deviation: with one of the four gaps reading darker than the others
    // the median still lies among the three alike, so the deviation at the
    // middle index is 0 and the grid scores as before.
    Thumbnail thumb(40, 400, grid(13, 95, 100, 3));
    for (uint32_t r = 0; r < thumb.rows; ++r) {
        for (uint32_t c = 108; c < 113; ++c) thumb.samples[r * thumb.columns + c] = 20000;
    }
    const auto fit = fit_film_strip(thumb.view(), 100);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->frames, (std::vector<ColumnRange>{{13, 108}, {113, 208}, {213, 308}}));
    EXPECT_NEAR(fit->contrast, 1.0f, 1e-4f);
}

TEST(FilmStripFit, RecoversTheGridThroughNoise) {
    const std::vector<ColumnRange> pictures = grid(40, 75, 80, 6);
    const Thumbnail thumb(60, 600, pictures, 150);
    const auto fit = fit_film_strip(thumb.view(), 80);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->frames, grid(40, 75, 80, 6));
    EXPECT_EQ(fit->pitch, 80u);
    EXPECT_GT(fit->contrast, 0.5f);
    EXPECT_LT(fit->contrast, 1.0f);
}

// No picture, no frames: a strip that is only grain and noise (bare film,
// blank frames, an empty holder reading clear past a strip's end, or both
// levels side by side) has nothing to frame at any level of noise, although
// scaled to its own detail its noise would fill the range.
TEST(FilmStripFit, GrainAndNoiseAloneAreNoPicture) {
    struct Case {
        const char* name;
        uint16_t second_level;  // from column 200 on
        int noise;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"bare film, a code of noise", BARE_LEVEL, 1},
        {"bare film, 20 codes", BARE_LEVEL, 20},
        {"bare film, 2000 codes", BARE_LEVEL, 2000},
        {"bare film, then clear, 3 codes", 65000, 3},
        {"bare film, then clear, 300 codes", 65000, 300},
        // clang-format on
    };
    for (const Case& c : cases) {
        Thumbnail flat(40, 400, {});
        for (uint32_t r = 0; r < flat.rows; ++r) {
            for (uint32_t col = 200; col < flat.columns; ++col) flat.samples[r * flat.columns + col] = c.second_level;
        }
        const Thumbnail noisy = with_noise(flat, c.noise);
        EXPECT_EQ(fit_film_strip(noisy.view(), 80), std::nullopt) << c.name;
        EXPECT_EQ(fit_film_strip(noisy.view(), 80, GridSearch::Exhaustive), std::nullopt) << c.name;
    }
    // The same noise over a strip with pictures: the pictures are framed.
    const Thumbnail pictures = with_noise(Thumbnail(40, 400, grid(13, 95, 100, 3)), 300);
    const auto fit = fit_film_strip(pictures.view(), 100);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->frames, (std::vector<ColumnRange>{{13, 108}, {113, 208}, {213, 308}}));
}

// Leaving out the grids that cannot beat the best so far answers the very
// fit that scoring every grid answers.
TEST(FilmStripFit, PrunedSearchAnswersTheExhaustiveOnesFit) {
    struct Case {
        const char* name;
        Thumbnail thumb;
        uint64_t n;
    };
    Thumbnail odd_gap(40, 400, grid(13, 95, 100, 3));
    for (uint32_t r = 0; r < odd_gap.rows; ++r) {
        for (uint32_t c = 108; c < 113; ++c) odd_gap.samples[r * odd_gap.columns + c] = 20000;
    }
    const std::vector<Case> cases = {
        {"a clean grid", Thumbnail(40, 400, grid(13, 95, 100, 3)), 100},
        {"a grid through noise", Thumbnail(60, 600, grid(40, 75, 80, 6), 150), 80},
        {"heavy noise", Thumbnail(60, 600, grid(40, 75, 80, 6), 1500), 80},
        {"frames of uneven spacing", Thumbnail(40, 700, {{20, 110}, {118, 230}, {236, 300}, {420, 520}}, 40), 100},
        {"one odd gap", odd_gap, 100},
        {"pictures run to the end", Thumbnail(40, 400, {{0, 180}, {190, 400}}, 10), 90},
        {"a short frame length", Thumbnail(30, 300, grid(2, 12, 15, 18), 5), 9},
    };
    for (const Case& c : cases) {
        const auto pruned = fit_film_strip(c.thumb.view(), c.n);
        const auto full = fit_film_strip(c.thumb.view(), c.n, GridSearch::Exhaustive);
        EXPECT_TRUE(full) << c.name;
        EXPECT_EQ(pruned, full) << c.name;
    }
}

TEST(FilmStripFit, AnswersNothingWithoutPictures) {
    struct Case {
        const char* name;
        uint32_t rows;
        uint32_t columns;
        std::vector<ColumnRange> pictures;
        uint64_t n;
    };
    const std::vector<Case> cases = {
        {"bare film only", 40, 400, {}, 100},
        {"picture from end to end, no gaps", 40, 400, {{0, 400}}, 100},
        {"17 rows: nothing measured", 17, 400, grid(13, 95, 100, 3), 100},
        {"no columns", 40, 0, {}, 100},
        {"frame length 0", 40, 400, grid(13, 95, 100, 3), 0},
    };
    for (const Case& c : cases) {
        const Thumbnail thumb(c.rows, c.columns, c.pictures);
        EXPECT_EQ(fit_film_strip(thumb.view(), c.n), std::nullopt) << c.name;
    }
    // From 18 rows the columns are measured, but two or three rows in use
    // cannot tell a picture's edge from grain; with four the same strip is
    // fitted.
    EXPECT_FALSE(fit_film_strip(Thumbnail(18, 400, grid(13, 95, 100, 3)).view(), 100)) << "18 rows";
    EXPECT_TRUE(fit_film_strip(Thumbnail(20, 400, grid(13, 95, 100, 3)).view(), 100)) << "20 rows";

    // A strip that ends: bare film, then the empty holder reading clear. Both
    // are flat, so no column has detail, though the single-precision mean of
    // the bare film's rows misses its samples by a rounding step.
    for (const uint16_t clear : {uint16_t{65535}, uint16_t{60000}}) {
        Thumbnail ended(40, 400, {});
        for (uint32_t r = 0; r < ended.rows; ++r) {
            for (uint32_t c = 200; c < ended.columns; ++c) ended.samples[r * ended.columns + c] = clear;
        }
        EXPECT_EQ(fit_film_strip(ended.view(), 100), std::nullopt) << "bare film, then " << clear;
    }
}

TEST(FilmStripFit, IgnoresTheInfraredPlane) {
    const Thumbnail thumb(40, 400, grid(13, 95, 100, 3));
    std::vector<uint16_t> infrared(thumb.samples.size());
    for (std::size_t i = 0; i < infrared.size(); ++i) infrared[i] = static_cast<uint16_t>(i * 7919);
    PlaneView view = thumb.view();
    view.infrared = infrared;
    const auto fit = fit_film_strip(view, 100);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->frames, (std::vector<ColumnRange>{{13, 108}, {113, 208}, {213, 308}}));
}

TEST(FilmStripFit, SearchesPitchesFromNineTenthsToThirtyOneTwentiethsOfTheLength) {
    // Frames with 5-column gaps have exactly one grid that scores 1, at their
    // own pitch; when that pitch is outside the searched range another wins.
    struct Case {
        uint64_t true_pitch;
        uint64_t n;
        std::optional<uint64_t> expected;  // none: anything but the true pitch
    };
    const std::vector<Case> cases = {
        {15, 9, 14},   // n 9: both bounds below 15, the pitch 14 only
        {15, 10, 15},  // n 10: 14 and 15
        {36, 40, 36},  // n 40: 36 ...
        {62, 40, 62},  // ... to 62
        {63, 40, std::nullopt},
        {35, 40, std::nullopt},
    };
    for (const Case& c : cases) {
        const uint64_t count = 400 / c.true_pitch;
        const std::vector<ColumnRange> pictures = grid(13, c.true_pitch - 5, c.true_pitch, count);
        const Thumbnail thumb(30, static_cast<uint32_t>(13 + count * c.true_pitch + 20), pictures);
        const auto fit = fit_film_strip(thumb.view(), c.n);
        ASSERT_TRUE(fit) << "pitch " << c.true_pitch << " n " << c.n;
        if (c.expected) {
            EXPECT_EQ(fit->pitch, *c.expected) << "pitch " << c.true_pitch << " n " << c.n;
        } else {
            EXPECT_NE(fit->pitch, c.true_pitch) << "n " << c.n;
            EXPECT_GE(fit->pitch, 36u);
            EXPECT_LE(fit->pitch, 62u);
        }
        if (c.expected == c.true_pitch) {
            EXPECT_EQ(fit->frames, pictures) << "pitch " << c.true_pitch;
            EXPECT_NEAR(fit->contrast, 1.0f, 1e-4f);
        }
    }
}

TEST(FilmStripFit, EqualScoresKeepTheSmallerPitchThenPhase) {
    // Perfect grids (frame windows all picture, gap columns all bare film)
    // score the same to the last bit. One 40-column picture on bare film:
    // every pitch from 37 up can put both grid lines next to bare film and
    // the one frame window on picture; 36 cannot (its lines cannot both reach
    // bare film). With n 40 the pitch 37 is answered at its only perfect
    // phase 31; with n 44 the search starts at 39, whose phases 29, 30 and 31
    // are all perfect, and 29 is kept.
    struct Case {
        uint64_t n;
        uint64_t pitch;
        ColumnRange frame;
    };
    const Thumbnail single(40, 100, {{30, 70}});
    for (const Case& c : {Case{40, 37, {34, 66}}, Case{44, 39, {32, 66}}}) {
        const auto fit = fit_film_strip(single.view(), c.n);
        ASSERT_TRUE(fit) << c.n;
        EXPECT_EQ(fit->pitch, c.pitch) << c.n;
        EXPECT_EQ(fit->frames, std::vector<ColumnRange>{c.frame}) << c.n;
        EXPECT_NEAR(fit->contrast, 1.0f, 1e-4f);
    }

    // 4-column gaps at the pitch 100: the grid at the pitch 99 with its lines
    // at 12, 111, 210 and 309 is as perfect as the true one and is answered.
    const Thumbnail narrow(40, 400, grid(13, 96, 100, 3));
    const auto fit = fit_film_strip(narrow.view(), 100);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->pitch, 99u);
    EXPECT_EQ(fit->frames, (std::vector<ColumnRange>{{15, 109}, {114, 208}, {213, 307}}));
}

TEST(FilmStripFit, PictureExtentMergesNearRunsAndDropsShortOnes) {
    // A 40-column run and a 10-column run 20 columns later. With n 29 the
    // runs merge (trunc(0.7 × 29) = 20) and the short one is part of the
    // picture; with n 28 (19) it stands alone, shorter than 14, and is left out.
    struct Case {
        uint64_t n;
        std::string film;
    };
    const std::vector<Case> cases = {{29, "20..90"}, {28, "20..60"}};
    for (const Case& c : cases) {
        const Thumbnail thumb(40, 200, {{20, 60}, {80, 90}});
        log::Capture capture(log::Level::Debug);
        (void)fit_film_strip(thumb.view(), c.n);
        const auto events = capture.with_message("the picture in the pass");
        ASSERT_EQ(events.size(), 1u) << c.n;
        EXPECT_EQ(events[0].target, "kestro::scan::strip");
        EXPECT_EQ(events[0].field("film"), c.film) << c.n;
        EXPECT_EQ(events[0].field("cols"), "200");
        EXPECT_EQ(events[0].field("length"), std::to_string(c.n));
    }
}

TEST(FilmStripFit, LogsTheFittedFrames) {
    const Thumbnail thumb(40, 400, grid(13, 95, 100, 3));
    log::Capture capture(log::Level::Debug);
    ASSERT_TRUE(fit_film_strip(thumb.view(), 100));
    const auto fitted = capture.with_message("fitted the strip");
    ASSERT_EQ(fitted.size(), 1u);
    EXPECT_EQ(fitted[0].field("found"), "[13..108, 113..208, 213..308]");
    EXPECT_EQ(fitted[0].field("pitch"), "100");
    EXPECT_NEAR(std::stof(fitted[0].field("contrast")), 1.0f, 1e-4f);
    EXPECT_EQ(capture.with_message("the picture in the pass")[0].field("film"), "13..308");
}

TEST(FilmStripFit, FloatQuantile) {
    const std::vector<float> five = {5, 1, 4, 2, 3};
    struct Case {
        float q;
        float expected;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {0.5f, 3},   // 2.5 → index 2
        {0.9f, 5},   // 4.5 → index 4
        {1.0f, 5},   // 5 → past the end, the last
        {2.0f, 5},
        {0.0f, 1},
        {-0.5f, 1},  // a negative product counts as 0
        // clang-format on
    };
    for (const Case& c : cases) EXPECT_EQ(float_quantile(five, c.q), c.expected) << c.q;

    // The product in single precision: 0.7f × 90 rounds to 63 (in double
    // precision it would fall just short, to 62).
    std::vector<float> ninety(90);
    for (std::size_t i = 0; i < ninety.size(); ++i) ninety[i] = static_cast<float>(89 - i);
    EXPECT_EQ(float_quantile(ninety, 0.7f), 63.0f);
    EXPECT_EQ(float_quantile({}, 0.5f), 0.0f);
}

TEST(FilmStripFit, ArgminInWindows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> values;
        std::vector<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"leftmost of equal values, windows cut at both ends",
         {3, 1, 1, 0, 5, 5, 2},
         {1, 3, 3, 3, 3, 3, 6}},
        {"-0 is below +0", {0.0f, -0.0f, 0.0f}, {1, 1, 1}},
        {"NaN is above everything", {nan, 7, nan}, {1, 1, 1}},
        {"one value", {4}, {0}},
        {"none", {}, {}},
        // clang-format on
    };
    for (const Case& c : cases) EXPECT_EQ(argmin_in_windows(c.values), c.expected) << c.name;
}

TEST(FilmStripFit, RunsAtLeast) {
    const std::vector<ColumnRange> runs = {{0, 5}, {10, 12}, {20, 20}, {30, 29}, {40, 50}};
    EXPECT_EQ(runs_at_least(runs, 3), (std::vector<ColumnRange>{{0, 5}, {40, 50}}));
    EXPECT_EQ(runs_at_least(runs, 2), (std::vector<ColumnRange>{{0, 5}, {10, 12}, {40, 50}}));
    EXPECT_EQ(runs_at_least(runs, 0), runs);  // a reversed run counts as length 0
}

}  // namespace
}  // namespace kestro
