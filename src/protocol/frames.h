// Frame positions and the data-type pages that carry them: the Boundary
// table the host sends, the unit's measured Boundary2 table (sent and read)
// and the Perforation page of the last thumbnail pass.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "util/result.h"

namespace kestro {

// A frame rectangle in film addresses; `top` and `bottom` run along the
// strip. `bottom` and `right` are exclusive ends.
struct Rect {
    uint32_t top = 0;
    uint32_t left = 0;
    uint32_t bottom = 0;
    uint32_t right = 0;

    bool operator==(const Rect&) const = default;
};

// "Rect { top: 1000, left: 20, bottom: 5100, right: 3900 }"
std::string debug_string(const Rect& rect);

// One entry of the unit's measured frame table (Boundary2).
struct FramePosition {
    uint32_t top = 0;
    uint16_t perf_number = 0;
    uint8_t perf_decimal = 0;
    uint8_t pulse_number = 0;

    bool operator==(const FramePosition&) const = default;
};

std::string debug_string(const FramePosition& position);

// One reading of the Perforation page (one per line of a thumbnail pass).
struct PerforationInformation {
    uint16_t perf_number = 0;
    bool count_switching_flag = false;
    uint8_t perf_decimal = 0;  // 0 to 127
    uint8_t pulse_number = 0;

    bool operator==(const PerforationInformation&) const = default;
};

std::string debug_string(const PerforationInformation& info);

// The Boundary page (16n + 4 bytes) for 1 to 255 rectangles, ends sent
// inclusive.
Result<std::vector<uint8_t>, ScannerError> build_frame_table(std::span<const Rect> rects);
// The Boundary2 page (8n + 4 bytes) for 1 to 255 positions.
Result<std::vector<uint8_t>, ScannerError> build_boundary_type2(std::span<const FramePosition> positions);

// The positions of a Boundary2 page body; nothing when it is malformed.
std::optional<std::vector<FramePosition>> parse_boundary_type2(std::span<const uint8_t> bytes);
// The readings of a Perforation page body; nothing when it is malformed.
std::optional<std::vector<PerforationInformation>> parse_perforation_info(std::span<const uint8_t> bytes);

// The first rectangle, in list order, with left <= x < right and
// top <= y < bottom.
std::optional<Rect> frame_containing(std::span<const Rect> rects, uint32_t x, uint32_t y);

// Puts a new entry into a measured table: appended to an empty list,
// otherwise it overwrites the last entry whose top is at or below its own
// (the first entry when every top lies above), so the length stays.
void replace_by_top(std::vector<FramePosition>& positions, const FramePosition& position);

}  // namespace kestro
