/*
 * Turns a DecodeError into text: display_string writes one line with the page in two-digit hex,
 * and debug_string names each field in decimal; both check is_truncated first and otherwise read
 * the bad-field form.
 */
#include "util/decode_error.h"

#include <fmt/format.h>

namespace kestro {

std::string display_string(const DecodeError& e) {
    if (e.is_truncated()) {
        const auto& t = e.as_truncated();
        return fmt::format("page {:02X}h truncated: need {} bytes, got {}", t.page, t.need, t.got);
    }
    const auto& b = e.as_bad_field();
    // `{:#04x}` pads to four characters including the prefix, so a value of 5 prints as 0x05.
    return fmt::format("page {:02X}h byte {}: {} = {:#04x}", b.page, b.byte, b.what, b.value);
}

std::string debug_string(const DecodeError& e) {
    if (e.is_truncated()) {
        const auto& t = e.as_truncated();
        return fmt::format("Truncated {{ page: {}, need: {}, got: {} }}", t.page, t.need, t.got);
    }
    const auto& b = e.as_bad_field();
    return fmt::format("BadField {{ page: {}, byte: {}, what: \"{}\", value: {} }}", b.page, b.byte, b.what, b.value);
}

}  // namespace kestro
