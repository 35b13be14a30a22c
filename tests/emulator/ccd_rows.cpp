/*
 * Models a multi-row CCD's row gain and turns middle-row codes into a row's codes by straight-line
 * interpolation between measuring points that carry that gain.
 */
#include "emulator/ccd_rows.h"

#include <algorithm>

namespace kestro::emulator {

uint32_t ccd_row_gain(uint32_t row, uint32_t rows) {
    const uint32_t middle = rows / 2;
    const uint32_t distance = row > middle ? row - middle : middle - row;
    // Rises linearly away from the middle row: with rows = 8 (middle 4), row 0 gives 1000 + 20*4/4
    // = 1020 and row 6 gives 1010; max keeps rows below 2 from dividing by zero.
    return 1000 + 20 * distance / std::max(middle, 1u);
}

uint16_t ccd_curve_point(uint16_t point, uint32_t row, uint32_t rows, uint32_t channel) {
    const uint64_t v = uint64_t{point} * ccd_row_gain(row, rows) * (1000 + 5 * uint64_t{channel}) / 1'000'000;
    return static_cast<uint16_t>(std::min<uint64_t>(v, 65535));
}

uint32_t ccd_row_reading(std::span<const uint16_t> points, uint32_t row, uint32_t rows, uint32_t v, uint32_t ceiling) {
    if (points.size() < 2 || v < points[0]) return std::min(v, ceiling);
    // The segment whose middle-row codes hold v (the last one past its end).
    std::size_t s = 0;
    while (s + 2 < points.size() && points[s + 1] <= v) ++s;
    const uint64_t y0 = points[s], y1 = points[s + 1];
    const uint64_t x0 = ccd_curve_point(points[s], row, rows, 0);
    const uint64_t x1 = ccd_curve_point(points[s + 1], row, rows, 0);
    // A flat or falling segment cannot be interpolated, so v passes through unchanged apart from
    // the clip.
    if (y1 <= y0) return std::min(v, ceiling);
    // x0 + (v - y0) (x1 - x0) / (y1 - y0), rounded up.
    const uint64_t num = (uint64_t{v} - y0) * (x1 > x0 ? x1 - x0 : 0);
    const uint64_t w = x0 + (num + (y1 - y0) - 1) / (y1 - y0);
    return static_cast<uint32_t>(std::min<uint64_t>(w, ceiling));
}

}  // namespace kestro::emulator
