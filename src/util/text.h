// Plain text helpers for log fields and messages: byte lists in hex or
// decimal, joined lists, and the short form of a duration.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace kestro {

// Each byte as exactly two upper-case hex digits ("0A").
std::vector<std::string> hex_strings(std::span<const uint8_t> bytes);
// Each byte in decimal without leading zeros.
std::vector<std::string> decimal_strings(std::span<const uint8_t> bytes);
// Joins strings with a separator.
std::string join(const std::vector<std::string>& parts, const char* sep);
// "[18, 0, 0]": a bracketed list of decimal byte values.
std::string decimal_list(std::span<const uint8_t> bytes);
// "[12, 0A]": a bracketed list of two-digit upper-case hex values.
std::string hex_list(std::span<const uint8_t> bytes);
// "[28, 00, 8d]": a bracketed list of two-digit lower-case hex values.
std::string lower_hex_list(std::span<const uint8_t> bytes);
// The text with its ASCII letters lower-cased; every other byte (UTF-8
// included) as it is.
std::string ascii_lower(std::string_view text);
// Whether two texts are equal once their ASCII letters are lower-cased.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
// A duration's short form: "5s", "1.5s", "200ms", "12µs", "7ns".
std::string duration_string(Duration d);

}  // namespace kestro
