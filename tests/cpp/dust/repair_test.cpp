#include <gtest/gtest.h>

#include <cmath>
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

TEST(Repair, JobFillsResultsOrClearsFlags) {
    RepairFrame f;
    f.state.ir_ref = 49990.0f;                          // surroundings' infrared a little above the reference
    std::fill(f.blue.begin(), f.blue.begin() + 50, 0);  // rows 0-4 black in blue: pixel 0's repair fails
    const std::vector<uint32_t> indices = {0, 55, 99};
    std::vector<float> red(3, -1.0f), green(3, -1.0f), blue(3, -1.0f);
    std::vector<uint8_t> ok(3, 1);
    repair_job(f.context(), indices, red, green, blue, ok);
    EXPECT_EQ(ok, (std::vector<uint8_t>{0, 1, 1}));
    EXPECT_EQ(red[0], -1.0f);
    for (std::size_t i = 1; i < 3; ++i) {
        const auto r = repair_dust_pixel(f.context(), indices[i]);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(red[i], (*r)[0]);
        EXPECT_EQ(green[i], (*r)[1]);
        EXPECT_EQ(blue[i], (*r)[2]);
    }
}

}  // namespace
}  // namespace kestro
