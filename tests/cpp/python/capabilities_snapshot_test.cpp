// What Session.capabilities projects out of a unit's capabilities, on
// hand-made capabilities for the cases no emulated unit shows (no model, a
// unit metering itself, several CCD lines without simultaneous reading).
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "python/capabilities_snapshot.h"

namespace kestro::py {
namespace {

using Names = std::vector<std::string>;

// The names follow the bits from lowest to highest: 0x01 pixel_without_distance, 0x02
// line_without_distance, 0x04 plane, 0x10 pixel_with_distance, 0x20 line_with_distance, 0x40
// multiline_simultaneous. For example, 0x35 = 0x01 + 0x04 + 0x10 + 0x20 gives four names in that
// order, and 0xCB keeps only its 0x01, 0x02 and 0x40 bits.
TEST(CapabilitiesSnapshot, InterleavingNamesInTableOrderLowerCase) {
    struct Case {
        uint8_t bits;
        Names want;
    };
    const Case cases[] = {
        {0x00, {}},
        {0x42, {"line_without_distance", "multiline_simultaneous"}},
        {0x35, {"pixel_without_distance", "plane", "pixel_with_distance", "line_with_distance"}},
        // 0x08 and 0x80 name no flag and are left out.
        {0x88, {}},
        {0xCB, {"pixel_without_distance", "line_without_distance", "multiline_simultaneous"}},
    };
    // The bits are streamed as an int so that a failing case prints its number, not a raw
    // character.
    for (const Case& c : cases) EXPECT_EQ(interleaving_names(ColorInterleaving(c.bits)), c.want) << int{c.bits};
}

// The model is the product text up to the first space, but only when it starts with upper-case
// "LS-". So "LS-5000 ED" gives "LS-5000", a product with no suffix is kept whole, and lower-case,
// unprefixed or empty text gives no model.
TEST(CapabilitiesSnapshot, ModelFromTheProductText) {
    struct Case {
        const char* product;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        // clang-format off
        {"LS-5000 ED", "LS-5000"}, {"LS-50 ED", "LS-50"},   {"LS-40 ED", "LS-40"},
        {"LS-4000 ED", "LS-4000"}, {"LS-9000", "LS-9000"}, {"ls-50", std::nullopt},
        {"COOLSCAN", std::nullopt}, {"", std::nullopt},
        // clang-format on
    };
    for (const Case& c : cases) {
        // Each case starts from default capabilities, so the product text is the only input that
        // changes.
        UnitCapabilities caps;
        caps.identity.product = c.product;
        EXPECT_EQ(snapshot_capabilities(caps).model, c.want) << c.product;
    }
}

// With no model, the snapshot still takes every value from the capabilities and derives nothing
// from a model. The fields left at their defaults show the snapshot's defaults: one sample,
// address framing, and every feature flag false.
TEST(CapabilitiesSnapshot, UnitWithoutAModelStillAnswersEverything) {
    UnitCapabilities caps;
    caps.identity.vendor = "ACME";
    caps.identity.product = "FILM SCANNER";
    caps.identity.revision = "0.9";
    caps.mechanics.x.optical_dpi = 3000;
    caps.mechanics.x.min_dpi = 75;
    caps.mechanics.x.max_dpi = 6000;
    caps.mechanics.y.optical_dpi = 2000;
    caps.mechanics.y.min_dpi = 50;
    caps.mechanics.y.max_dpi = 2500;
    caps.mechanics.thumbnail_max_dpi = 900;
    caps.mechanics.thumbnail_min_dpi = 300;
    caps.mechanics.focus_min = 12;
    caps.mechanics.focus_max = 3400;
    caps.mechanics.max_frames = 5;
    const CapabilitiesSnapshot s = snapshot_capabilities(caps);
    EXPECT_EQ(s.vendor, "ACME");
    EXPECT_EQ(s.product, "FILM SCANNER");
    EXPECT_EQ(s.revision, "0.9");
    EXPECT_EQ(s.model, std::nullopt);
    // The ranges are (min, max) pairs taken from each axis's min_dpi and max_dpi. Only the X
    // axis's optical_dpi reaches the snapshot.
    EXPECT_EQ(s.x_dpi_range, (std::pair<uint16_t, uint16_t>{75, 6000}));
    EXPECT_EQ(s.y_dpi_range, (std::pair<uint16_t, uint16_t>{50, 2500}));
    EXPECT_EQ(s.optical_dpi, 3000);  // the X axis's
    // The pair is (min, max), so it is {300, 900} even though the maximum is set first above.
    EXPECT_EQ(s.thumbnail_dpi, (std::pair<uint16_t, uint16_t>{300, 900}));
    EXPECT_EQ(s.focus_range, (std::pair<uint16_t, uint16_t>{12, 3400}));
    EXPECT_EQ(s.max_frames, 5);
    EXPECT_EQ(s.max_samples, 1);
    EXPECT_EQ(framing_name(s.framing), "address");
    EXPECT_FALSE(s.thumbnail);
    EXPECT_FALSE(s.multi_line);
    EXPECT_FALSE(s.eject);
    EXPECT_FALSE(s.autofocus);
    EXPECT_FALSE(s.hardware_metering);
    EXPECT_EQ(s.interleavings, Names{});
}

// max_samples is 16 when scan mode bit 0x10 is set, whatever else is set, and 1 otherwise.
// Hardware metering follows scan kind bit 0x20 or 0x40. multi_line needs both the 0x40
// interleaving bit and more than one line at once; either one alone gives false.
TEST(CapabilitiesSnapshot, ReadingControls) {
    struct Case {
        const char* name;
        uint8_t modes, kinds, interleavings, lines_at_once;
        uint8_t want_samples;
        bool want_metering, want_multi_line;
    };
    const Case cases[] = {
        {"plain", 0x06, 0x0B, 0x02, 1, 1, false, false},
        {"multi-reading", 0x16, 0x0B, 0x02, 1, 16, false, false},
        {"multi-reading alone", 0x10, 0x00, 0x00, 1, 16, false, false},
        {"AE pass", 0x06, 0x20, 0x02, 1, 1, true, false},
        {"AE with white balance", 0x06, 0x41, 0x02, 1, 1, true, false},
        {"one line, simultaneous offered", 0x06, 0x0B, 0x42, 1, 1, false, false},
        {"three lines, not offered", 0x06, 0x0B, 0x02, 3, 1, false, false},
        {"three lines, offered", 0x06, 0x0B, 0x42, 3, 1, false, true},
        {"two lines, offered alone", 0x06, 0x0B, 0x40, 2, 1, false, true},
    };
    for (const Case& c : cases) {
        UnitCapabilities caps;
        caps.reading.scan_modes = ScanMode(c.modes);
        caps.reading.scan_kinds = ScanKind(c.kinds);
        caps.reading.interleavings = ColorInterleaving(c.interleavings);
        caps.mechanics.lines_at_once = c.lines_at_once;
        const CapabilitiesSnapshot s = snapshot_capabilities(caps);
        EXPECT_EQ(s.max_samples, c.want_samples) << c.name;
        EXPECT_EQ(s.hardware_metering, c.want_metering) << c.name;
        EXPECT_EQ(s.multi_line, c.want_multi_line) << c.name;
    }
}

// Only bit 0 of word 5 and bit 0 of word 2 count. Bits set in any other word, or bit 1 of these
// two words, leave both flags false.
TEST(CapabilitiesSnapshot, EjectAndAutofocusFromTheOperationBitmap) {
    struct Case {
        const char* name;
        std::array<uint16_t, 8> operations;
        bool want_eject, want_autofocus;
    };
    const Case cases[] = {
        {"none", {}, false, false},
        // Word 5 bit 0 is Unload (0xD0), bit 1 Load (0xD1).
        {"unload", {0, 0, 0, 0, 0, 0x0001, 0, 0}, true, false},
        {"load only", {0, 0, 0, 0, 0, 0x0002, 0, 0}, false, false},
        // Word 2 bit 0 is AutoFocus (0xA0), bit 1 ColorAutoFocus (0xA1).
        {"autofocus", {0, 0, 0x0001, 0, 0, 0, 0, 0}, false, true},
        {"colour autofocus only", {0, 0, 0x0002, 0, 0, 0, 0, 0}, false, false},
        {"focus move and the rest", {0x0003, 0x0004, 0, 0x0001, 0x0002, 0, 0x0001, 0x0001}, false, false},
        {"both", {0, 0, 0x0003, 0, 0, 0x0003, 0, 0}, true, true},
    };
    for (const Case& c : cases) {
        UnitCapabilities caps;
        caps.features.operations = c.operations;
        const CapabilitiesSnapshot s = snapshot_capabilities(caps);
        EXPECT_EQ(s.eject, c.want_eject) << c.name;
        EXPECT_EQ(s.autofocus, c.want_autofocus) << c.name;
    }
}

// Framing is "published" only when mechanics flag 0x40 comes with a table whose entries are all
// valid. An empty entry turns it to thumbnail framing. With no table, data-type bit 30 gives
// perforation framing and anything else gives address framing. The thumbnail flag is true only for
// the thumbnail and perforation framings.
TEST(CapabilitiesSnapshot, ThumbnailFollowsTheFramingMechanism) {
    constexpr uint64_t kPerforationOffered = uint64_t{1} << 30;
    // valid is marked present with nonzero values. empty is all zero, the case the tests call a
    // length of 0.
    const PublishedFrame valid{true, 5000, 0, 100, 3900};
    const PublishedFrame empty{false, 0, 0, 0, 0};
    struct Case {
        const char* name;
        uint8_t flags;
        std::optional<std::vector<PublishedFrame>> published;
        bool perforation;
        const char* want_framing;
        bool want_thumbnail;
    };
    const Case cases[] = {
        {"published", 0x40, std::vector{valid, valid}, false, "published", false},
        {"an empty slot", 0x40, std::vector{valid, empty}, false, "thumbnail", true},
        {"one entry of length 0", 0x40, std::vector{empty}, false, "thumbnail", true},
        {"perforations", 0x00, std::nullopt, true, "perforation", true},
        {"addresses", 0x00, std::nullopt, false, "address", false},
    };
    for (const Case& c : cases) {
        UnitCapabilities caps;
        caps.mechanics.flags = c.flags;
        caps.published_frames = c.published;
        // The thumbnail scan kind and a nonzero thumbnail minimum are set in every case, so only
        // the framing decides the thumbnail flag.
        caps.reading.scan_kinds = ScanKind::THUMBNAIL;
        caps.mechanics.thumbnail_min_dpi = 250;
        if (c.perforation) caps.features.data_types = kPerforationOffered;
        const CapabilitiesSnapshot s = snapshot_capabilities(caps);
        EXPECT_EQ(framing_name(s.framing), c.want_framing) << c.name;
        EXPECT_EQ(s.thumbnail, c.want_thumbnail) << c.name;
    }
    // Without a thumbnail resolution an incomplete table lays frames by address.
    UnitCapabilities caps;
    // This is the same one-empty-entry table as above, but thumbnail_min_dpi stays zero. Thumbnail
    // framing is therefore not chosen, and the frames fall back to addresses.
    caps.mechanics.flags = 0x40;
    caps.published_frames = std::vector{empty};
    caps.reading.scan_kinds = ScanKind::THUMBNAIL;
    const CapabilitiesSnapshot s = snapshot_capabilities(caps);
    EXPECT_EQ(framing_name(s.framing), "address");
    EXPECT_FALSE(s.thumbnail);
}

}  // namespace
}  // namespace kestro::py
