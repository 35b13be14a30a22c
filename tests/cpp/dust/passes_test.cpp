#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestro
