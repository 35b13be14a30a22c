/*
 * Checks that parse_film accepts several texts per FilmType whatever the case of their ASCII
 * letters, and that any other text fails with a message holding that text with only its ASCII
 * letters lowered. Then it checks that locks_white_balance is false only for Negative.
 */
#include "device/film_type.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro {
namespace {

// The SLIDE, Slide and slide rows show that case is ignored. MonochromeNegative, written as one
// word, parses as Mono, while the spaced form fails in the next test.
TEST(FilmTypes, ParseFoldsOnlyAsciiLetters) {
    const struct {
        std::string text;
        FilmType film;
    } cases[] = {
        // clang-format off
        {"positive", FilmType::Positive},
        {"slide", FilmType::Positive},
        {"SLIDE", FilmType::Positive},
        {"Slide", FilmType::Positive},
        {"negative", FilmType::Negative},
        {"NeGaTiVe", FilmType::Negative},
        {"kodachrome", FilmType::Kodachrome},
        {"Kodachrome", FilmType::Kodachrome},
        {"mono", FilmType::Mono},
        {"Monochrome", FilmType::Mono},
        {"MonochromeNegative", FilmType::Mono},
        // clang-format on
    };
    for (const auto& c : cases) {
        const auto film = parse_film(c.text);
        // ASSERT ends the test before a failed result is dereferenced, and streaming c.text names
        // the failing case.
        ASSERT_TRUE(film) << c.text;
        EXPECT_EQ(*film, c.film) << c.text;
    }
}

TEST(FilmTypes, UnknownTextsFailWithTheLowerCasedText) {
    const struct {
        // The string built with an explicit length keeps its NUL. The message is 18 bytes of
        // "unknown film type " plus the 5 bytes of the text, which is 23.
        std::string text, message;
    } cases[] = {
        {"b&w", "unknown film type b&w"},
        {"B&W", "unknown film type b&w"},
        {"Colour", "unknown film type colour"},
        {"", "unknown film type "},
        {" slide", "unknown film type  slide"},  // no trimming
        {"slides", "unknown film type slides"},
        {"monochrome negative", "unknown film type monochrome negative"},
        {"POSITIVE\xC3\x84", "unknown film type positive\xC3\x84"},  // only ASCII letters fold
        {std::string("mono\0", 5), std::string("unknown film type mono\0", 23)},
    };
    for (const auto& c : cases) {
        const auto film = parse_film(c.text);
        ASSERT_FALSE(film) << c.text;
        // error() is read only after ASSERT_FALSE has shown that the parse failed.
        EXPECT_EQ(film.error(), c.message);
    }
}

// Of the four types, only Negative gives false.
TEST(FilmTypes, OnlyNegativeMetersItsChannelsApart) {
    EXPECT_FALSE(locks_white_balance(FilmType::Negative));
    EXPECT_TRUE(locks_white_balance(FilmType::Positive));
    EXPECT_TRUE(locks_white_balance(FilmType::Kodachrome));
    EXPECT_TRUE(locks_white_balance(FilmType::Mono));
}

}  // namespace
}  // namespace kestro
