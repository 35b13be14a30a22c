/*
 * Tests the dust profile table and the run state derived from it. It checks which of the three
 * coefficient rows each scanner model selects and every coefficient of each row. It also checks
 * the debug text of a Calibration, plus the constants and resolution switches make_dust_state
 * derives from settings, a profile row and a calibration.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "dust/log_table.h"
#include "dust/profile.h"
#include "dust/state.h"

namespace kestro {
namespace {

// An unknown model and no model both fall back to row 0, yet report not known.
TEST(DustProfiles, RowChosenByModel) {
    const struct {
        std::optional<ScannerModel> model;
        uint8_t row;
        bool known;
    } cases[] = {
        // clang-format off
        {ScannerModel::LS8000, 0, true}, {ScannerModel::LS9000, 0, true},  {ScannerModel::Unknown, 0, false},
        {std::nullopt, 0, false},        {ScannerModel::LS4000, 1, true},  {ScannerModel::LS5000, 1, true},
        {ScannerModel::LS40, 2, true},   {ScannerModel::LS50, 2, true},
        // clang-format on
    };
    for (const auto& c : cases) {
        // A missing model is printed as -1 in failure messages.
        const int model = c.model ? static_cast<int>(*c.model) : -1;
        EXPECT_EQ(profile_for_model(c.model), c.row) << "model " << model;
        EXPECT_EQ(known_model(c.model), c.known) << "model " << model;
    }
}

// Every coefficient of the three rows, as the units' families need them.
TEST(DustProfiles, TableHoldsEachFamilysCoefficients) {
    // dead_zone holds 18 coefficients, six per colour, in red, green, blue order as the row
    // comments label them.
    const struct {
        float grain_low, grain_high, ir_offset;
        std::array<float, 3> ir_gain;
        uint32_t search_above_dpi;
        float weight_divisor;
        std::array<float, 18> dead_zone;
    } rows[] = {
        // clang-format off
        {0.04f, 0.96f, 0.0f, {1.10f, 1.10f, 1.10f}, 950, -960.42f,
         {1.36f, 1.32f, 1.37f, 1.30f, 1.34f, 1.25f,     // red d1, d2, d3
          1.37f, 1.30f, 1.35f, 1.29f, 1.30f, 1.24f,     // green
          1.34f, 1.25f, 1.32f, 1.25f, 1.25f, 1.21f}},   // blue
        {0.01f, 0.99f, 1.0f, {1.10f, 1.10f, 1.10f}, 1600, -960.42f,
         {1.21f, 1.09f, 1.17f, 1.08f, 1.04f, 0.96f,
          1.23f, 1.13f, 1.14f, 1.05f, 0.93f, 0.84f,
          1.13f, 1.04f, 1.08f, 1.02f, 0.97f, 0.89f}},
        {0.01f, 0.99f, 1.0f, {1.00f, 1.00f, 1.00f}, 2500, -960.52f,
         {2.21f, 2.09f, 2.17f, 2.08f, 2.04f, 1.96f,
          2.23f, 2.13f, 2.14f, 2.05f, 1.93f, 1.84f,
          2.13f, 2.04f, 2.08f, 2.02f, 1.97f, 1.89f}},
        // clang-format on
    };
    ASSERT_EQ(DUST_PROFILES.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const DustProfile& p = DUST_PROFILES[i];
        const auto& e = rows[i];
        EXPECT_EQ(p.grain_low, e.grain_low) << "row " << i;
        EXPECT_EQ(p.grain_high, e.grain_high) << "row " << i;
        EXPECT_EQ(p.ir_offset, e.ir_offset) << "row " << i;
        EXPECT_EQ(p.ir_gain, e.ir_gain) << "row " << i;
        EXPECT_EQ(p.search_above_dpi, e.search_above_dpi) << "row " << i;
        EXPECT_EQ(p.weight_divisor, e.weight_divisor) << "row " << i;
        for (std::size_t k = 0; k < 18; ++k)
            EXPECT_EQ(p.dead_zone[k], e.dead_zone[k]) << "row " << i << " coefficient " << k;
    }
}

TEST(DustProfiles, CalibrationDebugText) {
    // Whole numbers still print with a trailing ".0".
    EXPECT_EQ(fmt_calibration_debug({0.05f, 54000.0f}), "Calibration { c: 0.05, ir_ref: 54000.0 }");
    EXPECT_EQ(fmt_calibration_debug({0.0f, -3.0f}), "Calibration { c: 0.0, ir_ref: -3.0 }");
    // Shortest text that reads back as the same float.
    EXPECT_EQ(fmt_calibration_debug({0.1f, 61234.567f}), "Calibration { c: 0.1, ir_ref: 61234.566 }");
}

// The derived constants of a run, with the values the settings of clean_frame give.
TEST(DustState, ConstantsFromProfileRows) {
    // The floor and ceiling samples agree with truncating grain_low and grain_high times 65535:
    // 0.04 × 65535 = 2621.4 gives 2621, 0.96 × 65535 = 62913.6 gives 62913, 0.01 gives 655 and
    // 0.99 gives 64879.
    const Calibration cal{0.05f, 60000.0f};
    const struct {
        uint8_t row;
        uint16_t floor_sample, ceiling_sample;
        float ir_offset;
    } cases[] = {
        {0, 2621, 62913, -180.07f},
        {1, 655, 64879, -179.07f},
        {2, 655, 64879, -179.07f},
    };
    for (const auto& c : cases) {
        const DustState s = make_dust_state({4000, 0.97f, c.row, false}, DUST_PROFILES[c.row], cal);
        EXPECT_EQ(s.grain_floor, log_units(c.floor_sample)) << int(c.row);
        EXPECT_EQ(s.grain_ceiling, log_units(c.ceiling_sample)) << int(c.row);
        // With strength 0.97, 0.97 × 65535 = 63568.95 truncates to 63568; its log minus 65535 is
        // about −180.07, plus the row's own offset of 0 or 1.
        EXPECT_NEAR(s.ir_offset, c.ir_offset, 0.01f) << int(c.row);
        EXPECT_EQ(s.ir_offset, DUST_PROFILES[c.row].ir_offset + (log_units(63568) - 65535.0f));
        // The clear level is ir_ref shifted by 65415.59 − 65535, here 60000 − 119.41 = 59880.59.
        EXPECT_EQ(s.clear_level, (60000.0f + 65415.58984375f) - 65535.0f);
        EXPECT_EQ(s.weight_slope, 1.0f / DUST_PROFILES[c.row].weight_divisor);
        EXPECT_EQ(s.opaque_threshold, log_units(4259));
        EXPECT_EQ(s.c, 0.05f);
        EXPECT_EQ(s.detail_scale, 1.25f);
        EXPECT_TRUE(s.raise_only);
    }
    EXPECT_NEAR(log_units(2621), 46515.3f, 0.1f);
    EXPECT_NEAR(log_units(62913), 65293.7f, 0.1f);
    EXPECT_NEAR(log_units(655), 38327.9f, 0.1f);
    EXPECT_NEAR(log_units(64879), 65475.6f, 0.1f);
    EXPECT_EQ(CLEAR_FILM_LOG, log_units(64224));

    // A true fourth setting drops the detail scale to 1.0 and turns off raise_only.
    const DustState free = make_dust_state({4000, 0.97f, 0, true}, DUST_PROFILES[0], cal);
    EXPECT_EQ(free.detail_scale, 1.0f);
    EXPECT_FALSE(free.raise_only);
    // Strength is clamped to 0..1 before it becomes a sample.
    const DustState full = make_dust_state({4000, 1.5f, 0, false}, DUST_PROFILES[0], cal);
    EXPECT_EQ(full.ir_offset, 0.0f);
}

// min_filter switches on above 550 dpi in every row; neighbour_search switches on above the row's
// search_above_dpi of 950, 1600 or 2500.
TEST(DustState, ResolutionSwitches) {
    const struct {
        uint32_t dpi;
        uint8_t row;
        bool min_filter, search;
    } cases[] = {
        // clang-format off
        {550, 0, false, false}, {551, 0, true, false},  {950, 0, true, false}, {951, 0, true, true},
        {1600, 1, true, false}, {1601, 1, true, true},  {2500, 2, true, false}, {2501, 2, true, true},
        {4000, 2, true, true},  {300, 2, false, false},
        // clang-format on
    };
    for (const auto& c : cases) {
        const DustState s = make_dust_state({c.dpi, 0.97f, c.row, false}, DUST_PROFILES[c.row], {});
        EXPECT_EQ(s.min_filter, c.min_filter) << c.dpi;
        EXPECT_EQ(s.neighbour_search, c.search) << c.dpi << " row " << int(c.row);
    }
}

}  // namespace
}  // namespace kestro
