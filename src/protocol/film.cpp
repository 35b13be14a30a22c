/*
 * Names film formats, gives their nominal frame lengths and picks the format a loaded holder
 * fixes. One table maps each fixed kind to its display text, debug text and length. A second maps
 * caller text, aliases included, to a kind, and text matching none of it is tried as a height in
 * millimetres. Custom has no row, so each lookup that misses falls back to the format's mm field.
 * The holder path reads a one-byte code from the unit's mechanics and maps it to a kind.
 */
#include "protocol/film.h"

#include <limits>

#include <fmt/format.h>

#include "util/text.h"

namespace kestro {

namespace {

// Lengths are in 1/4000 inch, the unit nominal_frame_length answers in.
struct FormatRow {
    FilmFormat::Kind kind;
    const char* display;
    const char* debug;
    uint32_t length;
};

constexpr FormatRow kFormats[] = {
    // clang-format off
    {FilmFormat::Kind::IX240, "IX240", "IX240", 4756},   {FilmFormat::Kind::F135, "135", "F135", 5959},
    {FilmFormat::Kind::F135Half, "half", "F135Half", 2835}, {FilmFormat::Kind::F16, "16", "F16", 3150},
    {FilmFormat::Kind::F645, "645", "F645", 6696},       {FilmFormat::Kind::F66, "66", "F66", 8964},
    {FilmFormat::Kind::F67, "67", "F67", 10945},         {FilmFormat::Kind::F68, "68", "F68", 11969},
    {FilmFormat::Kind::F69, "69", "F69", 13176},
    // clang-format on
};

// Linear search that returns null only for a kind with no row, which is Custom.
const FormatRow* row(FilmFormat::Kind kind) {
    for (const auto& r : kFormats)
        if (r.kind == kind) return &r;
    return nullptr;
}

struct NamedFormat {
    std::string_view text;
    FilmFormat::Kind kind;
};

// Matches are exact and case-sensitive and are tried before digits, so "135" or "66" name formats,
// never heights in mm, and "Aps" matches nothing here.
constexpr NamedFormat kNames[] = {
    {"IX240", FilmFormat::Kind::IX240}, {"APS", FilmFormat::Kind::IX240},     {"aps", FilmFormat::Kind::IX240},
    {"135", FilmFormat::Kind::F135},    {"half", FilmFormat::Kind::F135Half}, {"135half", FilmFormat::Kind::F135Half},
    {"16", FilmFormat::Kind::F16},      {"645", FilmFormat::Kind::F645},      {"66", FilmFormat::Kind::F66},
    {"67", FilmFormat::Kind::F67},      {"68", FilmFormat::Kind::F68},        {"69", FilmFormat::Kind::F69},
};

// Takes an optional '+' then at least one decimal digit. "", "+", "-5" and "12mm" give nullopt,
// and "0" gives 0.
std::optional<uint32_t> parse_millimetres(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit sum never overflows: 4294967295 passes and
        // 4294967296 fails.
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Both 49 and 50 give 135. Every other code, 20 to 24 included, fixes no format.
std::optional<FilmFormat::Kind> format_for_code(uint8_t code) {
    switch (code) {
        case 18: return FilmFormat::Kind::F16;
        case 25: return FilmFormat::Kind::F645;
        case 26: return FilmFormat::Kind::F66;
        case 27: return FilmFormat::Kind::F67;
        case 28: return FilmFormat::Kind::F68;
        case 29: return FilmFormat::Kind::F69;
        case 49:
        case 50: return FilmFormat::Kind::F135;
        case 53: return FilmFormat::Kind::IX240;
        default: return std::nullopt;
    }
}

}  // namespace

Result<FilmFormat, std::string> parse_film_format(std::string_view text) {
    for (const auto& n : kNames)
        if (n.text == text) return FilmFormat::of(n.kind);
    if (const auto mm = parse_millimetres(text)) return FilmFormat::custom(*mm);
    return err(fmt::format("'{}' is neither a film format nor a height in mm", text));
}

std::string fmt_film_format(const FilmFormat& format) {
    if (const auto* r = row(format.kind)) return r->display;
    return fmt::format("{}", format.mm);
}

std::string fmt_film_format_debug(const FilmFormat& format) {
    if (const auto* r = row(format.kind)) return r->debug;
    return fmt::format("Custom({})", format.mm);
}

uint32_t nominal_frame_length(const FilmFormat& format) {
    if (const auto* r = row(format.kind)) return r->length;
    // Converting millimetres to 1/4000 inch multiplies by 4000/25.4, which is 20000/127, and
    // truncates: 40 mm gives 800000/127 = 6299. The 64-bit product cannot overflow, and results
    // past the u32 range are clamped.
    const uint64_t length = uint64_t{format.mm} * 20000 / 127;
    return static_cast<uint32_t>(std::min<uint64_t>(length, std::numeric_limits<uint32_t>::max()));
}

std::vector<std::string> film_format_names(std::span<const FilmFormat> formats) {
    std::vector<std::string> out;
    out.reserve(formats.size());
    for (const auto& f : formats) out.push_back(fmt_film_format(f));
    return out;
}

Result<FilmFormat, ScannerError> film_format_for_holder(const std::optional<FilmFormat>& given,
                                                        const UnitCapabilities& caps) {
    // A given format wins without consulting caps, so an unknown model still works.
    if (given) return *given;
    const ScannerModel model = caps.model();
    if (model == ScannerModel::Unknown) {
        return err(ScannerError::unsupported("film format", "this unit's model is not known; supply a format"));
    }
    const auto& m = caps.mechanics;
    // These two models read the adapter code even when a holder selector is present.
    const bool by_holder =
        m.holder_selector.has_value() && model != ScannerModel::LS8000 && model != ScannerModel::LS9000;
    const std::optional<uint8_t> code = by_holder ? m.holder_code : m.adapter_code;
    if (!code) return err(ScannerError::unsupported("film format", "no holder loaded; supply a format"));
    if (const auto kind = format_for_code(*code)) return FilmFormat::of(*kind);
    // Codes 20 to 24 fix no format, and the error suggests 66, 67 and 69.
    if (*code >= 20 && *code <= 24) {
        const FilmFormat suggestions[] = {FilmFormat::of(FilmFormat::Kind::F66), FilmFormat::of(FilmFormat::Kind::F67),
                                          FilmFormat::of(FilmFormat::Kind::F69)};
        return err(ScannerError::unsupported("film format", fmt::format("this holder does not fix it (try: {})",
                                                                        join(film_format_names(suggestions), ", "))));
    }
    return err(ScannerError::unsupported("film format", "this holder does not fix it"));
}

}  // namespace kestro
