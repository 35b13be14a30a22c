/*
 * Checks build_image_layout, which turns unit capabilities, a window set, the divisor of the
 * window units and optional truncation margins into an ImageLayout. The layout holds pitches,
 * pixel and line counts, sample width, channels and READ record sizes, and pass_bytes totals one
 * pass from it. The helpers build capabilities with only the optics set and RGB window sets with
 * an optional infrared window 9 and a reading count. layout_of records a failure but returns an
 * empty layout, so the caller's checks still run.
 */
#include "protocol/layout.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/caps/caps.h"
#include "protocol/data_pages.h"
#include "protocol/window.h"

namespace kestro {
namespace {

// Every other capability keeps its default, so the pitch rule, line gap, first_flags and
// cooperation start from those values.
UnitCapabilities optics(uint16_t x_optical = 4000, uint16_t y_optical = 4000) {
    UnitCapabilities caps;
    caps.mechanics.x.optical_dpi = x_optical;
    caps.mechanics.y.optical_dpi = y_optical;
    caps.mechanics.lines_at_once = 1;
    return caps;
}

Window window(uint8_t id, uint16_t dpi, uint32_t width, uint32_t length, uint8_t bits = 16) {
    Window w;
    w.id = id;
    w.resolution = {dpi, dpi};
    w.size = {width, length};
    w.composition = ImageComposition::MultilevelRGB;
    w.bits_per_pixel = bits;
    w.scan_kind = ScanKind::IMAGE;
    w.interleaving = ColorInterleaving::LINE_WITHOUT_DISTANCE;
    return w;
}

// readings is stored as readings - 1, so passing 0 would wrap to 255; the tests pass 1 or more.
std::vector<Window> rgb(uint16_t dpi, uint32_t width, uint32_t length, bool infrared = false, uint8_t readings = 1) {
    std::vector<Window> ws;
    for (uint8_t id : {1, 2, 3}) ws.push_back(window(id, dpi, width, length));
    if (infrared) ws.push_back(window(9, dpi, width, length));
    for (auto& w : ws) w.readings_minus_one = static_cast<uint8_t>(readings - 1);
    return ws;
}

// With the default 4000 dpi optics, a divisor of 4000 makes window units optical steps.
ImageLayout layout_of(const UnitCapabilities& caps, const std::vector<Window>& ws, uint32_t divisor = 4000,
                      const std::optional<Truncation>& t = std::nullopt) {
    auto l = build_image_layout(caps, ws, divisor, t);
    EXPECT_TRUE(l.ok()) << display_string(l.error());
    // Returns an empty layout on failure so that later checks fail plainly rather than reading an
    // error as a value.
    return l.ok() ? *l : ImageLayout{};
}

void expect_layout_error(const Result<ImageLayout, ScannerError>& r, const std::string& op, const std::string& reason) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().op(), op);
    EXPECT_EQ(r.error().reason(), reason);
}

TEST(ImageLayout, SizeAndPitch) {
    const UnitCapabilities caps = optics();
    // Window units of 1/1200 inch, or optical steps for any other divisor.
    const ImageLayout inches = layout_of(caps, rgb(2000, 1200, 600), 1200);
    // Divisor 1200 worked: x_pitch = 4000 / 2000 = 2, pixels = 1200 × 4000 / (1200 × 2) = 2000,
    // lines = 600 × 4000 / (1200 × 2) = 1000, and dpi is reported as 4000 / pitch.
    EXPECT_EQ(inches.x_pitch, 2u);
    EXPECT_EQ(inches.pixels, 2000u);
    EXPECT_EQ(inches.lines, 1000u);
    EXPECT_EQ(inches.dpi, 2000u);
    // In optical steps, 4000 / 2 = 2000 pixels and 2000 / 2 = 1000 lines.
    const ImageLayout steps = layout_of(caps, rgb(2000, 4000, 2000), 4000);
    EXPECT_EQ(steps.pixels, 2000u);
    EXPECT_EQ(steps.lines, 1000u);

    // 4000 / 3000 truncates to pitch 1, so the layout runs at the full 4000 dpi rather than the
    // 3000 asked.
    const ImageLayout optical = layout_of(caps, rgb(3000, 4000, 4000));
    EXPECT_EQ(optical.x_pitch, 1u);
    EXPECT_EQ(optical.dpi, 4000u);

    // The y pitch counts from the larger optical resolution and the window's
    // y resolution, or its x resolution when that is 0; lines use the X
    // optical resolution also with a 1/1200 inch divisor.
    auto ws = rgb(1000, 1200, 1200);
    for (auto& w : ws) w.resolution.y = 0;
    const ImageLayout tall = layout_of(optics(4000, 8000), ws, 1200);
    EXPECT_EQ(tall.x_pitch, 4u);
    EXPECT_EQ(tall.y_pitch, 8u);
    EXPECT_EQ(tall.lines, 1200u * 4000 / (8 * 1200));
}

// The ratio q is 4000 / dpi. Rule 2 takes the largest divisor of the line gap not above q, and
// rule 3 rounds q down to even; other rules keep q, and thumbnails keep it under any rule.
// gap_lines is the gap divided by the pitch, for example 8 / 2 = 4.
TEST(ImageLayout, PitchRules) {
    const struct {
        uint8_t rule;
        uint8_t gap;
        uint16_t dpi;
        bool thumbnail;
        uint32_t pitch;
    } cases[] = {
        // clang-format off
        {2, 8, 1333, false, 2},  // q 3, largest divisor of 8 below it
        {2, 9, 2000, false, 1},  // q 2 does not divide 9
        {2, 0, 800, false, 5},   // every value divides 0
        {3, 0, 800, false, 4},   // q 5 rounded down to even
        {3, 0, 4000, false, 1},
        {3, 0, 800, true, 5},    // thumbnails ignore the rule
        {1, 8, 800, false, 5},
        // clang-format on
    };
    for (const auto& c : cases) {
        UnitCapabilities caps = optics();
        caps.mechanics.pitch_rule = c.rule;
        caps.mechanics.line_gap = c.gap;
        auto ws = rgb(c.dpi, 4000, 4000);
        if (c.thumbnail)
            for (auto& w : ws) w.scan_kind = ScanKind::THUMBNAIL;
        // Both pitches are checked against one value because the x and y optics and dpi are equal
        // here.
        const ImageLayout l = layout_of(caps, ws);
        EXPECT_EQ(l.x_pitch, c.pitch) << int(c.rule) << " " << c.dpi;
        EXPECT_EQ(l.y_pitch, c.pitch) << int(c.rule) << " " << c.dpi;
        EXPECT_EQ(l.gap_lines, c.gap / c.pitch);
    }
}

// A zero optical resolution or dpi cannot give a pitch. Bytes per sample are the bits rounded up
// to whole bytes, and only 1, 2 or 4 bytes pass, so 17 or 24 bits (3 bytes), 0 bits and 40 bits
// all fail.
TEST(ImageLayout, Failures) {
    const struct {
        UnitCapabilities caps;
        uint16_t dpi;
        uint8_t bits;
        const char* reason;
    } cases[] = {
        {optics(0), 2000, 16, "cannot pitch 2000 dpi against an optical resolution of 0"},
        {optics(), 0, 16, "cannot pitch 0 dpi against an optical resolution of 4000"},
        {optics(), 2000, 24, "24 bits a sample needs 3 bytes, which 2-11-4 cannot encode"},
        {optics(), 2000, 17, "17 bits a sample needs 3 bytes, which 2-11-4 cannot encode"},
        {optics(), 2000, 0, "0 bits a sample needs 0 bytes, which 2-11-4 cannot encode"},
        {optics(), 2000, 40, "40 bits a sample needs 5 bytes, which 2-11-4 cannot encode"},
    };
    for (const auto& c : cases) {
        std::vector<Window> ws = {window(0, c.dpi, 100, 100, c.bits)};
        ws[0].composition = ImageComposition::MultilevelBW;
        expect_layout_error(build_image_layout(c.caps, ws, 4000, std::nullopt), "image layout", c.reason);
    }
    // An empty window set fails under op "window set", not "image layout".
    expect_layout_error(build_image_layout(optics(), {}, 4000, std::nullopt), "window set",
                        "a scan needs at least one window");

    // Counts that do not fit 32 bits are refused, not wrapped.
    const auto huge = build_image_layout(optics(), rgb(4000, 100, 0xFFFFFFFF), 1200, std::nullopt);
    // 0xFFFFFFFF units of 1/1200 inch at pitch 1 would give 0xFFFFFFFF × 4000 / 1200 lines, past
    // 32 bits.
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().op(), "image layout");
}

TEST(ImageLayout, SampleWidths) {
    // 12 bits round up to 2 bytes and 25 bits to 4, while bits keeps the value asked.
    const std::pair<uint8_t, uint8_t> widths[] = {{1, 1}, {8, 1}, {12, 2}, {16, 2}, {25, 4}, {32, 4}};
    for (const auto& [bits, bytes] : widths) {
        std::vector<Window> ws = {window(0, 2000, 100, 100, bits)};
        ws[0].composition = ImageComposition::MultilevelBW;
        const ImageLayout l = layout_of(optics(), ws);
        EXPECT_EQ(l.sample_bytes, bytes) << int(bits);
        EXPECT_EQ(l.bits, bits);
    }
}

TEST(ImageLayout, RecordsAndPassBytes) {
    // Three colours and infrared, B = 50 pixels x 2 bytes = 100.
    UnitCapabilities caps = optics();
    // B is 50 pixels × 2 bytes = 100 bytes a channel line.
    const auto ir2 = rgb(4000, 50, 10, true, 2);
    caps.mechanics.first_flags = 0x02;
    // With first_flags 0x02, the first reading carries all four channels (4 × 100 = 400) and later
    // readings only the three colours (300). record_cycle is the two together, 700, and pass_bytes
    // multiplies that by the 10 lines.
    ImageLayout l = layout_of(caps, ir2);
    EXPECT_EQ(l.channels, (std::vector<uint8_t>{1, 2, 3, 9}));
    EXPECT_EQ(l.readings, 2);
    EXPECT_EQ(l.first_record, 400u);
    EXPECT_EQ(l.later_record, 300u);
    EXPECT_EQ(l.record_cycle, 700u);
    EXPECT_EQ(pass_bytes(l), 700u * 10);
    EXPECT_FALSE(l.multi_line_registration);

    // All rows at once, three CCD lines per block.
    caps.mechanics.lines_at_once = 3;
    caps.mechanics.line_gap = 6;
    caps.reading.interleavings = ColorInterleaving::MULTILINE_SIMULTANEOUS;
    auto multi = ir2;
    for (auto& w : multi) w.interleaving = ColorInterleaving::MULTILINE_SIMULTANEOUS;
    l = layout_of(caps, multi);
    EXPECT_EQ(l.lines_per_block, 3);
    EXPECT_EQ(l.lines_at_once, 3);
    EXPECT_EQ(l.gap_lines, 6u);
    EXPECT_EQ(l.first_record, 1200u);
    EXPECT_EQ(l.later_record, 900u);
    EXPECT_EQ(l.record_cycle, 2100u);

    // The unit registers multi-line reads itself: one line a block.
    caps.features.cooperation = HostCooperation::MULTI_LINE;
    EXPECT_EQ(layout_of(caps, multi).lines_per_block, 1);
    caps.features.cooperation = HostCooperation();
    caps.mechanics.lines_at_once = 0;
    EXPECT_EQ(layout_of(caps, multi).lines_per_block, 1);

    // One reading, or no infrared: every READ unit is a whole line.
    caps = optics();
    caps.mechanics.first_flags = 0x02;
    l = layout_of(caps, rgb(4000, 50, 10, true, 1));
    EXPECT_EQ(l.first_record, 400u);
    EXPECT_EQ(l.later_record, 400u);
    // Without infrared every reading is the same 300 bytes, so record_cycle is one record while
    // pass_bytes still counts both readings: 2 × 300 × 10.
    l = layout_of(caps, rgb(4000, 50, 10, false, 2));
    EXPECT_EQ(l.record_cycle, 300u);
    EXPECT_EQ(pass_bytes(l), 600u * 10);

    // Neither bit: any length.
    caps.mechanics.first_flags = 0x00;
    // With first_flags 0 no record size is set, so records fall to 1 byte.
    l = layout_of(caps, ir2);
    EXPECT_EQ(l.first_record, 1u);
    EXPECT_EQ(l.record_cycle, 1u);
}

// Margins add the all-colour and per-colour values: colour lead 10 + 2 = 12 and trail 20 + 3 = 23.
// With INFRARED_FIRST, the infrared lead and trail are 100 + 2 and 200 + 3, and lines_before and
// lines_after come from lines.
TEST(ImageLayout, TruncationMargins) {
    Truncation t;
    t.per_color = {2, 3};
    t.all_colors = {10, 20};
    t.infrared_reading = {100, 200};
    t.lines = {4, 5};
    t.frame = {999, 999};
    UnitCapabilities caps = optics();

    t.position = Position::INFRARED_FIRST;
    ImageLayout l = layout_of(caps, rgb(4000, 50, 10, true, 1), 4000, t);
    EXPECT_EQ(l.color_lead, 12u);
    EXPECT_EQ(l.color_trail, 23u);
    EXPECT_EQ(l.infrared_lead, 102u);
    EXPECT_EQ(l.infrared_trail, 203u);
    EXPECT_EQ(l.lines_before, 4u);
    EXPECT_EQ(l.lines_after, 5u);
    // A single reading counts the colour margins, infrared window or not.
    EXPECT_EQ(pass_bytes(l), (400u + 35) * (10 + 9));

    // Two readings: the first carries the infrared margins.
    l = layout_of(caps, rgb(4000, 50, 10, true, 2), 4000, t);
    // With two readings, the first record adds the infrared margins (400 + 102 + 203) and the
    // later one the colour margins (300 + 12 + 23), over 10 + 4 + 5 = 19 lines.
    EXPECT_EQ(pass_bytes(l), ((400u + 305) + (300 + 35)) * 19);

    // Without INFRARED_FIRST, the infrared margins take the colour values.
    t.position = Position::COLOR_FIRST | Position::FRAME_LAST;
    l = layout_of(caps, rgb(4000, 50, 10, true, 1), 4000, t);
    EXPECT_EQ(l.infrared_lead, 12u);
    EXPECT_EQ(l.infrared_trail, 23u);

    // Whole-line READs: B, then B with the per-colour edges, then lines.
    caps.mechanics.first_flags = 0x04;
    // With first_flags 0x04, the first record is B alone when there are no margins. With only
    // per-colour edges it is B plus 2 + 3 = 105; with all-colour margins it is three channels of B
    // plus the colour lead and trail, 300 + 35. later_record repeats that once per reading.
    l = layout_of(caps, rgb(4000, 50, 10, false, 1));
    EXPECT_EQ(l.first_record, 100u);
    Truncation per_color_only = t;
    per_color_only.all_colors = {0, 0};
    l = layout_of(caps, rgb(4000, 50, 10, false, 1), 4000, per_color_only);
    EXPECT_EQ(l.first_record, 105u);
    l = layout_of(caps, rgb(4000, 50, 10, false, 1), 4000, t);
    EXPECT_EQ(l.first_record, 300u + 35);
    l = layout_of(caps, rgb(4000, 50, 10, false, 3), 4000, t);
    EXPECT_EQ(l.later_record, 3 * (300u + 35));

    // A window of no pixels still reads in units of at least one byte.
    l = layout_of(caps, rgb(4000, 0, 10, false, 1));
    // A window of zero pixels still gets 1-byte records.
    EXPECT_EQ(l.pixels, 0u);
    EXPECT_EQ(l.first_record, 1u);
}

}  // namespace
}  // namespace kestro
