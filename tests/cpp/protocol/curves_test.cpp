#include "protocol/curves.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "protocol/caps/caps.h"

namespace kestro {
namespace {

TEST(CurveLut, InterpolatesBetweenKnotsAndClamps) {
    struct Case {
        std::vector<uint16_t> knots;
        std::vector<uint16_t> values;
        std::vector<std::pair<uint32_t, uint16_t>> codes;  // code → entry
    };
    const std::vector<Case> cases = {
        // identity below the first knot, the last segment extended and clamped
        {{100, 200}, {150, 250}, {{0, 0}, {50, 50}, {99, 99}, {100, 150}, {150, 200}, {300, 350}, {65500, 65535}}},
        // a flat segment maps every code to itself
        {{100, 100}, {5, 9000}, {{0, 0}, {100, 100}, {101, 101}, {65535, 65535}}},
        // a falling curve truncates toward zero and clamps at 0
        {{1000, 2000}, {1000, 0}, {{999, 999}, {1000, 1000}, {1001, 999}, {1999, 1}, {2000, 0}, {65535, 0}}},
        // three segments: each code uses the segment it lies in
        {{0, 10, 20, 40}, {0, 100, 100, 120}, {{5, 50}, {10, 100}, {15, 100}, {30, 110}, {41, 121}}},
        // a knot that falls back: past it the search settles on the last segment
        {{100, 5000, 200, 300}, {100, 6000, 400, 500}, {{150, 160}, {4999, 5998}, {5000, 5200}, {6000, 6200}}},
        // fewer than two knots: the identity
        {{500}, {7}, {{500, 500}, {65535, 65535}}},
        {{}, {}, {{3, 3}}},
    };
    for (const Case& c : cases) {
        const std::vector<uint16_t> table = curve_lut_from_knots(c.knots, c.values);
        ASSERT_EQ(table.size(), kCcdTableSize);
        for (const auto& [code, entry] : c.codes) {
            EXPECT_EQ(table[code], entry)
                << "code " << code << " of knots starting " << (c.knots.empty() ? 0 : c.knots[0]);
        }
    }
}

CcdMeasurementPage page(std::size_t points, uint8_t channels) {
    CcdMeasurementPage p;
    p.channels = channels;
    p.points.assign(points, 0);
    return p;
}

// A CcdData block of `rows` × `channels` curves of `points` words: point k of
// row r and channel c lies at 1000 k + 10 r + c, so every curve rises and
// each is told apart by its row and channel.
std::vector<uint16_t> block(std::size_t rows, std::size_t channels, std::size_t points) {
    std::vector<uint16_t> words;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t k = 0; k < points; ++k) words.push_back(static_cast<uint16_t>(1000 * k + 10 * r + c));
    return words;
}

TEST(CcdRowCorrection, MapsEveryRowOntoTheMiddleRow) {
    struct Case {
        std::size_t rows;
        std::size_t channel;
        std::size_t target_row;
    };
    for (const Case& c : {Case{4, 0, 2}, Case{3, 1, 1}, Case{2, 1, 1}, Case{5, 0, 2}}) {
        const auto words = block(c.rows, 2, 4);
        const auto correction = ccd_row_correction(page(4, 2), words, c.rows, c.channel);
        ASSERT_TRUE(correction.has_value()) << c.rows << " rows";
        ASSERT_EQ(correction->tables.size(), c.rows);
        for (std::size_t r = 0; r < c.rows; ++r) {
            // Row r's measured points land on the target row's points.
            for (std::size_t k = 0; k < 4; ++k) {
                const uint16_t measured = static_cast<uint16_t>(1000 * k + 10 * r + c.channel);
                const uint16_t target = static_cast<uint16_t>(1000 * k + 10 * c.target_row + c.channel);
                EXPECT_EQ(correction->tables[r][measured], target) << "row " << r << " point " << k;
            }
        }
    }
}

TEST(CcdRowCorrection, OneRowIsTheIdentity) {
    const auto correction = ccd_row_correction(page(3, 1), block(1, 1, 3), 1, 0);
    ASSERT_TRUE(correction.has_value());
    ASSERT_EQ(correction->tables.size(), 1u);
    for (uint32_t v = 0; v < kCcdTableSize; ++v) ASSERT_EQ(correction->tables[0][v], v);
}

TEST(CcdRowCorrection, AnswersNoneWhenTheBlockDoesNotFitThePage) {
    const auto words = block(3, 2, 4);
    EXPECT_FALSE(ccd_row_correction(page(4, 2), words, 0, 0).has_value());                            // no rows
    EXPECT_FALSE(ccd_row_correction(page(1, 2), words, 3, 0).has_value());                            // one point
    EXPECT_FALSE(ccd_row_correction(page(4, 2), words, 3, 2).has_value());                            // channel = C
    EXPECT_FALSE(ccd_row_correction(page(4, 2), std::span(words).first(23), 3, 0).has_value());  // one word short
    EXPECT_TRUE(ccd_row_correction(page(4, 2), words, 3, 1).has_value());
    // Words beyond what the page describes are not needed and not refused.
    EXPECT_TRUE(ccd_row_correction(page(4, 2), block(4, 2, 4), 3, 1).has_value());

    // Asked directly for rows past the block, the step answers identities.
    const std::vector<uint16_t> target = {0, 1000, 2000, 3000};
    const auto tables = row_luts_from_ccd_block(words, {4, 2}, 2, 5, 0, target);
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[0][20], 0);  // row 2's curve is in the block: its first knot (20) maps to 0
    EXPECT_EQ(tables[1][20], 20);  // rows 3 and 4 are not
    EXPECT_EQ(tables[2][4000], 4000);
}

}  // namespace
}  // namespace kestro
