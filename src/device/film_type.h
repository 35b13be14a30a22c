// FilmType: the kind of film in the holder, as far as colour goes. It picks
// a unit's colour profile and whether metering holds the colour channels
// together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kestro {

enum class FilmType : uint8_t {
    Positive = 0,
    Negative = 1,
    Kodachrome = 2,
    Mono = 3,
};

// The film type a caller names: "positive" or "slide", "negative",
// "kodachrome", "mono", "monochrome" or "monochromenegative", in any case of
// the ASCII letters. The error is the message to raise, "unknown film type
// {}" with the text lower-cased.
Result<FilmType, std::string> parse_film(std::string_view text);

// Whether this film type is metered with its colour channels held together:
// every type but Negative. It follows the film alone, not the unit.
bool locks_white_balance(FilmType film);

}  // namespace kestro
