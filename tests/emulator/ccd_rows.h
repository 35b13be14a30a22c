// The CCD rows of a unit that reads several lines at once. The rows do not
// answer alike: every row but the middle one (row rows / 2) gives a little
// more than the middle row for the same light, up to 2 % more for the rows
// furthest from it. The unit measures this at the measuring points of its
// page 0xE3 (the middle row's codes there) and hands the measurement out as
// its CcdData block; the image stream carries the same difference, so a host
// that maps each row's codes onto the middle row's along those curves gets
// the middle row's samples back.
//
// Between measuring points a row answers along the straight line between
// them, past the last point along the last line, and below the first point
// exactly as the middle row (nothing is measured there). A row's code is
// rounded up: the middle-row code it stands for is then the largest one
// whose line reaches it. A row that answers more saturates first: its code
// is clipped at what the sample's bytes hold.
#pragma once

#include <cstdint>
#include <span>

namespace kestro::emulator {

// Row `row`'s gain against the middle row, in thousandths.
uint32_t ccd_row_gain(uint32_t row, uint32_t rows);

// The code row `row` of `rows` gives for channel `channel` at a measuring
// point where the middle row gives `point` in channel 0. The channels differ
// from each other by a common factor of every row (half a per cent a
// channel), so the rows differ alike in every channel.
uint16_t ccd_curve_point(uint16_t point, uint32_t row, uint32_t rows, uint32_t channel);

// The code row `row` delivers where the middle row delivers `v`, along the
// channel-0 curves at `points`, clipped at `ceiling`.
uint32_t ccd_row_reading(std::span<const uint16_t> points, uint32_t row, uint32_t rows, uint32_t v, uint32_t ceiling);

}  // namespace kestro::emulator
