// CCD correction curves: a unit whose CCD reads several lines at once measures
// how each of its rows responds, and the host turns those measurements into
// one lookup table per row that maps the row's sample codes onto the response
// of the middle row. Built once per session and shared read-only with the
// decoders of its multi-line passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestro {

struct CcdMeasurementPage;

// Entries of one row table: one per 16-bit sample code.
inline constexpr std::size_t kCcdTableSize = 65536;

// One 65536-entry table per CCD row; table r corrects every reading taken by
// row r, whatever the channel.
struct CcdCorrection {
    std::vector<std::vector<uint16_t>> tables;

    bool operator==(const CcdCorrection&) const = default;
};

// Where the curves sit in a CcdData block: curve after curve of `points`
// words, ordered by CCD row, then channel.
struct CcdBlockShape {
    std::size_t points = 0;    // measurement points per curve
    std::size_t channels = 0;  // channels the block holds
};

// The correction for `rows` CCD rows (the unit's lines read at once, at least
// 1) from the CcdData block `words`, using the curves of `channel`; every row
// is mapped onto the middle row (`rows` / 2). None when the block does not fit
// the page that describes it: no rows, fewer than two points, a channel the
// block does not hold, or too few words.
std::optional<CcdCorrection> ccd_row_correction(const CcdMeasurementPage& page, std::span<const uint16_t> words,
                                                std::size_t rows, std::size_t channel);

// The tables of rows [first_row, end_row) of `channel` against `target`, one
// per row; a row whose curve does not lie inside `words` gets the identity.
std::vector<std::vector<uint16_t>> row_luts_from_ccd_block(std::span<const uint16_t> words, CcdBlockShape shape,
                                                           std::size_t first_row, std::size_t end_row,
                                                           std::size_t channel, std::span<const uint16_t> target);

// The table that maps a curve measured at `knots` onto `values`: piecewise
// linear between knots, the last segment extended past the last knot, the
// identity below the first knot and along flat or falling segments, clamped
// to 0..65535. Fewer than two knots (or values) give the identity.
std::vector<uint16_t> curve_lut_from_knots(std::span<const uint16_t> knots, std::span<const uint16_t> values);

}  // namespace kestro
