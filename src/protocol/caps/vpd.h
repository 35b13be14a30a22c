// VpdPage and the two primitives every vendor-page parser is built from:
// reading a byte that may lie past the page's end, and reading one
// variable-length flag field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/decode_error.h"
#include "util/result.h"

namespace kestro {

// One vendor page as the unit returned it: its bytes, the 4-byte header
// included (byte 1 is the page code, byte 3 the number of bytes after the
// header), and the page code that was asked for. The code goes into every
// DecodeError a page parser returns.
struct VpdPage {
    std::vector<uint8_t> bytes;
    uint8_t code = 0;
};

// The byte at `position` when it lies inside both the bytes received and
// the length the page's header declares (byte 3 + 4); otherwise nothing.
std::optional<uint8_t> page_byte_at(const VpdPage& page, std::size_t position);

// A variable-length flag field: little-endian bytes, bit 7 of each saying
// another follows. The value keeps the bytes exactly as received,
// continuation bits included; `length` is 1 to 8.
struct FlagField {
    uint64_t value = 0;
    std::size_t length = 0;
};

// Reads the flag field that begins at `start`. A field that runs off the
// bytes received is Truncated (need = the first missing position + 1); one
// whose eighth byte still says another follows is BadField "flags run past
// 8 bytes" at `start` + 7 with the low 32 bits read.
Result<FlagField, DecodeError> read_flag_field(const VpdPage& page, std::size_t start);

}  // namespace kestro
