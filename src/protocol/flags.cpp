/*
 * Prints flag bits as table names joined by " | ", then, in hex, whatever bits no printed name
 * covered.
 */
#include "protocol/flags.h"

#include <fmt/format.h>

namespace kestro {

std::string flag_names(std::span<const FlagName> table, uint64_t bits) {
    std::string out;
    uint64_t written = 0;
    for (const auto& flag : table) {
        // Skips zero entries, flags only partly set and flags already fully written. So bits 0xA
        // against NORMAL_QUALITY (0x2) give "NORMAL_QUALITY | 0x8".
        if (flag.bits == 0 || (bits & flag.bits) != flag.bits || (written & flag.bits) == flag.bits) continue;
        if (!out.empty()) out += " | ";
        out += flag.name;
        written |= flag.bits;
    }
    const uint64_t rest = bits & ~written;
    if (rest != 0) {
        if (!out.empty()) out += " | ";
        out += fmt::format("{:#x}", rest);
    }
    return out;
}

std::string flag_debug(std::string_view type_name, std::span<const FlagName> table, uint64_t bits) {
    return fmt::format("{}({})", type_name, bits == 0 ? std::string("0x0") : flag_names(table, bits));
}

}  // namespace kestro
