#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cpp/session/linked_unit.h"
#include "finding/thumbnail.h"
#include "session/pass.h"
#include "session/session.h"
#include "support/log_capture.h"
#include "synthetic_strip.h"

namespace kestro {
namespace {

using testing::grid;
using testing::Thumbnail;

constexpr const char* TARGET = "kestro::scan::thumbnail";

// A unit whose Y axis runs from `first` to `last`, taking frames up to
// `extent`, with no CCD line blocks to round to.
UnitCapabilities unit(uint32_t first = 0, uint32_t last = 60000, uint32_t extent = 10000) {
    UnitCapabilities caps;
    caps.mechanics.x.optical_dpi = 4000;
    caps.mechanics.y.optical_dpi = 4000;
    caps.mechanics.x.first_origin = 20;
    caps.mechanics.x.extent = 3880;
    caps.mechanics.y.first_origin = first;
    caps.mechanics.y.last_origin = last;
    caps.mechanics.y.extent = extent;
    caps.mechanics.line_gap = 0;
    caps.mechanics.lines_at_once = 1;
    caps.mechanics.thumbnail_min_dpi = 44;  // a thumbnail line spans 4000 / 44 = 90 addresses
    return caps;
}

PassResult pass_of(const Thumbnail& thumb, uint32_t y_pitch = 1) {
    PassResult pass;
    pass.layout = thumb.layout(y_pitch);
    pass.pixels = thumb.rows;
    pass.lines = thumb.columns;
    pass.complete = true;
    return pass;
}

PerforationInformation reading_of(uint32_t quarters, uint8_t pulse = 0) {
    return PerforationInformation{static_cast<uint16_t>(quarters / 4), false, static_cast<uint8_t>(quarters % 4),
                                  pulse};
}

// `lead` readings of `base` quarter perforations, then `over` readings rising
// evenly from `from` to just short of `to`, then `tail` readings of `to`: the
// count first moves at line `lead` and settles at line `lead` + `over`. Every
// reading's pulse number is its line (mod 256).
std::vector<PerforationInformation> ramp(uint32_t base, uint32_t lead, uint32_t from, uint32_t to, uint32_t over,
                                         uint32_t tail) {
    std::vector<PerforationInformation> r;
    for (uint32_t i = 0; i < lead; ++i) r.push_back(reading_of(base));
    for (uint32_t i = 0; i < over; ++i) r.push_back(reading_of(from + i * (to - from) / over));
    for (uint32_t i = 0; i < tail; ++i) r.push_back(reading_of(to));
    for (std::size_t i = 0; i < r.size(); ++i) r[i].pulse_number = static_cast<uint8_t>(i);
    return r;
}

// The strip of the worked example: 400 quarters for lines 0 to 9, 404 at
// line 10, rising to 640 at line 500 and 640 from there on.
std::vector<PerforationInformation> example_readings(uint32_t count) {
    return ramp(400, 10, 404, 640, 490, count - 500);
}

std::vector<PerforationInformation> from_quarters(const std::vector<uint32_t>& qs) {
    std::vector<PerforationInformation> r;
    for (uint32_t q : qs) r.push_back(reading_of(q));
    return r;
}

TEST(ThumbnailMeasurement, TrimsToTheFilledColumns) {
    struct Case {
        const char* name;
        uint32_t rows;
        uint32_t columns;
        std::optional<uint32_t> cleared_from;  // zero every column from here on
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"last 40 columns never filled", 40, 200, 160, 160},
        {"every column filled", 40, 200, std::nullopt, 200},
        {"nothing filled", 40, 200, 0, 0},
        {"no rows", 0, 200, std::nullopt, 0},
        {"no columns", 40, 0, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        Thumbnail thumb(c.rows, c.columns, {});
        if (c.cleared_from) thumb.clear_from(*c.cleared_from);
        const auto view = trim_thumbnail_width(pass_of(thumb), thumb.planes());
        ASSERT_TRUE(view) << c.name;
        EXPECT_EQ(view->columns, c.expected) << c.name;
        EXPECT_EQ(view->lines, c.columns) << c.name;
    }
}

TEST(ThumbnailMeasurement, TrimLooksAtEveryColourPlaneButNotTheInfrared) {
    // Three colour planes and an infrared plane, all zero, 10 rows of 50.
    Planes planes;
    planes.color.assign(3, std::vector<uint16_t>(500, 0));
    planes.infrared.emplace(500, 0);
    ImageLayout layout = Thumbnail(10, 50, {}).layout();
    layout.channels = {9, 1, 2, 3};
    PassResult pass;
    pass.layout = layout;

    (*planes.infrared)[3 * 50 + 45] = 7;  // infrared only: not a filled column
    auto view = trim_thumbnail_width(pass, planes);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->columns, 0u);

    planes.color[2][9 * 50 + 17] = 1;  // last row of the third plane, column 17
    planes.color[0][0 * 50 + 3] = 9;
    view = trim_thumbnail_width(pass, planes);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->columns, 18u);
    EXPECT_EQ(view->color.size(), 3u);
}

TEST(ThumbnailMeasurement, ColumnScaleFromThePerforationCount) {
    struct Case {
        const char* name;
        std::vector<PerforationInformation> readings;
        uint16_t thumbnail_min_dpi;
        uint16_t optical_dpi;
        std::optional<ColumnScale> expected;
    };
    const std::vector<Case> cases = {
        {"no readings", {}, 44, 4000, std::nullopt},
        {"the count never moved", from_quarters({400, 400, 400, 400}), 44, 4000, std::nullopt},
        // j = 10, f = 500, dq = 236: num = 236 × 4000 × 47498 / 1016000 = 44132
        // over den = 490 lines. 4000 / 44 = 90: expect 44100, 4 × 32 ≤ 44100.
        {"worked example, 90 addresses a line", example_readings(600), 44, 4000, ColumnScale{44132, 490}},
        {"worked example, 1 address a line", example_readings(600), 4000, 4000, std::nullopt},
        // j = 2 (104), f = 4 (116): 3 perforations are too few to measure,
        // although 2244 addresses over 2 lines would pass 4000 / 3 = 1333.
        {"12 quarters", from_quarters({100, 100, 104, 110, 116, 116}), 3, 4000, std::nullopt},
        // 16 quarters: num = 16 × 4000 × 47498 / 1016000 = 2992, expect 2666.
        {"16 quarters", from_quarters({100, 100, 104, 110, 120, 120}), 3, 4000, ColumnScale{2992, 2}},
        {"the count fell", from_quarters({200, 200, 190, 180, 150, 150}), 3, 4000, std::nullopt},
        // The first move is into the final run: j = f = 1.
        {"one step", from_quarters({100, 120, 120}), 3, 4000, std::nullopt},
        // num = 2992 over den = 100 lines. Within a quarter means an expected
        // span from 2394 to 3989 addresses:
        // 4000 / 102 = 39 → 3900 kept; 4000 / 100 = 40 → 4000 refused;
        // 4000 / 160 = 25 → 2500 kept; 4000 / 167 = 23 → 2300 refused.
        {"span 3900 expected", ramp(100, 10, 101, 117, 100, 20), 102, 4000, ColumnScale{2992, 100}},
        {"span 4000 expected", ramp(100, 10, 101, 117, 100, 20), 100, 4000, std::nullopt},
        {"span 2500 expected", ramp(100, 10, 101, 117, 100, 20), 160, 4000, ColumnScale{2992, 100}},
        {"span 2300 expected", ramp(100, 10, 101, 117, 100, 20), 167, 4000, std::nullopt},
        // No nominal thumbnail resolution: one address a line expected.
        // At 100 dpi, 16 × 100 × 47498 / 1016000 = 74 addresses over 74 lines.
        {"no thumbnail resolution, 74 over 74", ramp(100, 10, 101, 117, 74, 5), 0, 100, ColumnScale{74, 74}},
        {"no thumbnail resolution, 2992 over 100", ramp(100, 10, 101, 117, 100, 5), 0, 4000, std::nullopt},
    };
    for (const Case& c : cases) {
        UnitCapabilities caps = unit();
        caps.mechanics.thumbnail_min_dpi = c.thumbnail_min_dpi;
        caps.mechanics.x.optical_dpi = c.optical_dpi;
        caps.mechanics.y.optical_dpi = c.optical_dpi / 2;  // the larger of the two counts
        EXPECT_EQ(measure_column_scale(caps, c.readings), c.expected) << c.name;
    }
}

TEST(ThumbnailMeasurement, FrameStartsCentreEachFrameWithinTheAxis) {
    // Y axis 1000 to 20000, frames of 4000, 10 addresses a column: a frame
    // starts L / 2 = 2000 before its centre's address.
    const UnitCapabilities caps = unit(1000, 20000);
    struct Case {
        const char* name;
        ColumnRange run;
        ColumnScale scale;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"centre 700", {500, 900}, {10, 1}, 1000 + 7000 - 2000},
        {"centre 701 of an odd run", {500, 903}, {10, 1}, 1000 + 7010 - 2000},
        {"centre less than L / 2 in", {0, 100}, {10, 1}, 1000},  // 1500 < 2000: 0, then the first address
        {"centre less than L / 2 past the first address", {0, 300}, {10, 1}, 1000},  // 2500 - 2000 = 500
        {"past the last start", {1900, 2000}, {10, 1}, 16000},                       // 20500 - 2000, at most 20000 - 4000
        {"a reversed run counts from its first column", {700, 600}, {10, 1}, 6000},
        {"a scale of 7 / 3", {3000, 3010}, {7, 3}, 1000 + 21035 / 3 - 2000},
        {"a scale of 0 / 0 counts as over 1", {500, 900}, {0, 0}, 1000},
        // clang-format on
    };
    for (const Case& c : cases) {
        const std::vector<ColumnRange> runs = {c.run};
        EXPECT_EQ(frame_starts_from_runs(runs, caps, c.scale, 4000), std::vector<uint32_t>{c.expected}) << c.name;
    }

    // Several frames keep their order; a frame longer than the axis reaches
    // gives no starts at all.
    const std::vector<ColumnRange> runs = {{500, 900}, {0, 100}};
    EXPECT_EQ(frame_starts_from_runs(runs, caps, {10, 1}, 4000), (std::vector<uint32_t>{6000, 1000}));
    EXPECT_TRUE(frame_starts_from_runs(runs, unit(1000, 3999), {10, 1}, 4000).empty());
    EXPECT_EQ(frame_starts_from_runs(runs, unit(1000, 4000), {10, 1}, 4000), (std::vector<uint32_t>{0, 0}));
}

TEST(ThumbnailMeasurement, RectsFromStarts) {
    const std::vector<uint32_t> starts = {125, 1125};
    EXPECT_EQ(rects_from_starts(starts, 20, 950, 3880),
              (std::vector<Rect>{{125, 20, 1075, 3900}, {1125, 20, 2075, 3900}}));
}

TEST(ThumbnailMeasurement, FramePositionsCarryTheReadingOverTheirTop) {
    // Y axis from 1000; 10 addresses a line: the top t lies over line
    // (t - 1000 + 5) / 10.
    const UnitCapabilities caps = unit(1000, 60000);
    std::vector<PerforationInformation> readings(60);
    for (std::size_t i = 0; i < readings.size(); ++i) {
        readings[i] = PerforationInformation{static_cast<uint16_t>(100 + i), i % 2 == 0, static_cast<uint8_t>(i % 4),
                                             static_cast<uint8_t>(100 + i)};
    }
    struct Case {
        uint32_t top;
        std::optional<FramePosition> expected;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {1004, FramePosition{1004, 100, 0, 100}},  // line 0.4: 0
        {1005, FramePosition{1005, 101, 1, 101}},  // line 0.5: 1
        {1333, FramePosition{1333, 133, 1, 133}},  // line 33.3
        {500, FramePosition{500, 100, 0, 100}},    // before the first address: line 0
        {1594, FramePosition{1594, 159, 3, 159}},  // line 59, the last reading
        {1595, std::nullopt},                      // line 60: past the last reading
        // clang-format on
    };
    for (const Case& c : cases) EXPECT_EQ(frame_position_at({10, 1}, caps, readings, c.top), c.expected) << c.top;

    // The scale of the worked example, from address 0: the top 44132 lies
    // over line (490 × 44132 + 22066) / 44132 = 490, whose count is
    // 404 + 480 × 236 / 490 = 635 quarters (158 and 3) and pulse 490 mod 256.
    EXPECT_EQ(frame_position_at({44132, 490}, unit(0), example_readings(600), 44132),
              (FramePosition{44132, 158, 3, 234}));

    // A frame past the last reading is dropped with a warning; the others stay.
    log::Capture capture(log::Level::Debug);
    const std::vector<uint32_t> tops = {1005, 1700, 1333};
    EXPECT_EQ(frame_positions_from_columns(tops, {10, 1}, caps, readings),
              (std::vector<FramePosition>{{1005, 101, 1, 101}, {1333, 133, 1, 133}}));
    const auto over = capture.with_message("the pass over a frame");
    ASSERT_EQ(over.size(), 3u);
    EXPECT_EQ(over[0].target, TARGET);
    EXPECT_EQ(over[0].field("col"), "1");
    EXPECT_EQ(over[0].field("top"), "1005");
    EXPECT_EQ(over[0].field("perf"),
              "Some(PerforationInformation { perf_number: 101, count_switching_flag: false, perf_decimal: 1, "
              "pulse_number: 101 })");
    EXPECT_EQ(over[1].field("perf"), "None");
    const auto dropped = capture.with_message("no perforation reading for this frame, dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, log::Level::Warn);
    EXPECT_EQ(dropped[0].field("col"), "70");
    EXPECT_EQ(dropped[0].field("top"), "1700");
}

// Three 95-column pictures at the pitch of 100 columns from column 13 (fitted
// as 13..108, 113..208, 213..308), on a pass of 440 lines whose last 40 were
// never filled.
Thumbnail three_frames() {
    Thumbnail thumb(40, 440, grid(13, 95, 100, 3));
    thumb.clear_from(400);
    return thumb;
}

TEST(ThumbnailMeasurement, PlainMeasurementPlacesRectsAtTheLinePitch) {
    // A line every 10 addresses; frames of 950 addresses, 95 columns. The
    // fitted frames' centres, columns 60, 160 and 260, lie at 600, 1600 and
    // 2600, so the frames start 475 before.
    struct Case {
        const char* name;
        UnitCapabilities caps;
        std::vector<Rect> expected;
    };
    UnitCapabilities published = unit(0, 40000, 5000);
    published.published_frames = std::vector<PublishedFrame>{{true, 5000, 100, 0, 3000}, {true, 5000, 7, 0, 9}};
    UnitCapabilities empty_list = unit(0, 40000, 5000);
    empty_list.published_frames = std::vector<PublishedFrame>{};
    // Line blocks of 8 × 3: the frame length rounds up to 960 (96 columns).
    UnitCapabilities blocks = unit(0, 40000, 5000);
    blocks.mechanics.line_gap = 8;
    blocks.mechanics.lines_at_once = 3;
    const std::vector<Case> cases = {
        // clang-format off
        {"the X range of the axis", unit(0, 40000, 5000),
         {{125, 20, 1075, 3900}, {1125, 20, 2075, 3900}, {2125, 20, 3075, 3900}}},
        {"the X range of the first published frame", published,
         {{125, 100, 1075, 3100}, {1125, 100, 2075, 3100}, {2125, 100, 3075, 3100}}},
        {"an empty published list", empty_list,
         {{125, 20, 1075, 3900}, {1125, 20, 2075, 3900}, {2125, 20, 3075, 3900}}},
        {"the frame length fitted to the axis", blocks,
         {{120, 20, 1080, 3900}, {1120, 20, 2080, 3900}, {2120, 20, 3080, 3900}}},
        // clang-format on
    };
    const Thumbnail thumb = three_frames();
    for (const Case& c : cases) {
        const auto measured = measure_strip_plain(c.caps, pass_of(thumb, 10), thumb.planes(), 950);
        ASSERT_TRUE(measured) << c.name;
        EXPECT_EQ(measured->frames, c.expected) << c.name;
        EXPECT_EQ(measured->scale, (ColumnScale{10, 1})) << c.name;
        EXPECT_EQ(measured->frame_length, std::nullopt) << c.name;
        ASSERT_TRUE(measured->contrast) << c.name;
        EXPECT_NEAR(*measured->contrast, 1.0f, 1e-4f) << c.name;
    }
}

TEST(ThumbnailMeasurement, PlainMeasurementLogs) {
    const Thumbnail thumb = three_frames();
    log::Capture capture(log::Level::Debug);
    ASSERT_TRUE(measure_strip_plain(unit(0, 40000, 5000), pass_of(thumb, 10), thumb.planes(), 950));
    const auto measured = capture.with_message("measured the loaded strip");
    ASSERT_EQ(measured.size(), 1u);
    EXPECT_EQ(measured[0].target, TARGET);
    EXPECT_EQ(measured[0].level, log::Level::Info);
    EXPECT_EQ(measured[0].field("frames"), "3");
    EXPECT_EQ(measured[0].field("pitch"), "1000");  // 100 columns of 10 addresses
    EXPECT_TRUE(measured[0].has_field("contrast"));
    const auto rects = capture.with_message("frame rect");
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(rects[0].level, log::Level::Debug);
    EXPECT_EQ(rects[2].field("frame"), "3");
    EXPECT_EQ(rects[2].field("rect"), "Rect { top: 2125, left: 20, bottom: 3075, right: 3900 }");
    // The fit saw the 400 filled columns only.
    EXPECT_EQ(capture.with_message("the picture in the pass")[0].field("cols"), "400");
}

TEST(ThumbnailMeasurement, PlainMeasurementWithNothingToFrame) {
    const Thumbnail bare(40, 400, {});
    log::Capture capture(log::Level::Info);
    const auto measured = measure_strip_plain(unit(0, 40000, 5000), pass_of(bare, 10), bare.planes(), 950);
    ASSERT_TRUE(measured);
    EXPECT_TRUE(measured->frames.empty());
    EXPECT_EQ(measured->scale, (ColumnScale{10, 1}));
    EXPECT_EQ(measured->contrast, std::nullopt);
    EXPECT_EQ(capture.count("nothing on the strip to frame"), 1u);

    // A pass whose line pitch reads 0 still spans one address a line.
    EXPECT_EQ(measure_strip_plain(unit(0, 40000, 5000), pass_of(bare, 0), bare.planes(), 950)->scale,
              (ColumnScale{1, 1}));
}

TEST(ThumbnailMeasurement, MeasurementsRefuseAFrameOfLengthZeroAndMismatchedPlanes) {
    const Thumbnail thumb = three_frames();
    const std::vector<PerforationInformation> readings = example_readings(600);
    struct Case {
        const char* name;
        UnitCapabilities caps;
        uint32_t frame_length;
        bool extra_plane;
        std::string op;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no frame length", unit(), 0, false, "frame table", "a frame of length 0 is not a frame"},
        {"an axis that takes no frame", unit(0, 60000, 0), 950, false, "frame table",
         "a frame of length 0 is not a frame"},
        {"planes of another pass", unit(), 950, true, "decode", "2 color planes is not the 1 this layout describes"},
    };
    for (const Case& c : cases) {
        Planes planes = thumb.planes();
        if (c.extra_plane) planes.color.push_back(planes.color[0]);
        const auto plain = measure_strip_plain(c.caps, pass_of(thumb, 10), planes, c.frame_length);
        ASSERT_FALSE(plain) << c.name;
        EXPECT_EQ(plain.error().kind(), ScannerError::Kind::Unsupported) << c.name;
        EXPECT_EQ(plain.error().op(), c.op) << c.name;
        EXPECT_EQ(plain.error().reason(), c.reason) << c.name;
        const auto perforated = measure_strip_perforated(c.caps, pass_of(thumb), planes, readings, c.frame_length);
        ASSERT_FALSE(perforated) << c.name;
        EXPECT_EQ(perforated.error().op(), c.op) << c.name;
        EXPECT_EQ(perforated.error().reason(), c.reason) << c.name;
    }
}

// Five 95-column pictures at the pitch of 100 columns from column 13, on a
// pass of 640 lines whose last 40 were never filled.
Thumbnail five_frames() {
    Thumbnail thumb(40, 640, grid(13, 95, 100, 5));
    thumb.clear_from(600);
    return thumb;
}

TEST(ThumbnailMeasurement, PerforatedMeasurementPositionsFramesByTheMeasuredScale) {
    // The worked example's readings, one per line of the pass: 490 lines span
    // 44132 addresses. Frames of 9007 addresses are (9007 × 490 + 22066) /
    // 44132 = 100 columns. The fitted frames' centres, columns 60 to 460, lie
    // at 60 × 44132 / 490 = 5403 ... and the frames start 4503 before, over
    // the lines 10, 110, 210, 310 and 410.
    const Thumbnail thumb = five_frames();
    log::Capture capture(log::Level::Debug);
    const auto measured =
        measure_strip_perforated(unit(0, 60000, 10000), pass_of(thumb), thumb.planes(), example_readings(640), 9007);
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->frames, (std::vector<FramePosition>{{900, 101, 0, 10},
                                                            {9907, 113, 0, 110},
                                                            {18913, 125, 0, 210},
                                                            {27920, 137, 0, 310 % 256},
                                                            {36927, 149, 0, 410 % 256}}));
    EXPECT_EQ(measured->scale, (ColumnScale{44132, 490}));
    EXPECT_EQ(measured->frame_length, 9007u);
    ASSERT_TRUE(measured->contrast);
    EXPECT_NEAR(*measured->contrast, 1.0f, 1e-4f);

    const auto scale = capture.with_message("measured the thumbnail line against the perforation table");
    ASSERT_EQ(scale.size(), 1u);
    EXPECT_EQ(scale[0].field("per_thousand_lines"), "90065");  // 44132000 / 490
    const auto short_table =
        capture.with_message("the perforation table does not run the length of the thumbnail pass");
    ASSERT_EQ(short_table.size(), 1u);
    EXPECT_EQ(short_table[0].field("perfs"), "640");
    EXPECT_EQ(short_table[0].field("columns"), "600");
    const auto strip = capture.with_message("measured the loaded strip");
    ASSERT_EQ(strip.size(), 1u);
    EXPECT_EQ(strip[0].level, log::Level::Info);
    EXPECT_EQ(strip[0].field("frames"), "5");
    EXPECT_EQ(strip[0].field("pitch"), "9006");  // 100 × 44132 / 490
    const auto positions = capture.with_message("frame position");
    ASSERT_EQ(positions.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"frame", "2"}, {"frame", "FramePosition { top: 9907, perf_number: 113, perf_decimal: 0, pulse_number: 110 }"}};
    EXPECT_EQ(positions[1].fields, fields);
    EXPECT_EQ(capture.count("no perforation reading for this frame, dropped"), 0u);

    // A table as long as the trimmed pass raises no note.
    capture.clear();
    ASSERT_TRUE(
        measure_strip_perforated(unit(0, 60000, 10000), pass_of(thumb), thumb.planes(), example_readings(600), 9007));
    EXPECT_EQ(capture.count("the perforation table does not run the length of the thumbnail pass"), 0u);
}

TEST(ThumbnailMeasurement, PerforatedMeasurementFallsBackToTheNominalScale) {
    const Thumbnail thumb = five_frames();
    struct Case {
        const char* name;
        uint16_t x_dpi;
        uint16_t y_dpi;
        uint16_t thumbnail_min_dpi;
        std::vector<PerforationInformation> readings;
        ColumnScale scale;
        bool fitted;
        std::vector<FramePosition> frames;
    };
    // At 90 addresses a line frames of 9007 addresses are (9007 + 45) / 90 =
    // 100 columns; the frames start 4503 before 60 × 90 = 5400, 14400, ...
    // and lie over the lines 9, 109, 209, ... (top × 1 + 45) / 90.
    std::vector<uint32_t> stopped_at_250;
    for (uint32_t line = 0; line < 600; ++line) stopped_at_250.push_back(40 + std::min<uint32_t>(line, 250) / 25);
    const std::vector<Case> cases = {
        // clang-format off
        {"no readings: every frame dropped", 4000, 2000, 44, {}, {90, 1}, true, {}},
        {"the larger resolution counts", 2000, 4000, 44, {}, {90, 1}, true, {}},
        // The count never moved: the first frame takes it, the others lie
        // where counting had stopped and have no count of their own.
        {"a count that never moved", 4000, 4000, 44, from_quarters(std::vector<uint32_t>(600, 40)), {90, 1}, true,
         {{897, 10, 0, 0}}},
        // The count moves by 10 quarters to line 250 (too little to measure
        // a scale by) and stops there, where the strip ran out: the frames
        // over lines 10, 110, 210 and 310 each have their own count, the one
        // over line 410 only the count line 310 had, and is not sent.
        {"a count that stopped", 4000, 4000, 44, from_quarters(stopped_at_250), {90, 1}, true,
         {{897, 10, 0, 0}, {9897, 11, 0, 0}, {18897, 12, 0, 0}, {27897, 12, 2, 0}}},
        // Without a nominal thumbnail resolution a line is one address: a
        // frame would be 9007 columns, longer than the strip, and nothing fits.
        {"no thumbnail resolution", 4000, 4000, 0, {}, {1, 1}, false, {}},
        // clang-format on
    };
    for (const Case& c : cases) {
        UnitCapabilities caps = unit(0, 60000, 10000);
        caps.mechanics.x.optical_dpi = c.x_dpi;
        caps.mechanics.y.optical_dpi = c.y_dpi;
        caps.mechanics.thumbnail_min_dpi = c.thumbnail_min_dpi;
        log::Capture capture(log::Level::Debug);
        const auto measured = measure_strip_perforated(caps, pass_of(thumb), thumb.planes(), c.readings, 9007);
        ASSERT_TRUE(measured) << c.name;
        EXPECT_EQ(measured->scale, c.scale) << c.name;
        EXPECT_EQ(measured->frame_length, 9007u) << c.name;
        EXPECT_EQ(measured->frames, c.frames) << c.name;
        EXPECT_EQ(measured->contrast.has_value(), c.fitted) << c.name;
        EXPECT_EQ(capture.count("no perforation table to measure the thumbnail line against"), 1u) << c.name;
        EXPECT_EQ(capture.count("nothing on the strip to frame"), c.fitted ? 0u : 1u) << c.name;
        EXPECT_EQ(capture.count("no perforation reading for this frame, dropped") +
                      capture.count("the perforation count stopped before this frame, dropped"),
                  c.fitted ? 5 - c.frames.size() : 0u)
            << c.name;
    }
}

// The whole measurement on an emulated film feeder: a thumbnail pass over a
// strip of six 135 frames eight perforations (5984 addresses) apart, the
// unit's perforation readings taken along it, and the measured positions.
TEST(ThumbnailMeasurement, PerforatedMeasurementOfAnEmulatedStrip) {
    for (emulator::Model model : {emulator::Model::LS50, emulator::Model::LS5000}) {
        SCOPED_TRACE(emulator::model_name(model));
        testing::LinkedUnit linked(model);
        auto opened = Session::open(linked.open());
        ASSERT_TRUE(opened.ok()) << display_string(opened.error());
        Session& session = *opened;
        Planes planes;
        const auto pass = thumbnail_pass(session, planes, {});
        ASSERT_TRUE(pass.ok()) << display_string(pass.error());
        const auto readings = session.read_perforation_info();
        ASSERT_TRUE(readings.ok()) << display_string(readings.error());
        const UnitCapabilities& caps = session.caps();
        const uint32_t length = (caps.mechanics.y.optical_dpi * 5959u + 2000u) / 4000u;  // 135 film

        log::Capture capture(log::Level::Debug);
        const auto measured = measure_strip_perforated(caps, *pass, planes, *readings, length);
        ASSERT_TRUE(measured.ok()) << display_string(measured.error());
        EXPECT_EQ(capture.count("measured the thumbnail line against the perforation table"), 1u);
        ASSERT_TRUE(measured->contrast);
        ASSERT_TRUE(measured->frame_length);

        // Every frame found, in order; a frame scan from each measured top
        // over the kept length takes in the whole picture but for 1 % of the
        // pitch (60 addresses: the fit on grainy film places a frame so);
        // and each position carries the count the unit reads at its top (to
        // the quarter: the reading is the one of the thumbnail line nearest
        // the top).
        const emulator::FilmStrip film = linked.unit().film();
        const std::vector<emulator::FrameTruth>& truth = film.frames();
        ASSERT_EQ(measured->frames.size(), truth.size());
        for (std::size_t i = 0; i < truth.size(); ++i) {
            const FramePosition& got = measured->frames[i];
            EXPECT_LE(got.top, truth[i].top + 60) << i;
            EXPECT_GE(uint64_t{got.top} + *measured->frame_length + 60, truth[i].bottom) << i;
            const emulator::PerforationCount count = film.count_at(got.top);
            const int64_t want = int64_t{count.number} * 4 + count.quarter;
            const int64_t read = int64_t{got.perf_number} * 4 + got.perf_decimal;
            EXPECT_LE(std::abs(read - want), 1) << i;
        }
    }
}

}  // namespace
}  // namespace kestro
