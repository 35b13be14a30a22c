#include "device/film_type.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kestro {

namespace {

struct NamedFilm {
    std::string_view text;
    FilmType film;
};

constexpr NamedFilm kNames[] = {
    // clang-format off
    {"positive", FilmType::Positive},  {"slide", FilmType::Positive},
    {"negative", FilmType::Negative},  {"kodachrome", FilmType::Kodachrome},
    {"mono", FilmType::Mono},          {"monochrome", FilmType::Mono},
    {"monochromenegative", FilmType::Mono},
    // clang-format on
};

}  // namespace

Result<FilmType, std::string> parse_film(std::string_view text) {
    // Only the ASCII letters fold; every other byte (UTF-8 included) stays.
    const std::string lower = ascii_lower(text);
    for (const auto& n : kNames)
        if (n.text == lower) return n.film;
    return err(fmt::format("unknown film type {}", lower));
}

bool locks_white_balance(FilmType film) { return film != FilmType::Negative; }

}  // namespace kestro
