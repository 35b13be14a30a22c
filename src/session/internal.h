// What the session's source files share: their log targets, the byte-list
// form the command traces print, and the error of a malformed reply.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error/error.h"

namespace kestro::session_detail {

inline constexpr const char* kSession = "kestro::session";
inline constexpr const char* kData = "kestro::session::data";
inline constexpr const char* kProbe = "kestro::session::probe";
inline constexpr const char* kWindow = "kestro::session::window";
inline constexpr const char* kScan = "kestro::session::scan";
inline constexpr const char* kFocus = "kestro::session::focus";
inline constexpr const char* kAutoexpose = "kestro::session::autoexpose";

// "[28, 00, 8d]": a bracketed list of two-digit lower-case hex values.
inline std::string lower_hex_list(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 + bytes.size() * 4);
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    out += ']';
    return out;
}

// A reply that does not hold what it should: the Transport kind carrying an
// I/O error of kind invalid data.
inline ScannerError invalid_data(std::string text) {
    return ScannerError::transport(LinkError::io(IoErrorKind::InvalidData, std::move(text)));
}

}  // namespace kestro::session_detail
