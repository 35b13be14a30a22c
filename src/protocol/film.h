// Film formats: the names a caller may give, the nominal frame length of
// each, and the format the loaded holder fixes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "protocol/caps/caps.h"
#include "util/result.h"

namespace kestro {

struct FilmFormat {
    enum class Kind : uint8_t { IX240, F135, F135Half, F16, F645, F66, F67, F68, F69, Custom };
    Kind kind = Kind::F135;
    uint32_t mm = 0;  // the height of a Custom format in millimetres

    static constexpr FilmFormat of(Kind kind) noexcept { return FilmFormat{kind, 0}; }
    static constexpr FilmFormat custom(uint32_t mm) noexcept { return FilmFormat{Kind::Custom, mm}; }

    bool operator==(const FilmFormat&) const = default;
};

// The text a caller names a format with: "IX240" (also "APS", "aps"),
// "135", "half" (also "135half"), "16", "645", "66" to "69", or a height in
// millimetres (an optional "+" and decimal digits, 32 bits). The error is
// the message to raise.
Result<FilmFormat, std::string> parse_film_format(std::string_view text);

// Display form: "IX240", "135", "half", ..., "40" for Custom(40).
std::string fmt_film_format(const FilmFormat& format);
// Debug form: "IX240", "F135", "F135Half", ..., "Custom(40)".
std::string fmt_film_format_debug(const FilmFormat& format);

// The nominal frame length in 1/4000 inch; a Custom format of m millimetres
// has m × 20000 / 127 (held at the largest u32 for heights past it).
uint32_t nominal_frame_length(const FilmFormat& format);

// The display form of each format, in order.
std::vector<std::string> film_format_names(std::span<const FilmFormat> formats);

// The given format, else the one the loaded holder fixes: the holder code
// when the page has a holder selector and the unit is neither LS-8000 nor
// LS-9000, the adapter code otherwise.
Result<FilmFormat, ScannerError> film_format_for_holder(const std::optional<FilmFormat>& given,
                                                        const UnitCapabilities& caps);

}  // namespace kestro
