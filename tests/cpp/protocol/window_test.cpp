/*
 * Checks window descriptors and the rules a scan request must meet. encode_window_descriptor and
 * decode_window_descriptor convert a Window to and from its 50-byte wire form, masking some fields
 * on decode. check_window tests one window against UnitCapabilities, check_window_set tests
 * windows against each other, and check_scan_request tests a dpi, reading count and interleaving
 * byte alone. Each refusal checked here is a ScannerError of kind Unsupported whose op and reason
 * must match exactly, and check_window also logs conditions that do not stop it. Further tests
 * cover apply_pitch_rule, the metering windows derived per model and the exposure map built from a
 * set.
 */
#include "protocol/window.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "cpp/protocol/emulated_caps.h"
#include "support/log_capture.h"

namespace kestro {
namespace {

using emulator::Model;
using testing::emulated_caps;

// An image window the emulated LS-5000 takes as it stands: 4000 dpi optics,
// X origin 0 to 80 with an opening of 3946, Y origin 0 to 35904, a 4026
// pixel sensor, 8 and 16 bits, exposures 1000 to 4000000.
Window image_window(uint8_t id = 1) {
    Window w;
    w.id = id;
    w.resolution = {2000, 2000};
    // 3946 fills the X opening from origin 0; 5984 is the Y length the fixed-axis cases treat as
    // the whole axis.
    w.size = {3946, 5984};
    w.composition = ImageComposition::MultilevelRGB;
    w.bits_per_pixel = 16;
    w.scan_kind = ScanKind::IMAGE;
    // The mode lacks MULTI_READING, so any readings_minus_one above 0 fails check_window unless a
    // case adds it.
    w.scan_mode = ScanMode::NORMAL_QUALITY;
    w.interleaving = ColorInterleaving::LINE_WITHOUT_DISTANCE;
    return w;
}

// Checks the error kind as well as the op and reason.
void expect_unsupported(const Result<void, ScannerError>& r, const std::string& op, const std::string& reason) {
    ASSERT_FALSE(r.ok()) << "expected " << op << ": " << reason;
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Unsupported);
    EXPECT_EQ(r.error().op(), op);
    EXPECT_EQ(r.error().reason(), reason);
}

// Worked layout: byte 0 is id, byte 1 automatic, 2-5 the x and y dpi (0x07D0 = 2000) and 6-13 the
// origin. Bytes 14-21 hold width 3946 (0x0F6A) and length 5984 (0x1760), then brightness,
// threshold, contrast, composition, bits (0x10) and halftone fill 22-28. Byte 40 packs
// readings_minus_one in the high nibble and color_ordering in the low one (0x32). Byte 41 ORs
// byte41_flags with setup_mode shifted into bits 3-1 (0x81 | 5 << 1 = 0x8B), and 42-45 hold kind,
// mode, interleaving and byte45, with the exposure in 46-49.
TEST(WindowDescriptor, WireLayout) {
    Window w = image_window(3);
    w.automatic = true;
    w.origin = {0x01020304, 0x05060708};
    w.brightness = 0x11;
    w.threshold = 0x12;
    w.contrast = 0x13;
    w.halftone = 0x1415;
    w.readings_minus_one = 3;
    w.color_ordering = 2;
    w.byte41_flags = 0x81;
    w.setup_mode = 5;
    w.byte45 = 0x99;
    w.exposure = 0x0A0B0C0D;
    const auto d = encode_window_descriptor(w);
    const std::vector<uint8_t> expected = {
        0x03, 0x01, 0x07, 0xD0, 0x07, 0xD0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x0F,
        0x6A, 0x00, 0x00, 0x17, 0x60, 0x11, 0x12, 0x13, 0x05, 0x10, 0x14, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0x8B, 0x01, 0x02, 0x02, 0x99, 0x0A, 0x0B, 0x0C, 0x0D,
    };
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), expected);
    // Decoding gives back an equal Window, so every field set here survives the round trip.
    EXPECT_EQ(decode_window_descriptor(d).value(), w);

    // The SET WINDOW data puts eight header bytes before the descriptor, with the descriptor
    // length 50 in the last one.
    const auto data = encode_set_window_data(w);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 8), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 50}));
    EXPECT_TRUE(std::equal(d.begin(), d.end(), data.begin() + 8));
}

TEST(WindowDescriptor, MasksAndUnkeptBits) {
    // Decode keeps only bit 0 of byte 1 and the named bits of kind (0x7F), mode (0x57) and
    // interleaving (0x77). It splits byte 41 into setup_mode from bits 3-1 and byte41_flags with
    // bits 4-1 cleared, so 0xFF gives 7 and 0xE1. Bytes 34-39 are dropped, and encode writes them
    // as 0.
    std::vector<uint8_t> bytes(60, 0);
    bytes[1] = 0xFF;
    bytes[41] = 0xFF;
    bytes[42] = 0xFF;
    bytes[43] = 0xFF;
    bytes[44] = 0xFF;
    for (std::size_t i = 34; i < 40; ++i) bytes[i] = 0xEE;
    bytes[55] = 0xAB;  // past the descriptor: ignored
    const auto w = decode_window_descriptor(bytes);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->scan_kind.bits(), 0x7F);
    EXPECT_EQ(w->scan_mode.bits(), 0x57);
    EXPECT_EQ(w->interleaving.bits(), 0x77);
    EXPECT_EQ(w->setup_mode, 7);
    EXPECT_EQ(w->byte41_flags, 0xE1);
    const auto again = encode_window_descriptor(*w);
    EXPECT_EQ(again[1], 0x01);
    // 0xE1 | 7 << 1 = 0xEF, so bit 4 of byte 41 is lost on a round trip.
    EXPECT_EQ(again[41], 0xEF);
    for (std::size_t i = 34; i < 40; ++i) EXPECT_EQ(again[i], 0) << i;

    // Encoding writes bytes 42 to 45 as they stand.
    Window raw = *w;
    // Encoding does not mask kind or mode, so bits that decode would drop still reach the wire.
    raw.scan_kind = ScanKind(0xFF);
    raw.scan_mode = ScanMode(0xFF);
    EXPECT_EQ(encode_window_descriptor(raw)[42], 0xFF);
    EXPECT_EQ(encode_window_descriptor(raw)[43], 0xFF);

    // 49 bytes is one short of the 50 decode needs, while the 60-byte input above is accepted and
    // its tail ignored.
    const auto short_one = decode_window_descriptor(std::span(bytes).first(49));
    ASSERT_FALSE(short_one.ok());
    EXPECT_EQ(short_one.error(), DescriptorError{49});
    EXPECT_EQ(debug_string(short_one.error()), "TooShort { got: 49 }");
    EXPECT_EQ(display_string(short_one.error()), "window descriptor was 49 bytes, need 50");
}

// change edits a fresh window and a copy of the caps before check_window runs; reason is compared
// only when op is set.
struct WindowCase {
    const char* name;
    std::function<void(Window&, UnitCapabilities&)> change;
    const char* op;  // nullptr: the window passes
    std::string reason;
};

// Against the LS5000 caps, only the first failing rule is reported, so a bad id hides a bad depth.
// Only x resolution is range-checked, with a separate range for thumbnails, and a length past the
// opening still passes. The sensor case fails because 80 + 3947 = 4027 exceeds 4026. Kinds and
// modes must lie within the offered 0x0b and 0x16, and a kind of 0 fails too. Padding,
// compression, its argument and bit ordering must all be 0.
TEST(CheckWindow, Cases) {
    const WindowCase cases[] = {
        // clang-format off
        {"as built", [](Window&, UnitCapabilities&) {}, nullptr, ""},
        {"infrared", [](Window& w, UnitCapabilities&) { w.id = 9; }, nullptr, ""},
        {"gray id", [](Window& w, UnitCapabilities&) { w.id = 4; }, "window identifier",
         "4 is not a scanning color: 2-10-4 defines 0 to 3, and 9 is infrared"},
        {"first failure wins", [](Window& w, UnitCapabilities&) { w.id = 4; w.bits_per_pixel = 13; }, "window identifier",
         "4 is not a scanning color: 2-10-4 defines 0 to 3, and 9 is infrared"},
        {"low dpi", [](Window& w, UnitCapabilities&) { w.resolution.x = 50; }, "resolution",
         "50 dpi is outside the 100 to 4000 this unit offers for images"},
        {"y dpi unchecked", [](Window& w, UnitCapabilities&) { w.resolution.y = 1; }, nullptr, ""},
        {"thumbnail dpi", [](Window& w, UnitCapabilities&) { w.scan_kind = ScanKind::THUMBNAIL; }, "resolution",
         "2000 dpi is outside the 250 to 1000 this unit offers for thumbnails"},
        {"thumbnail", [](Window& w, UnitCapabilities&) { w.scan_kind = ScanKind::THUMBNAIL; w.resolution.x = 500; },
         nullptr, ""},
        {"x origin", [](Window& w, UnitCapabilities&) { w.origin.x = 9000; }, "window origin", "X 9000 is outside 0 to 80"},
        {"y origin", [](Window& w, UnitCapabilities&) { w.origin.y = 40000; }, "window origin",
         "Y 40000 is outside 0 to 35904"},
        {"empty x", [](Window& w, UnitCapabilities&) { w.size.width = 0; }, "window size", "X is empty"},
        {"empty y", [](Window& w, UnitCapabilities&) { w.size.length = 0; }, "window size", "Y is empty"},
        {"longer than the opening", [](Window& w, UnitCapabilities&) { w.size.length = 9000; }, nullptr, ""},
        {"fixed axis cropped",
         [](Window& w, UnitCapabilities& c) {
             // Equal first and last Y origins make the axis fixed, so the window must span all
             // 5984 units, and 5000 fails.
             c.mechanics.y.first_origin = c.mechanics.y.last_origin = 100;
             w.origin.y = 100;
             w.size.length = 5000;
         },
         "window size", "Y cannot be cropped, so it has to be exactly 5984"},
        {"fixed axis whole",
         [](Window& w, UnitCapabilities& c) {
             // Spanning the whole fixed axis passes.
             c.mechanics.y.first_origin = c.mechanics.y.last_origin = 100;
             w.origin.y = 100;
         },
         nullptr, ""},
        {"axis at origin 0 only", [](Window& w, UnitCapabilities& c) { c.mechanics.y.last_origin = 0; w.size.length = 10; },
         nullptr, ""},
        {"sensor", [](Window& w, UnitCapabilities&) { w.origin.x = 80; w.size.width = 3947; }, "window size",
         "X 3947 from 80 runs past the 4026 pixel sensor"},
        {"no kind", [](Window& w, UnitCapabilities&) { w.scan_kind = ScanKind(0); }, "scanning kind",
         "asked for 0x00 of the 0x0b this unit offers"},
        {"kind not offered", [](Window& w, UnitCapabilities&) { w.scan_kind = ScanKind::IMAGE | ScanKind::HISTOGRAM; },
         "scanning kind", "asked for 0x11 of the 0x0b this unit offers"},
        {"mode not offered", [](Window& w, UnitCapabilities&) { w.scan_mode = ScanMode::HIGH_QUALITY; }, "scanning mode",
         "asked for 0x01 of the 0x16 this unit offers"},
        {"interleaving not offered",
         [](Window& w, UnitCapabilities&) { w.interleaving = ColorInterleaving::MULTILINE_SIMULTANEOUS; },
         "color interleaving", "asked for 0x40 of the 0x02 this unit offers"},
        {"odd depth", [](Window& w, UnitCapabilities&) { w.bits_per_pixel = 13; }, "pixel composition",
         "13 bits is not a depth 2-2-2-4 defines"},
        {"depth not offered", [](Window& w, UnitCapabilities&) { w.bits_per_pixel = 12; }, "pixel composition",
         "this unit does not offer 12 bits"},
        {"8 bits", [](Window& w, UnitCapabilities&) { w.bits_per_pixel = 8; }, nullptr, ""},
        {"bilevel", [](Window& w, UnitCapabilities&) { w.composition = ImageComposition::BilevelRGB; }, "image composition",
         "2-10-6 supports neither BilevelRGB nor anything else it lists past the two multi-level codes"},
        {"unknown composition", [](Window& w, UnitCapabilities&) { w.composition = composition_from_byte(7); },
         "image composition",
         "2-10-6 supports neither Unknown(7) nor anything else it lists past the two multi-level codes"},
        {"gray", [](Window& w, UnitCapabilities&) { w.composition = ImageComposition::MultilevelBW; }, nullptr, ""},
        {"setup mode", [](Window& w, UnitCapabilities&) { w.setup_mode = 3; }, nullptr, ""},
        {"setup mode past", [](Window& w, UnitCapabilities&) { w.setup_mode = 4; }, "setup mode",
         "4 is past the 3 this unit offers"},
        {"no setup scanning",
         [](Window& w, UnitCapabilities& c) {
             // setup_mode 1 is within the 3 offered, but without SETUP_2 among the offered kinds
             // it is refused.
             w.setup_mode = 1;
             c.reading.scan_kinds = ScanKind::IMAGE | ScanKind::THUMBNAIL;
         },
         "setup mode", "this unit does not offer setup scanning 2, which is what makes byte 41 bits 3-1 mean anything"},
        {"readings without the mode", [](Window& w, UnitCapabilities&) { w.readings_minus_one = 1; }, "multiple reading",
         "2 readings needs ScanMode(MULTI_READING) in the scanning mode, which is ScanMode(NORMAL_QUALITY)"},
        {"readings",
         [](Window& w, UnitCapabilities&) {
             // 15 is the largest value the nibble in byte 40 holds, giving 16 readings; it passes
             // once the mode has MULTI_READING.
             w.readings_minus_one = 15;
             w.scan_mode = ScanMode::NORMAL_QUALITY | ScanMode::MULTI_READING;
         },
         nullptr, ""},
        {"readings past the nibble", [](Window& w, UnitCapabilities&) { w.readings_minus_one = 16; }, "multiple reading",
         "16 does not fit the nibble byte 40 gives it"},
        {"unit reads once",
         [](Window& w, UnitCapabilities& c) {
             // When the unit's modes lack MULTI_READING, the refusal names the unit rather than
             // the window's mode.
             w.readings_minus_one = 1;
             c.reading.scan_modes = ScanMode::NORMAL_QUALITY;
         },
         "multiple reading", "this unit reads each line once"},
        {"read position", [](Window& w, UnitCapabilities&) { w.color_ordering = 4; }, "color ordering",
         "4 is not a read position"},
        {"exposure low", [](Window& w, UnitCapabilities&) { w.exposure = 999; }, "exposure",
         "999 is outside the 1000 to 4000000 ten-nanosecond units this unit offers"},
        {"exposure in range", [](Window& w, UnitCapabilities&) { w.exposure = 4000000; }, nullptr, ""},
        {"no exposure block",
         [](Window& w, UnitCapabilities& c) {
             // With an exposure range of 0 to 0, only exposure 0 passes; the bounds are inclusive,
             // as 4000000 passing shows.
             c.reading.exposure_min = c.reading.exposure_max = 0;
             w.exposure = 1;
         },
         "exposure", "1 is outside the 0 to 0 ten-nanosecond units this unit offers"},
        {"exposure 0 without a block",
         [](Window&, UnitCapabilities& c) { c.reading.exposure_min = c.reading.exposure_max = 0; }, nullptr, ""},
        {"padding", [](Window& w, UnitCapabilities&) { w.padding_type = 1; }, "padding type", "2-10 defines this as 0, not 1"},
        {"compression", [](Window& w, UnitCapabilities&) { w.compression_type = 2; }, "compression type",
         "2-10 defines this as 0, not 2"},
        {"compression argument", [](Window& w, UnitCapabilities&) { w.compression_argument = 3; },
         "compression argument", "2-10 defines this as 0, not 3"},
        {"bit ordering", [](Window& w, UnitCapabilities&) { w.bit_ordering = 0x100; }, "bit ordering",
         "2-10 defines this as 0, not 256"},
        // clang-format on
    };
    // Each case starts from a fresh window and its own copy of these caps, so no change leaks into
    // the next case.
    const UnitCapabilities base = emulated_caps(Model::LS5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w = image_window();
        UnitCapabilities caps = base;
        c.change(w, caps);
        const auto r = check_window(w, caps);
        if (c.op == nullptr) {
            EXPECT_TRUE(r.ok()) << display_string(r.error());
        } else {
            expect_unsupported(r, c.op, c.reason);
        }
    }
}

// check_window logs these conditions and still succeeds, under target kestro::protocol::window
// with structured fields. A length past the adapter opening (20000 against 14000) and a width that
// is not a multiple of the line gap (8001 against 8) each log exactly one event. Only the second
// event's level is checked as Warn.
TEST(CheckWindow, EventsThatDoNotStopIt) {
    log::Capture capture;
    UnitCapabilities caps = emulated_caps(Model::LS8000);  // line gap 8, offers all rows at once
    Window w = image_window();
    w.interleaving = ColorInterleaving::MULTILINE_SIMULTANEOUS;
    w.size = {8001, 20000};  // longer than the 14000 the stage takes
    w.bits_per_pixel = 8;
    ASSERT_TRUE(check_window(w, caps).ok());
    const auto wide = capture.with_message("window reaches past the adapter's opening");
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(wide[0].target, "kestro::protocol::window");
    EXPECT_EQ(wide[0].field("name"), "Y");
    EXPECT_EQ(wide[0].field("size"), "20000");
    EXPECT_EQ(wide[0].field("opening"), "14000");
    const auto gap = capture.with_message("width is not a whole number of line-gap blocks");
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_EQ(gap[0].level, log::Level::Warn);
    EXPECT_EQ(gap[0].field("width"), "8001");
    EXPECT_EQ(gap[0].field("block"), "8");
}

// Windows 1, 2 and 3, alike except for id.
std::vector<Window> rgb_set() { return {image_window(1), image_window(2), image_window(3)}; }

// A set needs at least one window, and id 0 must stand alone. The composition's plane count must
// equal the colour windows, with infrared window 9 not counted: MultilevelRGB needs 3 and
// MultilevelBW needs 1. Parameters common to the set, origin and byte41_flags among them, must
// match window 1, and the error names the later window. color_ordering must be 0 in every window
// or a distinct position in each.
TEST(CheckWindowSet, Cases) {
    const struct {
        const char* name;
        std::function<std::vector<Window>()> make;
        const char* op;
        std::string reason;
    } cases[] = {
        {"empty", [] { return std::vector<Window>{}; }, "window set", "a scan needs at least one window"},
        {"rgb", [] { return rgb_set(); }, nullptr, ""},
        {"rgb and infrared",
         [] {
             auto s = rgb_set();
             s.push_back(image_window(9));
             return s;
         },
         nullptr, ""},
        {"default with another", [] { return std::vector<Window>{image_window(1), image_window(0)}; }, "window set",
         "the default color cannot be scanned alongside another"},
        {"default alone, rgb", [] { return std::vector<Window>{image_window(0)}; }, "image composition",
         "MultilevelRGB carries 3 plane(s) and this set scans 1 color channel(s)"},
        {"default alone, gray",
         [] {
             auto w = image_window(0);
             w.composition = ImageComposition::MultilevelBW;
             return std::vector<Window>{w};
         },
         nullptr, ""},
        {"differs in origin",
         [] {
             auto s = rgb_set();
             // Window 2's origin differs, so the reason names windows 2 and 1.
             s[1].origin.x = 1;
             return s;
         },
         "window set", "window 2 differs from window 1 in a parameter common to the set"},
        {"differs in byte 41 flags",
         [] {
             auto s = rgb_set();
             s[2].byte41_flags = 0x80;
             return s;
         },
         "window set", "window 3 differs from window 1 in a parameter common to the set"},
        {"free to differ",
         [] {
             auto s = rgb_set();
             // These fields may differ per window. check_window_set does not apply check_window's
             // limits, so padding_type 1 passes here.
             s[1].resolution.y = 1000;
             s[1].exposure = 5000;
             s[1].setup_mode = 2;
             s[1].byte45 = 7;
             s[1].automatic = true;
             s[2].brightness = 9;
             s[2].padding_type = 1;
             return s;
         },
         nullptr, ""},
        {"ordering partly pinned",
         [] {
             auto s = rgb_set();
             // Window 2 keeps color_ordering 0 while the others set positions, which is refused.
             s[0].color_ordering = 1;
             s[2].color_ordering = 2;
             return s;
         },
         "color ordering", "window 2 leaves the order to the unit while the rest of the set pins it"},
        {"ordering claimed twice",
         [] {
             auto s = rgb_set();
             s[0].color_ordering = 1;
             // No two windows may take the same position.
             s[1].color_ordering = 2;
             s[2].color_ordering = 2;
             return s;
         },
         "color ordering", "read position 2 is claimed twice"},
        {"ordering pinned",
         [] {
             auto s = rgb_set();
             // Distinct positions pass in any order across the windows.
             s[0].color_ordering = 3;
             s[1].color_ordering = 1;
             s[2].color_ordering = 2;
             return s;
         },
         nullptr, ""},
        {"bilevel set",
         [] {
             auto s = rgb_set();
             // BilevelRGB has no plane count at all, so it fails with its own reason instead of a
             // count mismatch.
             for (auto& w : s) w.composition = ImageComposition::BilevelRGB;
             return s;
         },
         "image composition", "BilevelRGB puts no known number of planes in the stream"},
        {"gray with three colours",
         [] {
             auto s = rgb_set();
             for (auto& w : s) w.composition = ImageComposition::MultilevelBW;
             return s;
         },
         "image composition", "MultilevelBW carries 1 plane(s) and this set scans 3 color channel(s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto windows = c.make();
        const auto r = check_window_set(windows);
        if (c.op == nullptr) {
            EXPECT_TRUE(r.ok()) << display_string(r.error());
        } else {
            expect_unsupported(r, c.op, c.reason);
        }
    }
}

TEST(CheckScanRequest, Cases) {
    const UnitCapabilities ls8000 = emulated_caps(Model::LS8000);  // gap 8, rule 2
    const UnitCapabilities ls9000 = emulated_caps(Model::LS9000);  // gap 16, rule 3
    const UnitCapabilities ls50 = emulated_caps(Model::LS50);      // one reading, one row at a time
    // rows_only offers only MULTILINE_SIMULTANEOUS, so a request for one row at a time fails.
    UnitCapabilities rows_only = ls8000;
    rows_only.reading.interleavings = ColorInterleaving::MULTILINE_SIMULTANEOUS;
    UnitCapabilities no_gap = ls8000;
    no_gap.mechanics.line_gap = 0;
    // Raw interleaving bytes: 0x02 is LINE_WITHOUT_DISTANCE and 0x40 MULTILINE_SIMULTANEOUS.
    const uint8_t line = 0x02, rows = 0x40;
    const struct {
        const char* name;
        const UnitCapabilities* caps;
        uint16_t dpi;
        uint8_t readings;
        uint8_t interleaving;
        const char* op;
        std::string reason;
    } cases[] = {
        // clang-format off
        {"plain", &ls8000, 4000, 1, line, nullptr, ""},
        {"low dpi", &ls8000, 50, 1, line, "scan resolution", "50 dpi is outside the 100 to 4000 this unit scans"},
        {"no readings", &ls8000, 1000, 0, line, "readings a line", "0 readings of a line is outside 1 to 16"},
        {"17 readings", &ls8000, 1000, 17, line, "readings a line", "17 readings of a line is outside 1 to 16"},
        {"16 readings", &ls8000, 1000, 16, line, nullptr, ""},
        {"multisampling", &ls50, 1000, 2, line, "multisampling", ""},
        {"two bits", &ls8000, 1000, 1, 0x42, "color interleaving",
         "this unit does not read the CCD that way, only ColorInterleaving(LINE_WITHOUT_DISTANCE | MULTILINE_SIMULTANEOUS)"},
        {"rows not offered", &ls50, 1000, 1, rows, "color interleaving",
         "this unit does not read the CCD all its rows at once, only ColorInterleaving(LINE_WITHOUT_DISTANCE)"},
        {"line not offered", &rows_only, 1000, 1, line, "color interleaving",
         "this unit does not read the CCD one row at a time, only ColorInterleaving(MULTILINE_SIMULTANEOUS)"},
        {"rows, rule 2", &ls8000, 100, 1, rows, nullptr, ""},  // ratio 40 becomes 8
        {"rows, rule 3 at 250", &ls9000, 250, 1, rows, nullptr, ""},  // ratio 16
        {"rows, rule 3 at 200", &ls9000, 200, 1, rows, "color interleaving",
         "at 200 dpi all the CCD rows of this unit give one output line, so the pass must read one row at a time"},
        {"rows without a gap", &no_gap, 4000, 1, rows, "color interleaving",
         "at 4000 dpi all the CCD rows of this unit give one output line, so the pass must read one row at a time"},
        // clang-format on
    };
    // dpi must lie in 100 to 4000 and readings, counted from 1 here, in 1 to 16. The interleaving
    // byte must be one offered bit, so 0x42 fails although both bits are offered. More than one
    // reading on LS50 fails under op "multisampling" with an empty reason. All rows at once passes
    // at 100 dpi on LS8000 and 250 on LS9000, but fails at 200 on LS9000 and at 4000 with no line
    // gap.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = check_scan_request(c.dpi, c.readings, c.interleaving, *c.caps);
        if (c.op == nullptr) {
            EXPECT_TRUE(r.ok()) << display_string(r.error());
        } else {
            expect_unsupported(r, c.op, c.reason);
        }
    }
}

// Rule 2 takes the largest divisor of the gap not above the ratio (40 with gap 8 gives 8) and
// keeps the ratio when the gap is 0. Rule 3 rounds down to even whatever the gap (7 with gap 16
// gives 6), turning 0 into 1 and keeping 1. Rules 0 and 1 return the ratio unchanged.
TEST(PitchRule, Ratios) {
    const struct {
        uint32_t ratio;
        uint8_t rule;
        uint32_t gap;
        uint32_t pitch;
    } cases[] = {
        // clang-format off
        {3, 2, 8, 2}, {2, 2, 9, 1}, {5, 2, 0, 5}, {8, 2, 8, 8}, {40, 2, 8, 8}, {5, 3, 0, 4},
        {1, 3, 0, 1}, {0, 3, 0, 1}, {1, 2, 8, 1}, {5, 0, 8, 5}, {5, 1, 8, 5}, {7, 3, 16, 6},
        // clang-format on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply_pitch_rule(c.ratio, c.rule, c.gap), c.pitch) << c.ratio << " rule " << int(c.rule);
    }
}

TEST(MeteringWindows, ByModel) {
    // The image window sets several readings, extra byte 41 bits and MULTI_READING, so the derived
    // window's changes show.
    Window w = image_window(2);
    w.readings_minus_one = 3;
    w.byte41_flags = 0xE1;
    w.scan_mode = ScanMode::NORMAL_QUALITY | ScanMode::MULTI_READING;
    w.exposure = 4242;

    // On LS8000 at 1000 dpi, the y resolution is half the x, readings drop to one and bit 7 of
    // byte41_flags is cleared (0xE1 to 0x61). MULTI_READING also leaves the mode.
    const auto ls8000 = metering_window(w, emulated_caps(Model::LS8000), 1000, false);
    ASSERT_TRUE(ls8000.ok());
    EXPECT_EQ(ls8000->resolution, (Window::Resolution{1000, 500}));
    EXPECT_EQ(ls8000->readings_minus_one, 0);
    EXPECT_EQ(ls8000->byte41_flags, 0x61);
    EXPECT_EQ(ls8000->scan_mode, ScanMode::NORMAL_QUALITY);
    // Everything else is the window's own.
    Window rest = *ls8000;
    // Copying the four derived fields back must leave a window equal to the original, so nothing
    // else was changed.
    rest.resolution = w.resolution;
    rest.readings_minus_one = w.readings_minus_one;
    rest.byte41_flags = w.byte41_flags;
    rest.scan_mode = w.scan_mode;
    EXPECT_EQ(rest, w);

    // With the last argument true on LS5000, 1000 dpi gives 285 in both axes and the mode becomes
    // HIGH_SPEED.
    const auto ls5000 = metering_window(w, emulated_caps(Model::LS5000), 1000, true);
    ASSERT_TRUE(ls5000.ok());
    EXPECT_EQ(ls5000->resolution, (Window::Resolution{285, 285}));
    EXPECT_EQ(ls5000->scan_mode, ScanMode::HIGH_SPEED);

    UnitCapabilities unknown = emulated_caps(Model::LS5000);
    // A product string the function does not recognise yields an error under op "metering".
    unknown.identity.product = "FILMSCAN 1";
    const auto none = metering_window(w, unknown, 1000, true);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().op(), "metering");

    const std::vector<Window> set = {image_window(3), image_window(1)};
    // Each window is derived in input order; on LS9000 at 400 dpi the y resolution is again half.
    const auto all = metering_windows(set, emulated_caps(Model::LS9000), 400, false);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, 3);
    EXPECT_EQ((*all)[1].resolution, (Window::Resolution{400, 200}));
}

// One entry per channel code, with a later window of the same id replacing the earlier value (11,
// not 10).
TEST(Exposures, FromWindows) {
    std::vector<Window> ws = {image_window(3), image_window(1), image_window(9), image_window(1)};
    ws[0].exposure = 30;
    ws[1].exposure = 10;
    ws[2].exposure = 90;
    ws[3].exposure = 11;  // replaces the first red window's
    const Exposures e = exposures_from_windows(ws);
    const Exposures expected = {{Channel::from_code(1), 11}, {Channel::from_code(3), 30}, {Channel::from_code(9), 90}};
    EXPECT_EQ(e, expected);
}

}  // namespace
}  // namespace kestro
