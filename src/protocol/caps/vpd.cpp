/*
 * Both primitives read through a ByteReader built from the page's bytes and code, so a failed read
 * carries the page's code.
 */
#include "protocol/caps/vpd.h"

#include "util/byte_reader.h"

namespace kestro {

std::optional<uint8_t> page_byte_at(const VpdPage& page, std::size_t position) {
    const ByteReader reader(page.bytes, page.code);
    const auto declared = reader.u8_at(3);
    // Example: a declared byte 3 of 10 allows positions 0 to 13; a page too short to hold byte 3
    // gives nothing.
    if (!declared || position >= std::size_t{*declared} + 4) return std::nullopt;
    const auto byte = reader.u8_at(position);
    if (!byte) return std::nullopt;
    return *byte;
}

Result<FlagField, DecodeError> read_flag_field(const VpdPage& page, std::size_t start) {
    const ByteReader reader(page.bytes, page.code);
    uint64_t value = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        const auto byte = reader.u8_at(start + k);
        if (!byte) return err(byte.error());
        value |= uint64_t{*byte} << (8 * k);
        // Byte k fills bits 8k to 8k+7, so the bytes 0x81, 0x02 give the value 0x0281 with length
        // 2.
        if ((*byte & 0x80) == 0) return FlagField{value, k + 1};
    }
    return err(DecodeError::bad_field(page.code, start + 7, "flags run past 8 bytes", static_cast<uint32_t>(value)));
}

}  // namespace kestro
