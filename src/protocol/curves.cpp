#include "protocol/curves.h"

#include <algorithm>

#include "protocol/caps/caps.h"

namespace kestro {

std::optional<CcdCorrection> ccd_row_correction(const CcdMeasurementPage& page, std::span<const uint16_t> words,
                                                std::size_t rows, std::size_t channel) {
    const CcdBlockShape shape{page.points.size(), page.channels};
    if (rows == 0 || shape.points < 2 || channel >= shape.channels) return std::nullopt;
    // rows, points and channels each come from a single byte of the unit, so
    // the product cannot overflow.
    if (words.size() < rows * shape.points * shape.channels) return std::nullopt;

    const std::size_t middle = rows / 2;
    const auto target = words.subspan((middle * shape.channels + channel) * shape.points, shape.points);
    return CcdCorrection{row_luts_from_ccd_block(words, shape, 0, rows, channel, target)};
}

std::vector<std::vector<uint16_t>> row_luts_from_ccd_block(std::span<const uint16_t> words, CcdBlockShape shape,
                                                           std::size_t first_row, std::size_t end_row,
                                                           std::size_t channel, std::span<const uint16_t> target) {
    std::vector<std::vector<uint16_t>> tables;
    tables.reserve(end_row > first_row ? end_row - first_row : 0);
    for (std::size_t row = first_row; row < end_row; ++row) {
        // A curve that lies outside the block has no knots: its table is the
        // identity.
        const std::size_t at = (row * shape.channels + channel) * shape.points;
        const auto curve = at <= words.size() && shape.points <= words.size() - at ? words.subspan(at, shape.points)
                                                                                   : std::span<const uint16_t>();
        tables.push_back(curve_lut_from_knots(curve, target));
    }
    return tables;
}

std::vector<uint16_t> curve_lut_from_knots(std::span<const uint16_t> knots, std::span<const uint16_t> values) {
    std::vector<uint16_t> table(kCcdTableSize);
    const std::size_t count = std::min(knots.size(), values.size());
    if (count < 2) {
        for (std::size_t j = 0; j < kCcdTableSize; ++j) table[j] = static_cast<uint16_t>(j);
        return table;
    }

    // The segment index only moves forward as the codes rise, so the whole
    // table costs one pass over the codes and the knots.
    std::size_t s = 0;
    for (std::size_t j = 0; j < kCcdTableSize; ++j) {
        std::size_t k = s + 1;
        while (k < count && knots[k] <= j) ++k;
        s = k < count ? k - 1 : count - 2;

        if (j < knots[0]) {
            table[j] = static_cast<uint16_t>(j);
            continue;
        }
        const int64_t x0 = knots[s];
        const int64_t x1 = knots[s + 1];
        if (x1 <= x0) {
            table[j] = static_cast<uint16_t>(j);
            continue;
        }
        const int64_t y0 = values[s];
        const int64_t y1 = values[s + 1];
        const int64_t v = y0 + ((y1 - y0) * (static_cast<int64_t>(j) - x0)) / (x1 - x0);
        table[j] = static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
    }
    return table;
}

}  // namespace kestro
