/*
 * Checks the frame page builders and parsers and two helpers over frame lists. build_frame_table
 * and build_boundary_type2 turn Rect and FramePosition lists into big-endian pages with a two-byte
 * length and a one-byte count; both refuse an empty list and any list longer than 255.
 * parse_boundary_type2 and parse_perforation_info read pages back and return nullopt when sizes,
 * counts or lengths disagree. frame_containing and replace_by_top look up and update frame lists
 * by position.
 */
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestro {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

// Each Rect goes out as top, left, bottom and right, four big-endian bytes each, after a four-byte
// header, so one frame makes 20 bytes and the length 0x0014 counts the whole page. Bottom and
// right go out one less than given, with 0 kept at 0: 5100 becomes 0x13EB (5099), and the edge
// case's two 1s both become 0.
TEST(FrameTable, Pages) {
    const Rect one[] = {{0x01020304, 20, 5100, 0}};
    const auto page = build_frame_table(one);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(*page, bytes({0x00, 0x14, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00,
                            0x00, 0x14, 0x00, 0x00, 0x13, 0xEB, 0x00, 0x00, 0x00, 0x00}));  // right 0 goes out as 0

    const Rect edge[] = {{0, 0, 1, 1}};
    const auto low = build_frame_table(edge);
    EXPECT_EQ(std::vector<uint8_t>(low->begin() + 12, low->end()), bytes({0, 0, 0, 0, 0, 0, 0, 0}));

    // 255 frames give 4 + 255 × 16 = 4084 bytes, or 0x0FF4, the most the one-byte count allows.
    const std::vector<Rect> many(255, Rect{1, 2, 3, 4});
    const auto full = build_frame_table(many);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->size(), 4084u);
    EXPECT_EQ((*full)[0], 0x0F);
    EXPECT_EQ((*full)[1], 0xF4);
    EXPECT_EQ((*full)[2], 255);

    // A FramePosition entry takes 8 bytes: top in four, perf_number in two, then perf_decimal and
    // pulse_number in one each. The length field here is 10, two less than the 12-byte page.
    const FramePosition p[] = {{0x0A0B0C0D, 0x1234, 5, 6}};
    const auto two = build_boundary_type2(p);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(*two, bytes({0x00, 0x0A, 0x01, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x12, 0x34, 0x05, 0x06}));
}

// An empty list fails under op "frame table" in both builders, while too many entries fail under
// each builder's own op.
TEST(FrameTable, CountErrors) {
    const auto none = build_frame_table({});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().op(), "frame table");
    EXPECT_EQ(none.error().reason(), "no frames were measured, so there is no table to send");
    const auto none2 = build_boundary_type2({});
    ASSERT_FALSE(none2.ok());
    EXPECT_EQ(none2.error().op(), "frame table");

    const auto rects = build_frame_table(std::vector<Rect>(256));
    ASSERT_FALSE(rects.ok());
    EXPECT_EQ(rects.error().op(), "boundary");
    EXPECT_EQ(rects.error().reason(), "256 frames cannot fit the one-byte count field");
    const auto positions = build_boundary_type2(std::vector<FramePosition>(300));
    ASSERT_FALSE(positions.ok());
    EXPECT_EQ(positions.error().op(), "boundary_type2");
    EXPECT_EQ(positions.error().reason(), "300 frames cannot fit the one-byte count field");
}

// The length in bytes 0-1 counts what follows it and must equal 2 plus 8 for each entry named by
// the count in byte 2. Byte 3 and anything past the declared length are not read.
TEST(Boundary2, Parse) {
    const std::vector<FramePosition> sent = {{100, 7, 50, 3}, {6100, 14, 0, 255}};
    auto page = build_boundary_type2(sent).value();
    page[3] = 0x77;        // not looked at when read
    page.push_back(0xEE);  // bytes past the page are ignored
    EXPECT_EQ(parse_boundary_type2(page), std::optional(sent));
    // A length of 2 with count 0 is a valid empty page, not nullopt.
    EXPECT_EQ(parse_boundary_type2(bytes({0x00, 0x02, 0x00, 0x00})), std::optional(std::vector<FramePosition>{}));

    const std::vector<uint8_t> malformed[] = {
        bytes({0x00, 0x02, 0x00}),                                     // shorter than its header
        bytes({0x00, 0x0C, 0x01, 0x00, 0, 0, 0, 1, 0, 2, 3, 4}),       // length counts the whole page
        bytes({0x00, 0x0A, 0x01, 0x00, 0, 0, 0, 1, 0, 2, 3}),          // one byte short
        bytes({0x00, 0x0A, 0x02, 0x00, 0, 0, 0, 1, 0, 2, 3, 4}),       // count disagrees with length
        {},
    };
    for (const auto& m : malformed) EXPECT_EQ(parse_boundary_type2(m), std::nullopt) << m.size();
}

// The length sits in bytes 0-2 and counts from byte 3, which must be 4, the size of each reading;
// a valid length is therefore 1 + 4n, and trailing bytes are ignored. A reading holds perf_number
// in two bytes, then a byte whose bit 7 is count_switching_flag and whose low seven bits are
// perf_decimal (0xFF gives true and 127), then pulse_number.
TEST(Perforation, Parse) {
    const auto two =
        parse_perforation_info(bytes({0x00, 0x00, 0x09, 0x04, 0x01, 0x02, 0xFF, 0x07, 0x00, 0x03, 0x05, 0x08, 0xEE}));
    ASSERT_TRUE(two.has_value());
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0], (PerforationInformation{0x0102, true, 127, 7}));
    EXPECT_EQ((*two)[1], (PerforationInformation{3, false, 5, 8}));
    EXPECT_EQ(parse_perforation_info(bytes({0x00, 0x00, 0x01, 0x04})),
              std::optional(std::vector<PerforationInformation>{}));

    const std::vector<uint8_t> malformed[] = {
        bytes({0x00, 0x00, 0x01, 0x05}),                    // byte 3 is not 4
        bytes({0x00, 0x00, 0x00, 0x04}),                    // length 0
        bytes({0x00, 0x00, 0x07, 0x04, 1, 2, 3, 4, 5, 6}),  // 4n + 3
        bytes({0x00, 0x00, 0x05, 0x04, 1, 2, 3}),           // one reading short
        bytes({0x00, 0x00, 0x01}),
        bytes({0xFF, 0xFF, 0xFF, 0x04, 1, 2, 3, 4}),         // a length far past the bytes
    };
    for (const auto& m : malformed) EXPECT_EQ(parse_perforation_info(m), std::nullopt) << m.size();
}

// Points are given x then y against Rect {top, left, bottom, right}. Top and left edges count as
// inside, bottom and right as outside, and the first rect in list order that holds the point wins.
TEST(Frames, Containing) {
    const Rect rects[] = {{100, 10, 200, 50}, {150, 0, 300, 100}};
    EXPECT_EQ(frame_containing(rects, 10, 100), std::optional(rects[0]));
    EXPECT_EQ(frame_containing(rects, 20, 160), std::optional(rects[0]));  // the earlier of two
    EXPECT_EQ(frame_containing(rects, 50, 120), std::nullopt);  // on the right edge
    EXPECT_EQ(frame_containing(rects, 20, 200), std::optional(rects[1]));  // past the first's bottom
    EXPECT_EQ(frame_containing(rects, 20, 300), std::nullopt);
    EXPECT_EQ(frame_containing({}, 0, 0), std::nullopt);
}

// The list keeps its length: the new position takes one entry's place, chosen by top as these
// cases show, and an empty list simply gains it. Only tops are compared, so the other fields of
// the replaced entry go unchecked.
TEST(Frames, ReplaceByTop) {
    const auto tops = [](const std::vector<FramePosition>& ps) {
        std::vector<uint32_t> out;
        for (const auto& p : ps) out.push_back(p.top);
        return out;
    };
    const std::pair<uint32_t, std::vector<uint32_t>> cases[] = {
        {300, {300, 500}},
        {50, {50, 500}},
        {900, {100, 900}},
        {500, {100, 500}},
    };
    for (const auto& [top, expected] : cases) {
        std::vector<FramePosition> ps = {{100, 1, 0, 0}, {500, 5, 0, 0}};
        replace_by_top(ps, FramePosition{top, 9, 9, 9});
        EXPECT_EQ(tops(ps), expected) << top;
    }
    std::vector<FramePosition> empty;
    replace_by_top(empty, FramePosition{42, 1, 2, 3});
    EXPECT_EQ(empty, (std::vector<FramePosition>{{42, 1, 2, 3}}));
}

// Fields print with their names in declaration order.
TEST(Frames, PrintedForms) {
    EXPECT_EQ(debug_string(Rect{1000, 20, 5100, 3900}), "Rect { top: 1000, left: 20, bottom: 5100, right: 3900 }");
    EXPECT_EQ(debug_string(FramePosition{1, 2, 3, 4}),
              "FramePosition { top: 1, perf_number: 2, perf_decimal: 3, pulse_number: 4 }");
    EXPECT_EQ(
        debug_string(PerforationInformation{1, true, 3, 4}),
        "PerforationInformation { perf_number: 1, count_switching_flag: true, perf_decimal: 3, pulse_number: 4 }");
}

}  // namespace
}  // namespace kestro
