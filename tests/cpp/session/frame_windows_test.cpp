// The windows of a frame: channels and composition, the clamps and the
// length rule along the strip, the modes a recipe gives, and the bare
// windows the thumbnail windows share.
#include "session/frame_windows.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cpp/session/film_truth.h"
#include "support/expect_unsupported.h"
#include "support/log_capture.h"

namespace kestro {
namespace {

// A unit with separate colour windows, one row or all rows at once, high
// speed and multiple reading, 8 and 14 bits: X optical 4000 from origin 0 to
// 200 with an opening of 8819; Y from 0 to 28000, frames up to 14000; three
// CCD rows read at once, eight lines apart.
UnitCapabilities unit_caps() {
    // Built fresh on each call, so a test can change one field of its copy without touching the
    // others.
    UnitCapabilities c;
    c.identity.product = "LS-8000 ED";
    MechanicsPage& m = c.mechanics;
    m.x = {4000, 100, 4000, 0, 200, 0, 8819};
    m.y = {4000, 100, 4000, 0, 28000, 0, 14000};
    // Nothing shown in these tests reads the sensor limit.
    m.sensor_limit = 9020;
    // The line gap times the rows read at once makes the block of 24 lines that lengths are
    // rounded to when all rows are read together.
    m.line_gap = 8;
    m.lines_at_once = 3;
    ReadingPage& r = c.reading;
    r.scan_kinds = ScanKind(0x0B);
    r.scan_modes = ScanMode(0x16);  // NORMAL_QUALITY, HIGH_SPEED, MULTI_READING
    r.interleavings = ColorInterleaving(0x42);
    // In these tests 0x04 yields three colour windows with ids 1, 2 and 3, and 0x00 a single
    // window with id 0.
    r.color_windows = 0x04;
    // Of these two depths the frame windows take the deeper, 14 bits.
    r.depths = 0x12;
    return c;
}

// The window origin is (left, top) = (50, 1000) and the size is (right − left, bottom − top) =
// (3000, 4000).
constexpr Rect kFrame{1000, 50, 5000, 3050};  // top, left, bottom, right

using testing::expect_unsupported;
using testing::ids_of;

TEST(FrameWindows, EveryFieldOfALineOrderedFrame) {
    // The recipe fields are dpi, readings a line, interleaving byte and infrared. Here that is
    // 2000 dpi, one reading, one row at a time, and no infrared window.
    auto ws = windows_for_frame({2000, 1, 0x02, false}, unit_caps(), kFrame);
    ASSERT_TRUE(ws.ok()) << display_string(ws.error());
    // What a descriptor of 50 zero bytes decodes to, with the fields the
    // frame and the recipe set.
    const std::array<uint8_t, 50> zeros{};
    // Starting from a decoded all-zero descriptor lets every field the frame and recipe leave
    // alone be compared too, not just the ones set below.
    Window want = decode_window_descriptor(zeros).value();
    want.resolution = {2000, 2000};
    want.origin = {50, 1000};
    want.size = {3000, 4000};
    want.composition = ImageComposition::MultilevelRGB;
    want.bits_per_pixel = 14;
    // One row at a time gives 0x81. The modes test shows all rows below the optical resolution
    // gives 0x01.
    want.byte41_flags = 0x81;
    want.scan_kind = ScanKind::IMAGE;
    // With one row at a time and a single reading, the mode stays NORMAL_QUALITY even though high
    // speed is offered.
    want.scan_mode = ScanMode::NORMAL_QUALITY;
    want.interleaving = ColorInterleaving::LINE_WITHOUT_DISTANCE;
    want.byte45 = 0xFF;
    // The three colour windows differ only in id, so one expected window is reused with its id
    // changed.
    ASSERT_EQ(ws->size(), 3u);
    for (uint8_t id = 1; id <= 3; ++id) {
        want.id = id;
        EXPECT_EQ((*ws)[id - 1], want) << "window " << int{id};
    }
}

TEST(FrameWindows, ChannelsAndComposition) {
    const struct {
        uint8_t color_windows;
        bool infrared;
        std::vector<uint8_t> ids;
        ImageComposition composition;
    } cases[] = {
        {0x04, true, {9, 1, 2, 3}, ImageComposition::MultilevelRGB},
        {0x04, false, {1, 2, 3}, ImageComposition::MultilevelRGB},
        {0x00, true, {9, 0}, ImageComposition::MultilevelBW},
        {0x00, false, {0}, ImageComposition::MultilevelBW},
    };
    // The infrared window, id 9, always comes ahead of the colour windows. Every window shares the
    // frame's origin and size whatever the channels.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "colour windows " << int{c.color_windows} << ", infrared " << c.infrared);
        UnitCapabilities caps = unit_caps();
        caps.reading.color_windows = c.color_windows;
        auto ws = windows_for_frame({2000, 1, 0x02, c.infrared}, caps, kFrame);
        ASSERT_TRUE(ws.ok()) << display_string(ws.error());
        EXPECT_EQ(ids_of(*ws), c.ids);
        for (const Window& w : *ws) {
            EXPECT_EQ(w.composition, c.composition);
            EXPECT_EQ(w.origin, (Window::Origin{50, 1000}));
            EXPECT_EQ(w.size, (Window::Size{3000, 4000}));
        }
    }
}

TEST(FrameWindows, ModeByte41AndReadingsFollowTheRecipe) {
    const struct {
        const char* name;
        uint8_t interleave;
        uint16_t dpi;
        uint8_t samples;
        uint8_t offered_modes;
        uint8_t mode;
        uint8_t byte41;
    } cases[] = {
        {"all rows below the optical resolution", 0x40, 2000, 1, 0x16, 0x04, 0x01},
        {"the same without high speed offered", 0x40, 2000, 1, 0x12, 0x02, 0x01},
        {"all rows at the optical resolution", 0x40, 4000, 1, 0x16, 0x02, 0x81},
        {"one row at a time", 0x02, 2000, 1, 0x16, 0x02, 0x81},
        {"four readings, one row at a time", 0x02, 2000, 4, 0x16, 0x12, 0x81},
        {"two readings, all rows, high speed", 0x40, 2000, 2, 0x16, 0x14, 0x01},
    };
    // The offered modes are set per case to check that high speed is chosen only when the unit
    // offers it, only with all rows read at once, and only below the optical resolution. Multiple
    // readings add bit 0x10 on top of either mode.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnitCapabilities caps = unit_caps();
        caps.reading.scan_modes = ScanMode(c.offered_modes);
        // The length is exactly 40 blocks of 24, so rounding leaves it at 960 under both
        // interleavings and the length check does not depend on the case.
        const Rect frame{1000, 50, 1960, 3050};  // 960 long: whole blocks of 24
        auto ws = windows_for_frame({c.dpi, c.samples, c.interleave, true}, caps, frame);
        ASSERT_TRUE(ws.ok()) << display_string(ws.error());
        ASSERT_EQ(ws->size(), 4u);
        for (const Window& w : *ws) {
            EXPECT_EQ(w.scan_mode.bits(), c.mode);
            EXPECT_EQ(w.byte41_flags, c.byte41);
            // The window stores the reading count less one, so four readings are stored as 3.
            EXPECT_EQ(w.readings_minus_one, c.samples - 1);
            EXPECT_EQ(w.interleaving.bits(), c.interleave);
            EXPECT_EQ(w.resolution, (Window::Resolution{c.dpi, c.dpi}));
            EXPECT_EQ(w.size.length, 960u);
        }
    }
}

// Clamping changes the origin and the span is then measured from the clamped edge. For example, a
// top of 100 becomes 500, so 4600 − 500 gives a length of 4100.
TEST(FrameWindows, OriginsAreClampedAndLengthsCountFromTheClampedTop) {
    UnitCapabilities caps = unit_caps();
    // The first origins are raised so that rectangles can start before them.
    caps.mechanics.y.first_origin = 500;
    caps.mechanics.x.first_origin = 20;
    const struct {
        const char* name;
        Rect rect;
        Window::Origin origin;
        Window::Size size;
    } cases[] = {
        {"top before the first origin", {100, 50, 4600, 3050}, {50, 500}, {3000, 4100}},
        {"left before the first origin", {1000, 0, 5000, 3000}, {20, 1000}, {2980, 4000}},
        {"left past the last origin", {1000, 300, 5000, 3000}, {200, 1000}, {2800, 4000}},
        {"right before the clamped left", {1000, 300, 5000, 100}, {200, 1000}, {0, 4000}},
        {"wider than the opening", {1000, 100, 5000, 20000}, {100, 1000}, {8819, 4000}},
    };
    // A right edge before the clamped left gives a width of 0 rather than a refusal; only a zero
    // length is refused. A width of 19900 is capped at the opening of 8819.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ws = windows_for_frame({2000, 1, 0x02, false}, caps, c.rect);
        ASSERT_TRUE(ws.ok()) << display_string(ws.error());
        EXPECT_EQ(ws->front().origin, c.origin);
        EXPECT_EQ(ws->front().size, c.size);
    }
}

// Worked cases: 1000 rounds up to 1008 (42 blocks). With a last origin of 2000 and a top of 1000
// there are only 1000 lines of room, so the length drops a block to 984. A frame of 10 lines with
// no room rounds to 24, drops to 0, and is refused.
TEST(FrameWindows, LengthAlongTheStrip) {
    // Block of 24 lines (gap 8, three rows at once) when all rows are read at
    // once; the room is what is left before the last origin.
    const struct {
        const char* name;
        uint8_t interleave;
        uint32_t last_origin;
        Rect rect;
        uint32_t length;  // 0: refused
        std::string reason;
    } cases[] = {
        // clang-format off
        {"rounded up to whole blocks", 0x40, 28000, {1000, 0, 2000, 3000}, 1008, ""},
        {"a block less when it leaves no room", 0x40, 2000, {1000, 0, 2000, 3000}, 984, ""},
        {"a whole number of blocks kept", 0x40, 28000, {1000, 0, 1960, 3000}, 960, ""},
        {"one row at a time: not rounded, not held to the room", 0x02, 1500, {1000, 0, 2000, 3000}, 1000, ""},
        {"as long as the stage takes", 0x02, 28000, {1000, 0, 15000, 3000}, 14000, ""},
        {"past the stage", 0x02, 28000, {1000, 0, 15001, 3000}, 0,
         "a frame of 14001 is past the 14000 boundary and would stall the stage"},
        // 20000 rounds up to 20016, which leaves no room: a block less.
        {"all rows, past the stage", 0x40, 28000, {1000, 0, 21000, 3000}, 0,
         "a frame of 19992 is past the 14000 boundary and would stall the stage"},
        {"bottom at the top", 0x02, 28000, {1000, 0, 1000, 3000}, 0, "a frame of length 0 is not a frame"},
        {"bottom before the top", 0x40, 28000, {1000, 0, 900, 3000}, 0, "a frame of length 0 is not a frame"},
        {"top past the last origin, bottom at it", 0x02, 800, {1000, 0, 800, 3000}, 0,
         "a frame of length 0 is not a frame"},
        {"one block with no room left is no frame", 0x40, 1000, {1000, 0, 1010, 3000}, 0,
         "a frame of length 0 is not a frame"},
        // clang-format on
    };
    // A length equal to the Y extent of 14000 passes; one line more is refused. The reason quotes
    // the length after rounding and trimming, as 19992 shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnitCapabilities caps = unit_caps();
        caps.mechanics.y.last_origin = c.last_origin;
        auto ws = windows_for_frame({2000, 1, c.interleave, false}, caps, c.rect);
        // A zero in the expected length marks a case the frame table must refuse, with exactly the
        // given reason.
        if (c.length == 0) {
            expect_unsupported(ws, "frame table", c.reason);
            continue;
        }
        ASSERT_TRUE(ws.ok()) << display_string(ws.error());
        for (const Window& w : *ws) EXPECT_EQ(w.size.length, c.length);
    }
}

// The checks run in order: request resolution and readings, then pixel depth, then axis direction.
// Each case breaks only its own input.
TEST(FrameWindows, RefusalsOfTheRequestAndTheUnit) {
    // The scan request's own check comes first, unchanged.
    expect_unsupported(windows_for_frame({50, 1, 0x02, false}, unit_caps(), kFrame), "scan resolution",
                       "50 dpi is outside the 100 to 4000 this unit scans");
    expect_unsupported(windows_for_frame({2000, 17, 0x02, false}, unit_caps(), kFrame), "readings a line",
                       "17 readings of a line is outside 1 to 16");
    UnitCapabilities no_depth = unit_caps();
    no_depth.reading.depths = 0;
    expect_unsupported(windows_for_frame({2000, 1, 0x02, false}, no_depth, kFrame), "scan window",
                       "this unit advertises no pixel depth");
    // An axis reported the wrong way round takes no window.
    UnitCapabilities reversed = unit_caps();
    // A first origin beyond the last origin means the axis runs backwards, and this is refused
    // before any window is built.
    reversed.mechanics.y.first_origin = 30000;
    expect_unsupported(windows_for_frame({2000, 1, 0x02, false}, reversed, kFrame), "frame table",
                       "the unit's Y axis runs from 30000 back to 28000");
}

// Unlike the frame windows, this function trims instead of refusing. For example, 4995 rounds up
// to 5016, which is past 5000, so it falls back one block to 4992. Only a trim logs, and the log
// gives the rounded value as the wanted length.
TEST(FrameWindows, FitLengthToAxis) {
    const struct {
        uint8_t line_gap;
        uint32_t extent;
        uint32_t wanted;
        uint32_t kept;
        const char* logged_wanted;  // nullptr: no event
    } cases[] = {
        // clang-format off
        {8, 5000, 4990, 4992, nullptr},
        {8, 5000, 4992, 4992, nullptr},
        {8, 5000, 4995, 4992, "5016"},
        {8, 5000, 4993, 4992, "5016"},
        {8, 5000, 0, 0, nullptr},
        {0, 5000, 5000, 5000, nullptr},  // no line gap: no rounding
        {0, 5000, 6001, 5000, "6001"},
        {8, 24, 30, 24, "48"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "gap " << int{c.line_gap} << ", wanted " << c.wanted);
        UnitCapabilities caps = unit_caps();
        caps.mechanics.line_gap = c.line_gap;
        caps.mechanics.y.extent = c.extent;
        // Capturing from Trace upward means an event at any level is seen, so the check that the
        // event is at Debug is meaningful.
        log::Capture capture(log::Level::Trace);
        EXPECT_EQ(fit_length_to_axis(caps, c.wanted), c.kept);
        const auto events = capture.with_message("the format is longer than the axis reaches, so the frame is trimmed");
        if (c.logged_wanted == nullptr) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, log::Level::Debug);
        EXPECT_EQ(events[0].target, "kestro::scan::window");
        EXPECT_EQ(events[0].fields,
                  (std::vector<std::pair<std::string, std::string>>{{"wanted", c.logged_wanted},
                                                                    {"limit", std::to_string(c.extent)},
                                                                    {"kept", std::to_string(c.kept)}}));
    }
}

// Each depth bit maps to one depth and the highest offered bit wins: 0x01→1, 0x02→8, 0x04→10,
// 0x08→12, 0x10→14, 0x20→16. Bits above 0x20 count for nothing, so 0xC1 gives 1 and 0xC0 is
// refused.
TEST(FrameWindows, DeepestOfferedDepth) {
    const struct {
        uint8_t depths;
        uint8_t bits;
    } cases[] = {{0x20, 16}, {0x10, 14}, {0x08, 12}, {0x04, 10}, {0x02, 8},
                 {0x01, 1},  {0x0A, 12}, {0x3F, 16}, {0x03, 8},  {0xC1, 1}};
    const std::array<Channel, 1> red = {Channel::from_code(1)};
    for (const auto& c : cases) {
        auto ws = window_list_with_depth(c.depths, red);
        ASSERT_TRUE(ws.ok()) << int{c.depths};
        EXPECT_EQ(ws->front().bits_per_pixel, c.bits) << int{c.depths};
    }
    // The same through the frame windows: 8 and 12 bits offered.
    UnitCapabilities caps = unit_caps();
    caps.reading.depths = 0x0A;
    // With 0x0A (8 and 12 bits) offered, every frame window, infrared included, takes 12 bits.
    auto ws = windows_for_frame({2000, 1, 0x02, true}, caps, kFrame);
    ASSERT_TRUE(ws.ok());
    for (const Window& w : *ws) EXPECT_EQ(w.bits_per_pixel, 12);
    expect_unsupported(window_list_with_depth(0xC0, red), "scan window", "this unit advertises no pixel depth");
}

// In these cases, a list holding exactly one non-infrared channel gets BW, while a list with none
// or with two gets RGB.
TEST(FrameWindows, BareWindowsPerChannel) {
    const Channel ir = Channel::from_code(9), red = Channel::from_code(1), green = Channel::from_code(2),
                  other = Channel::from_code(12);
    const struct {
        std::vector<Channel> channels;
        ImageComposition composition;
    } cases[] = {
        // clang-format off
        {{red}, ImageComposition::MultilevelBW},
        {{ir, red}, ImageComposition::MultilevelBW},
        {{ir}, ImageComposition::MultilevelRGB},
        {{red, green}, ImageComposition::MultilevelRGB},
        {{other, ir}, ImageComposition::MultilevelBW},
        // clang-format on
    };
    const std::array<uint8_t, 50> zeros{};
    // Bare windows keep the zero descriptor's origin, size and resolution. Only the id,
    // composition, depth and byte 45 are set.
    const Window bare = decode_window_descriptor(zeros).value();
    for (const auto& c : cases) {
        auto ws = window_list_with_depth(0x02, c.channels);
        ASSERT_TRUE(ws.ok());
        ASSERT_EQ(ws->size(), c.channels.size());
        for (std::size_t i = 0; i < ws->size(); ++i) {
            Window want = bare;
            // Each window's id is its channel code, in the order the channels were given.
            want.id = c.channels[i].code();
            want.composition = c.composition;
            want.bits_per_pixel = 8;
            want.byte45 = 0xFF;
            EXPECT_EQ((*ws)[i], want) << i;
        }
    }
    // An empty channel list is not an error and yields no windows.
    auto none = window_list_with_depth(0x02, {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kestro
