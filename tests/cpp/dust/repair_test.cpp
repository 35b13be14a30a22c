#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "dust/repair.h"

namespace kestro {
namespace {

TEST(DeadZone, DetailWithinThePredictedRangeIsRemoved) {
    const struct {
        float s, lo, hi, a, b, expected;
    } cases[] = {
        // Range 10..10: edges b × lo = 13.2 and a × hi = 13.6.
        {13.2f, 10, 10, 1.36f, 1.32f, 0.0f},
        {13.4f, 10, 10, 1.36f, 1.32f, 0.0f},
        {13.6f, 10, 10, 1.36f, 1.32f, 0.0f},
        {14.0f, 10, 10, 1.36f, 1.32f, 0.4f},
        {12.0f, 10, 10, 1.36f, 1.32f, -1.2f},
        // hi below 0: edges a × lo = -13.6 and b × hi = -13.2.
        {-13.4f, -10, -10, 1.36f, 1.32f, 0.0f},
        {-14.0f, -10, -10, 1.36f, 1.32f, -0.4f},
        {-12.0f, -10, -10, 1.36f, 1.32f, 1.2f},
        // A range -5..5: edges -6.6 and 6.8.
        {0.0f, -5, 5, 1.36f, 1.32f, 0.0f},
        {7.0f, -5, 5, 1.36f, 1.32f, 0.2f},
        {-7.0f, -5, 5, 1.36f, 1.32f, -0.4f},
        // No infrared detail at all: all colour detail is kept.
        {3.0f, 0, 0, 1.36f, 1.32f, 3.0f},
        {-3.0f, 0, 0, 1.36f, 1.32f, -3.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(dead_zone(c.s, c.lo, c.hi, c.a, c.b), c.expected, 1e-5f) << c.s << " in " << c.lo << ".." << c.hi;
}

TEST(Grain, NoiseOfKnownPixels) {
    EXPECT_FLOAT_EQ(grain_noise(1, 0), 5646612.0f / 16777216.0f - 0.5f);
    EXPECT_FLOAT_EQ(grain_noise(1, 0), -0.16343570f);
    EXPECT_FLOAT_EQ(grain_noise(1, 1), 0.23153472f);
    EXPECT_FLOAT_EQ(grain_noise(1, 2), -0.030465364f);
    EXPECT_EQ(grain_noise(0, 0), -0.5f);
    // The index is widened before it is scaled: p × 4 must not wrap.
    EXPECT_NE(grain_noise(0x40000000u, 0), grain_noise(0, 0));
}

TEST(Grain, OnlyInsideTheBand) {
    // Band (1000, 1001): a value near the floor gets a large grain relative
    // to its distance from the edge. Pixel 0 red has noise -0.5, pixel 1
    // green +0.2315.
    const float v = 1000.01f;
    const float mid = (1001.0f - v) * ((v - 1000.0f) * (4.0f / (1.0f * 1.0f)));
    const float up = v + grain_noise(1, 1) * mid * 0.015f * v;
    ASSERT_GT(up, v);
    ASSERT_LT(up, 1001.0f);
    const struct {
        float v;
        uint32_t p;
        unsigned ch;
        float expected;
    } cases[] = {
        {v, 1, 1, up},                 // stays in the band: added
        {v, 0, 0, v},                  // would fall below the floor: dropped
        {1000.0f, 1, 1, 1000.0f},      // at the floor
        {1001.0f, 1, 1, 1001.0f},      // at the ceiling
        {2000.0f, 1, 1, 2000.0f},      // above it
        {500.0f, 1, 1, 500.0f},        // below it
    };
    for (const auto& c : cases) EXPECT_EQ(add_grain(c.v, c.p, c.ch, 1000.0f, 1001.0f), c.expected) << c.v;
    // Blue grain is 0.025 of the value, red and green 0.015.
    // At the centre of the band (1000, 2000) the middle factor is 1.
    EXPECT_FLOAT_EQ(add_grain(1500.0f, 1, 2, 1000.0f, 2000.0f), 1500.0f + grain_noise(1, 2) * 0.025f * 1500.0f);
    EXPECT_FLOAT_EQ(add_grain(1500.0f, 1, 0, 1000.0f, 2000.0f), 1500.0f + grain_noise(1, 0) * 0.015f * 1500.0f);
}

// A small frame of clean film (weight 1, constant corrected infrared at the
// clear-film reference) with a colour ramp, to check the neighbourhoods.
struct RepairFrame {
    std::size_t rows = 10, columns = 10;
    std::vector<float> ir_corr = std::vector<float>(100, 50000.0f);
    std::vector<float> weight = std::vector<float>(100, 1.0f);
    std::vector<uint16_t> red = std::vector<uint16_t>(100), green = red, blue = red;
    DustState state;

    RepairFrame() {
        for (std::size_t y = 0; y < rows; ++y)
            for (std::size_t x = 0; x < columns; ++x) {
                red[y * columns + x] = static_cast<uint16_t>(100 + 37 * x + 101 * y);
                green[y * columns + x] = static_cast<uint16_t>(200 + 11 * x + 53 * y);
                blue[y * columns + x] = static_cast<uint16_t>(300 + 71 * x + 29 * y);
            }
        state.ir_ref = 50000.0f;
        for (float& d : state.dead_zone) d = 1.3f;
        state.ir_gain = {1.1f, 1.1f, 1.1f};
        state.grain_floor = 60000.0f;  // no sample here reaches the grain band
        state.grain_ceiling = 65000.0f;
        state.detail_scale = 1.25f;
        state.raise_only = true;
    }
    RepairContext context() const {
        return {state, ir_corr, weight, red, green, blue, init_log_table(), rows, columns};
    }
};

// The expected repair with no infrared detail (every e_k is its s_k),
// from plain means over explicitly listed pixels.
float expected_value(const RepairFrame& f, const std::vector<uint16_t>& plane, std::size_t x, std::size_t y,
                     const std::vector<std::pair<int, int>>& disk4, const std::vector<std::pair<int, int>>& disk2) {
    const LogTable& t = init_log_table();
    auto at = [&](int dx, int dy) { return double(t[plane[(y + dy) * f.columns + (x + dx)]]); };
    double m4 = 0, m2 = 0, mb = 0, tb = 0;
    for (auto [dx, dy] : disk4) m4 += at(dx, dy);
    m4 /= double(disk4.size());
    for (auto [dx, dy] : disk2) m2 += at(dx, dy);
    m2 /= double(disk2.size());
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            if (int(x) + dx < 0 || int(y) + dy < 0) continue;
            const double k = (dx == 0 ? 2 : 1) * (dy == 0 ? 2 : 1) / 16.0;
            mb += k * at(dx, dy);
            tb += k;
        }
    mb /= tb;
    const double t2 = double(disk2.size()) / 21.0;
    const double k1 = std::min(2 * t2, 1.0);
    const double lp = at(0, 0);
    const double v = m4 + k1 * 1.25 * (m2 - m4) + tb * 1.25 * (mb - m2) + 1.25 * (lp - mb);
    return float(std::max(v, lp));
}

std::vector<std::pair<int, int>> quarter_disk(const int (&runs)[], int reach) {
    std::vector<std::pair<int, int>> out;
    for (int dy = 0; dy <= reach; ++dy)
        for (int dx = 0; dx <= runs[dy]; ++dx) out.emplace_back(dx, dy);
    return out;
}

TEST(Repair, CornerNeighbourhoodsCoverOnlyThePlane) {
    RepairFrame f;
    const int disk4_runs[] = {4, 4, 4, 3, 2};
    const int disk2_runs[] = {2, 2, 1};
    const auto disk4 = quarter_disk(disk4_runs, 4);
    const auto disk2 = quarter_disk(disk2_runs, 2);
    ASSERT_EQ(disk4.size(), 22u);
    ASSERT_EQ(disk2.size(), 8u);
    for (bool search : {false, true}) {
        f.state.neighbour_search = search;
        const auto r = repair_dust_pixel(f.context(), 0);
        ASSERT_TRUE(r.has_value());
        EXPECT_NEAR((*r)[0], expected_value(f, f.red, 0, 0, disk4, disk2), 0.05f) << search;
        EXPECT_NEAR((*r)[1], expected_value(f, f.green, 0, 0, disk4, disk2), 0.05f) << search;
        EXPECT_NEAR((*r)[2], expected_value(f, f.blue, 0, 0, disk4, disk2), 0.05f) << search;
    }
    // Away from the edges the full disks count (69 and 21 pixels).
    std::vector<std::pair<int, int>> full4, full2;
    const int r4[] = {2, 3, 4, 4, 4, 4, 4, 3, 2};
    const int r2[] = {1, 2, 2, 2, 1};
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -r4[dy + 4]; dx <= r4[dy + 4]; ++dx) full4.emplace_back(dx, dy);
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -r2[dy + 2]; dx <= r2[dy + 2]; ++dx) full2.emplace_back(dx, dy);
    ASSERT_EQ(full4.size(), 69u);
    ASSERT_EQ(full2.size(), 21u);
    f.state.neighbour_search = false;
    const auto r = repair_dust_pixel(f.context(), 5 * 10 + 5);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR((*r)[0], expected_value(f, f.red, 5, 5, full4, full2), 0.05f);
}

TEST(Repair, NeighbourSearchWidensTheRange) {
    // The pixel right of (5, 5) sits in an infrared dip: its own d3 is large
    // and negative; with the search the pixel's colour detail at that scale
    // falls inside the widened range and is cut away.
    RepairFrame f;
    f.ir_corr[5 * 10 + 6] = 49000.0f;
    f.red[5 * 10 + 5] = 2000;  // colour detail of its own at the finest scale
    f.state.neighbour_search = false;
    const auto narrow = repair_dust_pixel(f.context(), 55);
    f.state.neighbour_search = true;
    const auto wide = repair_dust_pixel(f.context(), 55);
    ASSERT_TRUE(narrow && wide);
    EXPECT_GT(std::fabs((*narrow)[0] - (*wide)[0]), 10.0f);
    // A 1 × 1 plane: no neighbour is inside, so the search changes nothing.
    RepairFrame one;
    one.rows = one.columns = 1;
    one.state.neighbour_search = true;
    const auto single = repair_dust_pixel(one.context(), 0);
    one.state.neighbour_search = false;
    EXPECT_EQ(single, repair_dust_pixel(one.context(), 0));
}

TEST(Repair, RaiseOnlyFailsAtZeroAndNeverDarkens) {
    RepairFrame f;
    // A pixel much brighter than its surroundings, whose own detail counts
    // little (dense dust): the value is held at the scan.
    f.red[55] = 5000;
    f.weight[55] = 0.02f;
    auto r = repair_dust_pixel(f.context(), 55);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0], init_log_table()[5000]);
    // Free repair lets it fall.
    f.state.raise_only = false;
    r = repair_dust_pixel(f.context(), 55);
    ASSERT_TRUE(r.has_value());
    EXPECT_LT((*r)[0], init_log_table()[5000]);

    // Black surroundings and pixel in one channel, and a neighbourhood
    // infrared just above the reference: the value falls below 0 and the
    // repair fails.
    f.state.raise_only = true;
    f.state.ir_ref = 49990.0f;
    std::fill(f.blue.begin(), f.blue.end(), 0);
    EXPECT_FALSE(repair_dust_pixel(f.context(), 55).has_value());
    f.state.raise_only = false;
    EXPECT_TRUE(repair_dust_pixel(f.context(), 55).has_value());
}

TEST(Repair, JobWritesSamplesOrMarksTheFailure) {
    RepairFrame f;
    f.state.ir_ref = 49990.0f;                          // surroundings' infrared a little above the reference
    std::fill(f.blue.begin(), f.blue.begin() + 50, 0);  // rows 0-4 black in blue: pixel 0's repair fails
    std::vector<uint32_t> indices = {0, 55, 99};
    std::vector<uint16_t> samples(9, 7);
    repair_job(f.context(), indices, samples);
    EXPECT_EQ(indices, (std::vector<uint32_t>{NO_PIXEL, 55, 99}));
    EXPECT_EQ(samples[0], 7);
    EXPECT_EQ(samples[1], 7);
    EXPECT_EQ(samples[2], 7);
    for (std::size_t i = 1; i < 3; ++i) {
        const auto r = repair_dust_pixel(f.context(), indices[i]);
        ASSERT_TRUE(r.has_value());
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(samples[3 * i + c], sample_from_log((*r)[c])) << i << " " << c;
    }
}

// Flat colour (red 4095, green 1023 and blue 255, whose log values are
// exactly 12, 10 and 8 times 4095.9375) round pixel (5, 5), every weight 1,
// and infrared below the reference ir_ref = 50000, so the clear-film term
// g × (ir_ref − m4(ir)) brightens the repair. The expected values are
// worked out by hand; the strength offset (as strength 0.97 gives) plays no
// part in the repair.
TEST(Repair, ClearFilmTermFromTheNeighbourhoodsInfrared) {
    struct Case {
        const char* what;
        float inner, outer;  // corrected infrared on the radius-2 disk, and elsewhere
        float red, green, blue;
    };
    const Case cases[] = {
        // clang-format off
        // All at 49820: g × 180 with g = 1.1, 1.0, 0.9.
        {"flat infrared", 49820.0f, 49820.0f, 49151.25f + 198.0f, 40959.375f + 180.0f, 32767.5f + 162.0f},
        // The 48 pixels of the radius-4 disk outside the radius-2 disk at
        // 49889: m4(ir) = 49820 + 48 × 69 / 69 = 49868, so the term is
        // g × 132, while m2(ir) and the binomial mean stay at 49820. The
        // coarse infrared detail d1 = m2 − m4 = −48 predicts colour detail
        // from 48 × b to 48 × a below the mean; the flat colour has none, so
        // e1 = 48 × b (b = 1.32, 1.30, 1.25) is added with k1 = 1.
        {"ring of brighter infrared", 49820.0f, 49889.0f, 49151.25f + 145.2f + 63.36f,
         40959.375f + 132.0f + 62.4f, 32767.5f + 118.8f + 60.0f},
        // clang-format on
    };
    for (const auto& c : cases) {
        RepairFrame f;
        std::fill(f.red.begin(), f.red.end(), 4095);
        std::fill(f.green.begin(), f.green.end(), 1023);
        std::fill(f.blue.begin(), f.blue.end(), 255);
        for (std::size_t y = 0; y < f.rows; ++y)
            for (std::size_t x = 0; x < f.columns; ++x) {
                const int dx = int(x) - 5, dy = int(y) - 5;
                const bool in_disk2 = std::abs(dy) <= 2 && std::abs(dx) <= (std::abs(dy) == 2 ? 1 : 2);
                f.ir_corr[y * f.columns + x] = in_disk2 ? c.inner : c.outer;
            }
        f.state.ir_ref = 50000.0f;
        f.state.ir_offset = -180.0f;
        f.state.ir_gain = {1.1f, 1.0f, 0.9f};
        f.state.dead_zone = {1.36f, 1.32f, 1.37f, 1.30f, 1.34f, 1.25f, 1.37f, 1.30f, 1.35f,
                             1.29f, 1.30f, 1.24f, 1.34f, 1.25f, 1.32f, 1.25f, 1.25f, 1.21f};
        const auto r = repair_dust_pixel(f.context(), 55);
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_NEAR((*r)[0], c.red, 0.25f) << c.what;
        EXPECT_NEAR((*r)[1], c.green, 0.25f) << c.what;
        EXPECT_NEAR((*r)[2], c.blue, 0.25f) << c.what;
    }
}

// The blue plane black and every corrected infrared 0, so blue's value is
// exactly g × (ir_ref − 0): the repair fails at 0 and below, not above.
TEST(Repair, RaiseOnlyFailsAtExactlyZero) {
    const struct {
        float ir_ref;
        bool fails;
    } cases[] = {{0.0f, true}, {-0.001f, true}, {0.001f, false}};
    for (const auto& c : cases) {
        RepairFrame f;
        std::fill(f.ir_corr.begin(), f.ir_corr.end(), 0.0f);
        std::fill(f.blue.begin(), f.blue.end(), 0);
        f.state.ir_ref = c.ir_ref;
        const auto r = repair_dust_pixel(f.context(), 55);
        EXPECT_EQ(r.has_value(), !c.fails) << c.ir_ref;
        if (r) {
            EXPECT_GT((*r)[2], 0.0f);
        }
    }
}

// A dark red speck at the centre of flat film, with a deep infrared dip on
// one of its four neighbours. Only that neighbour's own fine infrared
// detail reaches far enough below 0 to cover the speck's colour detail, so
// the search must visit it: the four placements, mirror images of each
// other, must give the same repair, and one different from the repair
// without the search.
TEST(Repair, NeighbourSearchVisitsAllFourNeighbours) {
    const std::size_t size = 17, centre = 8 * size + 8;
    const std::ptrdiff_t offsets[] = {-1, 1, -std::ptrdiff_t(size), std::ptrdiff_t(size)};  // left, right, up, down
    std::array<float, 4> wide{}, narrow{};
    for (std::size_t i = 0; i < 4; ++i) {
        RepairFrame f;
        f.rows = f.columns = size;
        f.ir_corr.assign(size * size, 50000.0f);
        f.weight.assign(size * size, 1.0f);
        f.red.assign(size * size, 20000);
        f.green.assign(size * size, 25000);
        f.blue.assign(size * size, 15000);
        f.red[centre] = 10000;
        f.ir_corr[std::size_t(std::ptrdiff_t(centre) + offsets[i])] = 42000.0f;
        f.state.neighbour_search = true;
        const auto w = repair_dust_pixel(f.context(), centre);
        f.state.neighbour_search = false;
        const auto n = repair_dust_pixel(f.context(), centre);
        ASSERT_TRUE(w && n) << i;
        wide[i] = (*w)[0];
        narrow[i] = (*n)[0];
    }
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_NEAR(wide[i], wide[0], 0.5f) << "neighbour " << i;
        EXPECT_NEAR(narrow[i], narrow[0], 0.5f) << "neighbour " << i;
    }
    for (std::size_t i = 0; i < 4; ++i) EXPECT_GT(std::fabs(wide[i] - narrow[i]), 100.0f) << "neighbour " << i;
}

}  // namespace
}  // namespace kestro
