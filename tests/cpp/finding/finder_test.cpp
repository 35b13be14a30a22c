// Frame discovery's choices and the frames it lays without a pass: the
// mechanism a unit's capabilities call for, the frame length of a format,
// published frames and address framing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpp/protocol/emulated_caps.h"
#include "finding/finder.h"

namespace kestro {
namespace {

// Set into features.data_types to make a case offer perforation counting.
constexpr uint64_t kPerforationOffered = uint64_t{1} << 30;  // reading data type 17

// Every test starts from these capabilities and changes only what it checks. Y reads at 4000 dpi
// with a pitch of 2500 over origins up to 9999; X starts at 30 and spans 3900; there is no line
// gap.
UnitCapabilities bare_caps() {
    UnitCapabilities caps;
    caps.mechanics.y.optical_dpi = 4000;
    caps.mechanics.y.extent = 2500;
    caps.mechanics.y.last_origin = 9999;
    caps.mechanics.x.first_origin = 30;
    caps.mechanics.x.extent = 3900;
    caps.mechanics.line_gap = 0;
    return caps;
}

// The cases show the order of choice. A publishing unit with a table of valid entries only gets
// Published. An invalid entry or an empty table falls to Thumbnail when thumbnails are offered,
// and to Address otherwise. Perforation is chosen here only for a unit that does not publish.
TEST(FramingMechanism, ChosenFromWhatTheUnitReports) {
    struct Case {
        const char* name;
        bool publishes;
        std::optional<std::vector<PublishedFrame>> published;
        bool thumbnail;
        bool perforation;
        FramingMechanism want;
    };
    const PublishedFrame valid{true, 5000, 0, 100, 3900};
    const PublishedFrame invalid{false, 0, 0, 0, 0};
    const std::vector<Case> cases = {
        {"published, all valid", true, std::vector{valid, valid}, true, false, FramingMechanism::Published},
        {"one invalid entry, thumbnail", true, std::vector{valid, invalid}, true, false, FramingMechanism::Thumbnail},
        {"one invalid entry, no thumbnail", true, std::vector{valid, invalid}, false, false, FramingMechanism::Address},
        {"empty table", true, std::vector<PublishedFrame>{}, true, false, FramingMechanism::Thumbnail},
        {"publishes, no page", true, std::nullopt, false, true, FramingMechanism::Address},
        {"counts perforations", false, std::nullopt, true, true, FramingMechanism::Perforation},
        {"nothing", false, std::nullopt, true, false, FramingMechanism::Address},
    };
    for (const Case& c : cases) {
        UnitCapabilities caps = bare_caps();
        // The case's publishes flag sets 0x40 and nothing else. The cases with 0x40 and no usable
        // table show that the flag alone never yields Published.
        caps.mechanics.flags = c.publishes ? 0x40 : 0;
        caps.published_frames = c.published;
        // A thumbnail case needs both the scan kind and a minimum thumbnail resolution; the check
        // after the loop shows the kind alone falls back to Address.
        if (c.thumbnail) {
            caps.reading.scan_kinds = ScanKind::THUMBNAIL;
            caps.mechanics.thumbnail_min_dpi = 300;
        }
        if (c.perforation) caps.features.data_types = kPerforationOffered;
        EXPECT_EQ(framing_mechanism(caps), c.want) << c.name;
    }

    // Thumbnail scanning without a thumbnail resolution is no thumbnail.
    UnitCapabilities caps = bare_caps();
    caps.mechanics.flags = 0x40;
    caps.reading.scan_kinds = ScanKind::THUMBNAIL;
    EXPECT_EQ(framing_mechanism(caps), FramingMechanism::Address);
}

TEST(FramingMechanism, PrintedByName) {
    EXPECT_STREQ(to_string(FramingMechanism::Published), "Published");
    EXPECT_STREQ(to_string(FramingMechanism::Thumbnail), "Thumbnail");
    EXPECT_STREQ(to_string(FramingMechanism::Perforation), "Perforation");
    EXPECT_STREQ(to_string(FramingMechanism::Address), "Address");
}

TEST(Discovery, FrameLengthOfAFormat) {
    UnitCapabilities caps = bare_caps();
    // At 4000 addresses per inch a frame is as long as its nominal length:
    // 135 film (4000 × 5959 + 2000) / 4000 = 5959; 56 mm 56 × 20000 / 127 = 8818.
    EXPECT_EQ(frame_length_for(caps, FilmFormat::of(FilmFormat::Kind::F135)), 5959u);
    // The nominal length of a custom format is independent of the unit. At 4000 dpi,
    // frame_length_for gives back the same 8818.
    EXPECT_EQ(nominal_frame_length(FilmFormat::custom(56)), 8818u);
    EXPECT_EQ(frame_length_for(caps, FilmFormat::custom(56)), 8818u);
    caps.mechanics.y.optical_dpi = 2700;
    // (2700 × 5959 + 2000) / 4000 = 4022.8 → 4022
    EXPECT_EQ(frame_length_for(caps, FilmFormat::of(FilmFormat::Kind::F135)), 4022u);
}

TEST(Discovery, AddressFraming) {
    UnitCapabilities caps = bare_caps();
    auto found = frames_from_addresses(caps);
    ASSERT_TRUE(found.ok());
    // Four frames at a pitch of 2500 from 0, since (9999 + 1) / 2500 = 4. The last ends at 10000,
    // one past last_origin. Across, 30 + 3900 = 3930.
    const std::vector<Rect> want = {
        {0, 30, 2500, 3930}, {2500, 30, 5000, 3930}, {5000, 30, 7500, 3930}, {7500, 30, 10000, 3930}};
    EXPECT_EQ(found->frames, want);
    EXPECT_FALSE(found->thumbnail);
    EXPECT_FALSE(found->column_scale);
    EXPECT_FALSE(found->contrast);

    // An address range shorter than the pitch still gives one frame.
    caps.mechanics.y.first_origin = 100;
    // Origins 100..1000 hold less than one pitch, yet a frame is still laid from the first origin:
    // 100..2600.
    caps.mechanics.y.last_origin = 1000;
    found = frames_from_addresses(caps);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->frames, (std::vector<Rect>{{100, 30, 2600, 3930}}));

    // No pitch: no frame.
    caps.mechanics.y.extent = 0;
    // With the pitch at 0, the call answers with an unsupported frame-table error instead of
    // frames.
    found = frames_from_addresses(caps);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(display_string(found.error()),
              display_string(ScannerError::unsupported("frame table", "a frame of length 0 is not a frame")));
}

TEST(Discovery, PublishedFramesRoundToTheLineGapBlock) {
    UnitCapabilities caps = bare_caps();
    caps.mechanics.flags = 0x40;
    // Lengths round up to lines_at_once × line_gap = 24. For example, 1000 becomes 42 × 24 = 1008,
    // and 1008 is already a multiple of 24.
    caps.mechanics.line_gap = 8;
    caps.mechanics.lines_at_once = 3;  // block 24
    caps.mechanics.y.extent = 1500;
    caps.published_frames = std::vector<PublishedFrame>{{true, 1000, 10, 200, 3800}, {true, 1008, 10, 1300, 3800}};
    auto found = frames_from_published(caps);
    ASSERT_TRUE(found.ok());
    // Each rect runs from the entry's top to top + rounded length (200..1208, 1300..2308). Across,
    // it runs from 10 to 10 + 3800 = 3810.
    EXPECT_EQ(found->frames, (std::vector<Rect>{{200, 10, 1208, 3810}, {1300, 10, 2308, 3810}}));

    // The third length of 1490 rounds to 63 × 24 = 1512. The whole table is then refused, and the
    // error names the rounded length, not the published one.
    caps.published_frames->push_back({true, 1490, 10, 2400, 3800});  // 1512 > 1500
    found = frames_from_published(caps);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(display_string(found.error()),
              display_string(ScannerError::unsupported(
                  "frame table", "a frame of 1512 is past the 1500 boundary and would stall the stage")));

    // A length that the rounding takes past 32 bits is past any stage, not a
    // short frame: 4294967295 rounds up to 178956971 x 24 = 4294967304.
    for (const uint32_t extent : {uint32_t{1500}, uint32_t{0xFFFFFFFF}}) {
        // The error quotes whichever extent is set. Even the largest 32-bit extent cannot hold the
        // rounded length.
        caps.mechanics.y.extent = extent;
        caps.published_frames = std::vector<PublishedFrame>{{true, 0xFFFFFFFF, 10, 200, 3800}};
        found = frames_from_published(caps);
        ASSERT_FALSE(found.ok()) << extent;
        EXPECT_EQ(display_string(found.error()),
                  display_string(ScannerError::unsupported("frame table", "a frame of 4294967304 is past the " +
                                                                              std::to_string(extent) +
                                                                              " boundary and would stall the stage")));
    }
}

TEST(Discovery, RectsFromPositions) {
    // Only each position's top shapes its rect. The perforation fields are carried but do not move
    // it.
    const std::vector<FramePosition> positions = {{1000, 5, 2, 0}, {7000, 30, 1, 3}};
    // Each rect spans left 30 to 30 + 3900 = 3930, and from top to top + 5959. For example, the
    // first runs 1000..6959.
    EXPECT_EQ(rects_from_positions(positions, 30, 3900, 5959),
              (std::vector<Rect>{{1000, 30, 6959, 3930}, {7000, 30, 12959, 3930}}));
}

}  // namespace
}  // namespace kestro
