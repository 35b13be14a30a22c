// ImageLayout: the shape of the byte stream one pass delivers, and the units
// the unit wants its image READs in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "protocol/data_pages.h"
#include "util/result.h"

namespace kestro {

struct ImageLayout {
    std::vector<uint8_t> channels;  // window identifiers in window order; 9 is infrared
    uint64_t first_record = 1;      // READ unit at the start of a record cycle
    uint64_t later_record = 1;      // READ unit of each following read of the cycle
    uint64_t record_cycle = 1;      // bytes after which the cycle starts again
    uint32_t color_lead = 0;
    uint32_t color_trail = 0;
    uint32_t infrared_lead = 0;
    uint32_t infrared_trail = 0;
    uint32_t lines_before = 0;
    uint32_t lines_after = 0;
    uint32_t pixels = 0;            // pixels per line
    uint32_t lines = 0;             // image lines
    uint32_t x_pitch = 1;
    uint32_t y_pitch = 1;
    uint32_t dpi = 0;               // resolution across the strip
    uint32_t gap_lines = 0;
    uint8_t sample_bytes = 1;       // 1, 2 or 4
    uint8_t bits = 8;
    uint8_t interleaving = 0;       // the first window's ColorInterleaving byte
    uint8_t readings = 1;           // 1 to 16
    uint8_t lines_at_once = 0;
    uint8_t lines_per_block = 1;
    bool multi_line_registration = false;

    bool operator==(const ImageLayout&) const = default;
};

struct UnitCapabilities;
struct Window;

// The layout of the pass the windows describe: the window set is checked
// first (its error comes back unchanged); a layout that cannot be pitched
// or whose samples cannot be encoded is the Unsupported kind with op
// "image layout". `divisor` is the session's measurement divisor (window
// geometry counts in 1/divisor inch); `truncation` is the unit's truncation
// report from SCAN, if it gave one.
Result<ImageLayout, ScannerError> build_image_layout(const UnitCapabilities& caps, std::span<const Window> windows,
                                                     uint32_t divisor, const std::optional<Truncation>& truncation);

// The bytes the whole pass delivers.
uint64_t pass_bytes(const ImageLayout& layout);

// The bytes of one READ of whole records of a pass whose READ units are
// `first` (at the start of a record cycle) and `later`, its cycle `cycle`
// bytes, from `position` within the cycle: records are added while the next
// still fits in `chunk`, until they reach `asked` (the last one may pass it).
uint64_t whole_records(uint64_t first, uint64_t later, uint64_t cycle, uint64_t position, uint64_t asked,
                       uint64_t chunk);

}  // namespace kestro
