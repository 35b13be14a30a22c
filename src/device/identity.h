// Identity: who a unit says it is in its standard INQUIRY data, and the one
// INQUIRY that discovery sends to a freshly opened unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "transport/transport.h"
#include "util/decode_error.h"
#include "util/result.h"

namespace kestro {

struct Identity {
    std::string vendor;    // bytes 8 to 15
    std::string product;   // bytes 16 to 31
    std::string revision;  // bytes 32 to 35
    bool removable = false;      // bit 7 of byte 1
    uint8_t qualifier = 0;       // peripheral qualifier, bits 7 to 5 of byte 0
    uint8_t device_type = 0;     // peripheral device type, bits 4 to 0 of byte 0
    uint8_t version = 0;         // bits 2 to 0 of byte 2

    bool operator==(const Identity&) const = default;
};

// The peripheral device type of a scanner.
inline constexpr uint8_t kScannerDeviceType = 6;

// A text field of the INQUIRY data: the bytes as UTF-8 with every invalid
// sequence replaced by U+FFFD, stripped of Unicode white space at both ends.
std::string inquiry_text(std::span<const uint8_t> bytes);

// Parses the first `length` bytes of standard INQUIRY data (only the first 36
// are read). Fewer than 36 give Truncated for page 0.
Result<Identity, DecodeError> parse_inquiry(std::span<const uint8_t> bytes, std::size_t length);

// Asks a freshly opened unit for its standard INQUIRY data, straight through
// the transport (no retries, no sense classification). Answers an identity
// only for a unit that answers with status Good, parseable data, peripheral
// qualifier 0 and the scanner device type.
std::optional<Identity> identify_unit(Transport& transport);

}  // namespace kestro
