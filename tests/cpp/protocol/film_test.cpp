/*
 * Tests the film-format API: parsing user text into a format, the display and debug forms with
 * their nominal frame lengths, and choosing a format from the holder a unit reports. The holder
 * tests start from the capabilities of emulated units, read as the probe reads them, then
 * overwrite mechanics and identity fields so that each case turns on one value.
 */
#include "protocol/film.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cpp/protocol/emulated_caps.h"

namespace kestro {
namespace {

using Kind = FilmFormat::Kind;

// Named formats match only the exact spellings listed, so "aps" passes and "Aps" fails. Digits
// with at most one leading plus, and with leading zeros allowed, give a custom height in mm, up to
// the 32-bit maximum.
TEST(FilmFormat, ParseTexts) {
    const std::pair<const char*, FilmFormat> good[] = {
        // clang-format off
        {"IX240", FilmFormat::of(Kind::IX240)}, {"APS", FilmFormat::of(Kind::IX240)},
        {"aps", FilmFormat::of(Kind::IX240)},   {"135", FilmFormat::of(Kind::F135)},
        {"half", FilmFormat::of(Kind::F135Half)}, {"135half", FilmFormat::of(Kind::F135Half)},
        {"16", FilmFormat::of(Kind::F16)},      {"645", FilmFormat::of(Kind::F645)},
        {"66", FilmFormat::of(Kind::F66)},      {"69", FilmFormat::of(Kind::F69)},
        {"+35", FilmFormat::custom(35)},        {"0", FilmFormat::custom(0)},
        {"036", FilmFormat::custom(36)},        {"4294967295", FilmFormat::custom(4294967295u)},
        // clang-format on
    };
    for (const auto& [text, format] : good) {
        const auto f = parse_film_format(text);
        ASSERT_TRUE(f.ok()) << text;
        EXPECT_EQ(*f, format) << text;
    }
    // Mixed case, inner or leading spaces, a minus sign, a unit suffix, a doubled plus and one
    // past the 32-bit maximum are all refused with the same message quoting the text.
    for (const char* text : {"Aps", "135Half", "Half", "IX 240", "-35", "", "+", "4294967296", "35mm", " 35", "++3"}) {
        const auto f = parse_film_format(text);
        ASSERT_FALSE(f.ok()) << text;
        EXPECT_EQ(f.error(), fmt::format("'{}' is neither a film format nor a height in mm", text));
    }
}

TEST(FilmFormat, FormsAndLengths) {
    const struct {
        FilmFormat format;
        const char* display;
        const char* debug;
        uint32_t length;
    } cases[] = {
        // clang-format off
        {FilmFormat::of(Kind::IX240), "IX240", "IX240", 4756}, {FilmFormat::of(Kind::F135), "135", "F135", 5959},
        {FilmFormat::of(Kind::F135Half), "half", "F135Half", 2835}, {FilmFormat::of(Kind::F16), "16", "F16", 3150},
        {FilmFormat::of(Kind::F645), "645", "F645", 6696},   {FilmFormat::of(Kind::F66), "66", "F66", 8964},
        {FilmFormat::of(Kind::F67), "67", "F67", 10945},     {FilmFormat::of(Kind::F68), "68", "F68", 11969},
        {FilmFormat::of(Kind::F69), "69", "F69", 13176},     {FilmFormat::custom(40), "40", "Custom(40)", 6299},
        {FilmFormat::custom(35), "35", "Custom(35)", 5511},  {FilmFormat::custom(127), "127", "Custom(127)", 20000},
        {FilmFormat::custom(0), "0", "Custom(0)", 0},
        // Past the 32-bit range the length stays at its largest value.
        {FilmFormat::custom(4294967295u), "4294967295", "Custom(4294967295)", 4294967295u},
        // clang-format on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_film_format(c.format), c.display);
        EXPECT_EQ(fmt_film_format_debug(c.format), c.debug);
        EXPECT_EQ(nominal_frame_length(c.format), c.length) << c.display;
    }
    // Names come out in input order, in display form, so a custom height shows as its bare number.
    const FilmFormat list[] = {FilmFormat::of(Kind::F66), FilmFormat::custom(9)};
    EXPECT_EQ(film_format_names(list), (std::vector<std::string>{"66", "9"}));
}

TEST(FilmFormat, ForHolder) {
    using emulator::Model;
    UnitCapabilities ls5000 = testing::emulated_caps(Model::LS5000);
    UnitCapabilities ls8000 = testing::emulated_caps(Model::LS8000);
    // Both units get the same selector, adapter and holder codes, so the different results below
    // come from the model alone: 66 on the LS5000 and 135 on the LS8000.
    for (UnitCapabilities* caps : {&ls5000, &ls8000}) {
        caps->mechanics.holder_selector = 1;
        caps->mechanics.adapter_code = 49;
        caps->mechanics.holder_code = 26;
    }
    EXPECT_EQ(film_format_for_holder(std::nullopt, ls5000).value(), FilmFormat::of(Kind::F66));
    EXPECT_EQ(film_format_for_holder(std::nullopt, ls8000).value(), FilmFormat::of(Kind::F135));

    // Without a selector the adapter names the medium on every model.
    ls5000.mechanics.holder_selector.reset();
    EXPECT_EQ(film_format_for_holder(std::nullopt, ls5000).value(), FilmFormat::of(Kind::F135));

    // These run on the LS8000 with the selector still set. Codes with no fixed medium fail, and
    // those of 20 and up add a hint naming formats to try.
    const std::pair<uint8_t, std::optional<Kind>> codes[] = {
        // clang-format off
        {18, Kind::F16}, {25, Kind::F645}, {27, Kind::F67}, {28, Kind::F68}, {29, Kind::F69},
        {50, Kind::F135}, {53, Kind::IX240}, {19, std::nullopt}, {20, std::nullopt}, {24, std::nullopt},
        // clang-format on
    };
    // The one capabilities object is reused, so each pass overwrites adapter_code and leaves the
    // rest as set above.
    for (const auto& [code, kind] : codes) {
        ls8000.mechanics.adapter_code = code;
        const auto f = film_format_for_holder(std::nullopt, ls8000);
        if (kind) {
            EXPECT_EQ(f.value(), FilmFormat::of(*kind)) << int(code);
            continue;
        }
        ASSERT_FALSE(f.ok()) << int(code);
        EXPECT_EQ(f.error().op(), "film format");
        EXPECT_EQ(f.error().reason(),
                  code >= 20 ? "this holder does not fix it (try: 66, 67, 69)" : "this holder does not fix it");
    }

    // With no adapter code at all, the error asks for a format instead of naming a holder.
    ls8000.mechanics.adapter_code.reset();
    const auto empty = film_format_for_holder(std::nullopt, ls8000);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().op(), "film format");
    EXPECT_EQ(empty.error().reason(), "no holder loaded; supply a format");
    // A given format is taken without looking at the holder.
    EXPECT_EQ(film_format_for_holder(FilmFormat::custom(40), ls8000).value(), FilmFormat::custom(40));

    // A unit of no known model cannot say which code names its medium.
    ls8000.identity.product = "FILMSCAN";
    // The adapter code is restored to one that worked above, so the refusal comes only from the
    // renamed product.
    ls8000.mechanics.adapter_code = 49;
    const auto unknown = film_format_for_holder(std::nullopt, ls8000);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().kind(), ScannerError::Kind::Unsupported);
    EXPECT_EQ(unknown.error().op(), "film format");
}

}  // namespace
}  // namespace kestro
