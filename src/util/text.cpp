/*
 * Turns bytes, string lists and durations into short text for log fields and messages, formatting
 * through fmt. The list helpers build per-byte strings and join them with brackets;
 * duration_string picks the largest unit the value reaches and trims the fraction.
 */
#include "util/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestro {

std::vector<std::string> hex_strings(std::span<const uint8_t> bytes) {
    std::vector<std::string> out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) out.push_back(fmt::format("{:02X}", b));
    return out;
}

std::vector<std::string> decimal_strings(std::span<const uint8_t> bytes) {
    std::vector<std::string> out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) out.push_back(fmt::format("{}", b));
    return out;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string decimal_list(std::span<const uint8_t> bytes) { return "[" + join(decimal_strings(bytes), ", ") + "]"; }

std::string hex_list(std::span<const uint8_t> bytes) { return "[" + join(hex_strings(bytes), ", ") + "]"; }

// fmt::join applies the two-digit lower-case hex spec to each byte directly, without building the
// strings first.
std::string lower_hex_list(std::span<const uint8_t> bytes) { return fmt::format("[{:02x}]", fmt::join(bytes, ", ")); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Lower-casing only ASCII letters keeps each byte count, so unequal sizes can never match and
    // are ruled out before copying.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

namespace {

// whole + fraction/unit with the fraction's trailing zeros trimmed.
std::string with_fraction(uint64_t whole, uint64_t frac, uint64_t unit, const char* suffix) {
    if (frac == 0) return fmt::format("{}{}", whole, suffix);
    // Digits is the number of zeros in unit, e.g. 3 for 1'000 and 9 for 1'000'000'000.
    int digits = 0;
    for (uint64_t u = unit; u > 1; u /= 10) ++digits;
    // Zero-padding keeps the fraction's leading zeros: 1'050 ns gives frac 50 at unit 1'000,
    // padded to "050", trimmed to "05", so "1.05µs".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return fmt::format("{}.{}{}", whole, f, suffix);
}

}  // namespace

std::string duration_string(Duration d) {
    const int64_t signed_ns = d.count();
    // Negative durations clamp to 0 and print as "0ns".
    const uint64_t ns = signed_ns < 0 ? 0 : static_cast<uint64_t>(signed_ns);
    // 1'500'000'000 ns gives whole 1 and frac 500'000'000, trimmed to "5": "1.5s". An exact 2 s
    // has frac 0 and prints "2s".
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 1'000, "\xC2\xB5s");
    return fmt::format("{}ns", ns);
}

}  // namespace kestro
