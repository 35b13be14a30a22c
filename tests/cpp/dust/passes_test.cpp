#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dust/passes.h"

namespace kestro {
namespace {

// The erosion as defined, one pixel at a time: 1 exactly when the mask is 1
// at the pixel and r pixels either way along the row (dx) or the column
// (dy), positions past an edge replaced by the edge.
std::vector<uint8_t> erode(const std::vector<uint8_t>& m, std::size_t rows, std::size_t columns, int r,
                           bool along_rows) {
    std::vector<uint8_t> out(m.size());
    auto at = [&](long y, long x) {
        y = std::clamp(y, 0l, long(rows) - 1);
        x = std::clamp(x, 0l, long(columns) - 1);
        return m[std::size_t(y) * columns + std::size_t(x)];
    };
    for (long y = 0; y < long(rows); ++y)
        for (long x = 0; x < long(columns); ++x)
            out[std::size_t(y) * columns + std::size_t(x)] =
                along_rows ? (at(y, x - r) & at(y, x) & at(y, x + r)) : (at(y - r, x) & at(y, x) & at(y + r, x));
    return out;
}

TEST(MaskPasses, ErosionsMatchTheDefinitionAtEveryEdge) {
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1}, {1, 40}, {40, 1}, {2, 3}, {9, 9}, {17, 23}, {30, 70}};
    uint64_t seed = 12345;
    for (auto [rows, columns] : shapes) {
        for (int density : {50, 90}) {  // share of opaque pixels, in percent
            std::vector<uint8_t> opaque(rows * columns);
            for (auto& v : opaque) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                v = (seed >> 33) % 100 < uint64_t(density) ? 1 : 0;
            }
            std::vector<uint8_t> row_run(opaque.size(), 7), column_run(opaque.size(), 7);
            mask_rows_pass(opaque, row_run, rows, columns);
            mask_erode_pass(opaque, column_run, rows, columns);
            EXPECT_EQ(row_run, erode(erode(opaque, rows, columns, 1, true), rows, columns, 3, true))
                << rows << "x" << columns;
            EXPECT_EQ(column_run, erode(erode(opaque, rows, columns, 1, false), rows, columns, 3, false))
                << rows << "x" << columns;
        }
    }
}

TEST(MaskPasses, DefectMaskSkipsCleanFilmAndTheMarginOfOpaqueRuns) {
    const std::size_t rows = 12, columns = 21;
    std::vector<float> weight(rows * columns, 0.5f);
    std::vector<uint8_t> row_run(rows * columns, 0), column_run(rows * columns, 0), defect(rows * columns, 9);
    weight[0] = 1.0f;                    // clean film
    row_run[1 * columns + 10] = 1;       // a run centred on (10, 1): blocks (10, 5)
    row_run[11 * columns + 3] = 1;       // one on the last row: blocks (3, 7..11) by the clamp
    column_run[8 * columns + 20] = 1;    // a run centred on (20, 8): blocks (16, 8), and (17..20, 8) by the clamp
    DustState state;
    for (bool raise_only : {true, false}) {
        state.raise_only = raise_only;
        for (std::size_t y = 0; y < rows; ++y)
            combine_defect_masks(weight, row_run, column_run, std::span<uint8_t>(defect).subspan(y * columns, columns),
                                 rows, columns, y, state);
        for (std::size_t y = 0; y < rows; ++y)
            for (std::size_t x = 0; x < columns; ++x) {
                bool blocked = (x == 10 && y == 5) || (x == 3 && y >= 7) || (y == 8 && x >= 16);
                bool skipped = raise_only && x == 0 && y == 0;
                EXPECT_EQ(defect[y * columns + x], blocked || skipped ? 0 : 1) << x << "," << y << " " << raise_only;
            }
    }
}

TEST(MaskPasses, CleanWeightAndItsMinimumFilter) {
    DustState state;
    state.clear_level = 1000.0f;
    state.weight_slope = -1.0f / 100.0f;
    const std::vector<float> ir = {1200.0f, 950.0f, 1100.0f, 1000.0f, 0.0f, 1000.0f};
    std::vector<float> w(ir.size());
    state.min_filter = false;
    clean_weight_row(ir, w, state);
    EXPECT_EQ(w, (std::vector<float>{1.0f, 0.5f, 1.0f, 1.0f, 0.02f, 1.0f}));
    state.min_filter = true;
    clean_weight_row(ir, w, state);
    EXPECT_EQ(w, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.02f, 0.02f, 0.02f}));
    // A row of one pixel takes itself.
    std::vector<float> one(1);
    clean_weight_row(std::vector<float>{950.0f}, one, state);
    EXPECT_EQ(one[0], 0.5f);
}

// Samples whose log values are exact (L(2^k − 1) = k × 4095.9375): 4095,
// 255, 65535 and 1023 give 49151.25, 32767.5, 65535 and 40959.375. With
// c = 0.25, k = 1 / 0.75 and an offset of −180, worked out by hand:
// (49151.25 − 8191.875) × 4/3 + 180 = 54792.5 and
// (65535 − 10239.84375) × 4/3 + 180 = 73906.875 (the nearest floats).
TEST(DustPasses, CorrectedInfraredRemovesTheRedShareAndTheOffset) {
    DustState state;
    state.c = 0.25f;
    state.ir_offset = -180.0f;
    const std::vector<uint16_t> infrared = {4095, 65535, 4095};
    const std::vector<uint16_t> red = {255, 1023};  // the shorter plane sets the count
    std::vector<float> out(3, -1.0f);
    corrected_infrared_row(infrared, red, out, state);
    EXPECT_EQ(out, (std::vector<float>{54792.5f, 73906.875f, -1.0f}));
}

// The clean weight (clear − v) × slope + 1 for one pixel, whose product
// carries bits that a fused multiply-add would keep: unfused the weight is
// 0x1.d807p-6, fused it comes out one step higher. The build must not
// contract a × b + c, or cleaning would differ between machines.
TEST(DustPasses, NoFusedMultiplyAdd) {
    DustState state;
    state.clear_level = 63193.0f;
    state.weight_slope = -0x1.10f28p-10f;  // 1 / −960.42
    state.min_filter = false;
    const std::vector<float> ir = {62260.25f};
    std::vector<float> w(1);
    clean_weight_row(ir, w, state);
    const float unfused = 0x1.d807p-6f;
    ASSERT_NE(std::fma(932.75f, state.weight_slope, 1.0f), unfused);  // the case tells the two apart
    EXPECT_EQ(w[0], unfused);
}

TEST(DustPasses, MaskIndicesKeepsTheSucceededRepairsInOrder) {
    const struct {
        std::vector<uint32_t> list;
        std::vector<uint32_t> kept;
    } cases[] = {
        {{3, 9, 12}, {3, 9, 12}},
        {{NO_PIXEL, 9, NO_PIXEL, NO_PIXEL, 40, 41, NO_PIXEL}, {9, 40, 41}},
        {{NO_PIXEL, NO_PIXEL}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> list = c.list;
        std::vector<uint16_t> samples(3 * list.size());
        for (std::size_t i = 0; i < list.size(); ++i)  // each entry's samples name its index
            for (uint16_t k = 0; k < 3; ++k) samples[3 * i + k] = static_cast<uint16_t>(list[i] * 3 + k);
        const std::size_t kept = mask_indices(list, samples);
        ASSERT_EQ(kept, c.kept.size());
        for (std::size_t i = 0; i < kept; ++i) {
            EXPECT_EQ(list[i], c.kept[i]);
            for (uint16_t k = 0; k < 3; ++k) EXPECT_EQ(samples[3 * i + k], c.kept[i] * 3 + k) << i;
        }
    }
}

}  // namespace
}  // namespace kestro
