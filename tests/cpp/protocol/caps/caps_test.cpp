#include "protocol/caps/caps.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestro {
namespace {

// A page 0xC1 with one-byte flag fields (B = 5, W = 17) of `size` bytes whose
// header declares `size` - 4 bytes; every other byte is zero.
std::vector<uint8_t> mechanics_bytes(std::size_t size) {
    std::vector<uint8_t> b(size, 0);
    b[0] = 0x06;
    b[1] = 0xC1;
    b[3] = static_cast<uint8_t>(size - 4);
    return b;
}

void put16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

TEST(MechanicsPage, FieldsAtTheirPositions) {
    // Flag fields of 3 and 2 bytes move everything after them: B = 7, W = 20.
    std::vector<uint8_t> b = mechanics_bytes(4 + 3 + 11 + 2 + 70);
    b[4] = 0xFF;  // first flags 0x7F (3 bytes), kept & 0x0F
    b[5] = 0x80;
    b[6] = 0x00;
    const std::size_t B = 7, W = 20;
    put16(b, B + 4, 0);  // no transfer limit of its own
    b[B + 9] = 0x00;     // no holder selector
    b[B + 10] = 49;      // adapter
    b[B + 11] = 0xFF;    // second flags: pitch rule 3, flags 0x5C (2 bytes)
    b[B + 12] = 0x01;
    b[W] = 0xFF;         // holder 255, masked bits 0x37
    const std::size_t x = W + 1, y = W + 23;
    put16(b, x + 0, 4000);   // optical
    put16(b, x + 2, 4000);   // max
    put16(b, x + 4, 100);    // min
    put32(b, x + 6, 80);     // last origin
    put32(b, x + 10, 10);    // first origin
    put32(b, x + 14, 7);     // reserved
    put32(b, x + 18, 3946);  // extent
    put16(b, y + 0, 2000);
    put32(b, y + 18, 5984);
    put32(b, W + 45, 2);  // spare range, second value
    put32(b, W + 49, 1);  // first value
    put16(b, W + 53, 1000);
    put16(b, W + 55, 250);
    b[W + 57] = 6;
    put16(b, W + 59, 10);
    put16(b, W + 61, 900);
    put16(b, W + 66, 4026);
    b[W + 68] = 8;
    b[W + 69] = 0;  // lines at once 0 means 3

    const auto m = parse_mechanics_page(VpdPage{b, 0xC1});
    ASSERT_TRUE(m.ok()) << debug_string(m.error());
    EXPECT_EQ(m->first_flags, 0x0F);
    EXPECT_EQ(m->max_transfer, std::nullopt);
    EXPECT_EQ(m->holder_selector, std::nullopt);
    EXPECT_EQ(m->adapter_code, std::optional<uint8_t>(49));
    EXPECT_EQ(m->pitch_rule, 3);
    EXPECT_EQ(m->flags, 0x5C);
    EXPECT_TRUE(m->publishes_frame_table());
    EXPECT_EQ(m->holder_code, std::optional<uint8_t>(255));
    EXPECT_EQ(m->holder_code_bits, 0x37);
    EXPECT_EQ(m->x, (AxisRange{4000, 100, 4000, 10, 80, 7, 3946}));
    EXPECT_EQ(m->y.optical_dpi, 2000);
    EXPECT_EQ(m->y.extent, 5984u);
    EXPECT_EQ(m->spare_range, std::make_optional(std::make_pair(1u, 2u)));
    EXPECT_EQ(m->thumbnail_max_dpi, 1000);
    EXPECT_EQ(m->thumbnail_min_dpi, 250);
    EXPECT_EQ(m->max_frames, 6);
    EXPECT_EQ(m->focus_min, 10);
    EXPECT_EQ(m->focus_max, 900);
    EXPECT_EQ(m->sensor_limit, 4026);
    EXPECT_EQ(m->line_gap, 8);
    EXPECT_EQ(m->lines_at_once, 3);
}

TEST(MechanicsPage, OptionalTail) {
    const struct {
        std::size_t size;
        uint8_t declared;  // byte 3
        uint8_t line_gap;
        uint8_t lines_at_once;
    } cases[] = {
        {85, 81, 0, 3},  // complete without the optional bytes
        {87, 83, 8, 2},  // both present
        {87, 81, 0, 3},  // received, but beyond the declared length
        {86, 83, 8, 3},  // only the line gap received
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = mechanics_bytes(c.size);
        b[3] = c.declared;
        if (c.size > 85) b[85] = 8;
        if (c.size > 86) b[86] = 2;
        const auto m = parse_mechanics_page(VpdPage{b, 0xC1});
        ASSERT_TRUE(m.ok()) << c.size;
        EXPECT_EQ(m->line_gap, c.line_gap) << c.size;
        EXPECT_EQ(m->lines_at_once, c.lines_at_once) << c.size;
        EXPECT_FALSE(m->spare_range.has_value());
        EXPECT_FALSE(m->holder_code.has_value());
    }
}

TEST(MechanicsPage, TruncatedNeeds) {
    // Bytes received -> need, for one-byte flag fields (B = 5, W = 17).
    const std::pair<std::size_t, std::size_t> cases[] = {
        // clang-format off
        {3, 4},   {4, 5},   {5, 7},   {8, 9},   {11, 13}, {13, 14}, {15, 16}, {16, 17}, {17, 18},
        {18, 20},  // X optical
        {21, 24},  // X min is checked before max
        {24, 32},  // X first origin before last
        {32, 36}, {36, 40}, {40, 42}, {62, 66}, {66, 70},
        {70, 74}, {72, 74},  // the smallest thumbnail resolution is checked first
        {74, 75}, {75, 76}, {76, 78}, {78, 80}, {80, 82}, {82, 83}, {83, 85}, {84, 85},
        // clang-format on
    };
    const std::vector<uint8_t> full = mechanics_bytes(85);
    for (const auto& [size, need] : cases) {
        const auto m = parse_mechanics_page(VpdPage{std::vector<uint8_t>(full.begin(), full.begin() + size), 0xC1});
        ASSERT_FALSE(m.ok()) << size;
        EXPECT_EQ(m.error(), DecodeError::truncated(0xC1, need, size)) << size << " " << debug_string(m.error());
    }
}

TEST(PublishedFrames, EntriesAndNeeds) {
    std::vector<uint8_t> b = {0x06, 0xC8, 0x00, 0x21, 0x02};
    b.resize(5 + 32, 0);
    put32(b, 5, 100);   // left
    put32(b, 9, 500);   // top
    put32(b, 13, 8600);  // width
    put32(b, 17, 8600);  // length
    put32(b, 21 + 4, 9700);  // the second entry's length stays 0
    const auto frames = parse_published_frames(VpdPage{b, 0xC8});
    ASSERT_TRUE(frames.ok());
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ((*frames)[0], (PublishedFrame{true, 8600, 100, 500, 8600}));
    EXPECT_EQ((*frames)[1], (PublishedFrame{false, 0, 0, 9700, 0}));

    const auto empty = parse_published_frames(VpdPage{{0x06, 0xC8, 0x00, 0x01, 0x00}, 0xC8});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    const std::pair<std::size_t, std::size_t> needs[] = {{4, 5},   {5, 9},   {8, 9},  {20, 21},
                                                         {24, 25}, {28, 29}, {36, 37}};
    for (const auto& [size, need] : needs) {
        const auto r = parse_published_frames(VpdPage{std::vector<uint8_t>(b.begin(), b.begin() + size), 0xC8});
        ASSERT_FALSE(r.ok()) << size;
        EXPECT_EQ(r.error(), DecodeError::truncated(0xC8, need, size)) << size;
    }
}

// A page 0xD1 with one-byte flag fields: P = 8, Q = 11, D skipped bytes,
// R = 15 + D, then `exposure` (the block from R, its length byte included),
// then a 3-byte tail.
std::vector<uint8_t> reading_bytes(uint8_t skipped, const std::vector<uint8_t>& exposure) {
    std::vector<uint8_t> b = {0x06, 0xD1, 0x00,   0x00,
                              0x7F,        // kinds
                              0x7F,        // modes, masked to 0x57
                              0x7F,        // interleavings, masked to 0x77
                              0x7F,        // colour windows, masked to 0x0F
                              0x21, 0x5F,  // rule nibbles 1, 2, 15, 5
                              0x7F,        // depths, masked to 0x3F
                              0x03, 0x09, skipped};
    b.insert(b.end(), skipped, 0xEE);
    b.push_back(0x02);  // analog controls
    b.insert(b.end(), exposure.begin(), exposure.end());
    b.insert(b.end(), {0xA1, 0xA2, 0xA3});
    b[3] = static_cast<uint8_t>(b.size() - 4);
    return b;
}

TEST(ReadingPage, Fields) {
    const auto d = parse_reading_page(VpdPage{reading_bytes(2, {9, 4, 0, 0, 3, 0xE8, 0, 0x3D, 0x09, 0}), 0xD1});
    ASSERT_TRUE(d.ok()) << debug_string(d.error());
    EXPECT_EQ(d->scan_kinds.bits(), 0x7F);
    EXPECT_EQ(d->scan_modes.bits(), 0x57);
    EXPECT_EQ(d->interleavings.bits(), 0x77);
    EXPECT_EQ(d->color_windows, 0x0F);
    EXPECT_EQ(d->nibble_rules[0].code, NibbleRule::Code::First);
    EXPECT_EQ(d->nibble_rules[1].code, NibbleRule::Code::Second);
    EXPECT_EQ(d->nibble_rules[2], (NibbleRule{NibbleRule::Code::Other, 15}));
    EXPECT_EQ(d->nibble_rules[3], (NibbleRule{NibbleRule::Code::Other, 5}));
    EXPECT_EQ(d->depths, 0x3F);
    EXPECT_EQ(d->max_setup_mode, 3);
    EXPECT_EQ(d->byte_after_setup, 9);
    EXPECT_EQ(d->skipped_count, 2);
    EXPECT_EQ(d->analog_control, AnalogControl::EXPOSURE_TIME);
    EXPECT_EQ(d->exposure_block_length, 9);
    EXPECT_EQ(d->exposure_min, 1000u);
    EXPECT_EQ(d->exposure_max, 4000000u);
    EXPECT_EQ(d->tail, (std::array<uint8_t, 3>{0xA1, 0xA2, 0xA3}));
}

TEST(ReadingPage, ExposureBlock) {
    // No block: range 0 to 0, tail right after the length byte.
    auto none = parse_reading_page(VpdPage{reading_bytes(0, {0}), 0xD1});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->exposure_min, 0u);
    EXPECT_EQ(none->exposure_max, 0u);
    EXPECT_EQ(none->tail[0], 0xA1);

    // The tail follows the block's length G, whatever the width: G 9, I 1.
    auto narrow = parse_reading_page(VpdPage{reading_bytes(0, {9, 1, 7, 200, 0, 0, 0, 0, 0, 0}), 0xD1});
    ASSERT_TRUE(narrow.ok());
    EXPECT_EQ(narrow->exposure_min, 7u);
    EXPECT_EQ(narrow->exposure_max, 200u);
    EXPECT_EQ(narrow->tail[0], 0xA1);

    // A width outside 1 to 4 (R = 15 with nothing skipped).
    for (uint8_t width : {0, 5}) {
        auto bad = parse_reading_page(VpdPage{reading_bytes(0, {9, width, 0, 0, 0, 0, 0, 0, 0, 0}), 0xD1});
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error(), DecodeError::bad_field(0xD1, 16, "parameter width", width));
    }
}

TEST(ReadingPage, TruncatedNeeds) {
    // Skipping 2: Q = 11, R = 17; block of 9 with 4-byte values; tail at 27.
    const std::vector<uint8_t> full = reading_bytes(2, {9, 4, 0, 0, 3, 0xE8, 0, 0x3D, 0x09, 0});
    ASSERT_EQ(full.size(), 30u);
    const std::pair<std::size_t, std::size_t> cases[] = {
        // clang-format off
        {4, 5},    // first flag field
        {8, 9},    // P
        {9, 10},   // P + 1
        {10, 11},  // depth field
        {12, 14},  // Q to Q + 2 together
        {14, 17},  // the skipped bytes run into the analog field at Q + 3 + D
        {17, 18},  // R
        {18, 19},  // width
        {20, 21},  // a missing exposure byte at x needs x + 1
        {26, 27},
        {27, 28}, {29, 30},  // tail
        // clang-format on
    };
    for (const auto& [size, need] : cases) {
        const auto r = parse_reading_page(VpdPage{std::vector<uint8_t>(full.begin(), full.begin() + size), 0xD1});
        ASSERT_FALSE(r.ok()) << size;
        EXPECT_EQ(r.error(), DecodeError::truncated(0xD1, need, size)) << size << " " << debug_string(r.error());
    }
}

// A page 0xE1 with a 2-byte cooperation field and a 1-byte data-type field
// (p = 7), operation words from p + 9, third field at p + 25, tail.
std::vector<uint8_t> features_bytes() {
    std::vector<uint8_t> b = {0x06, 0xE1, 0x00, 0x00, 0xFF, 0x7F, 0x55};
    b.resize(7 + 25, 0);
    b.insert(b.end(), {0x81, 0x01, 0xB1, 0xB2});  // third field (2 bytes), tail
    b[3] = static_cast<uint8_t>(b.size() - 4);
    return b;
}

TEST(FeaturesPage, OperationBitmap) {
    std::vector<uint8_t> b = features_bytes();
    const std::size_t p = 7;
    b[p + 9] = 0x01;  // word 0 low byte: 0x80
    b[p + 12] = 0x01;  // word 1 high byte: bit 8, 0x98
    b[p + 19] = 0x03;  // word 5 low byte: 0xD0, 0xD1
    const auto e = parse_features_page(VpdPage{b, 0xE1});
    ASSERT_TRUE(e.ok()) << debug_string(e.error());
    EXPECT_EQ(e->cooperation.bits(), 0x0F7F);
    EXPECT_EQ(e->data_types, 0x55u & 0x3F);
    EXPECT_EQ(e->operations[0], 0x0001);
    EXPECT_EQ(e->operations[1], 0x0100);
    EXPECT_EQ(e->third_flags, 0x81);
    EXPECT_EQ(e->tail, (std::array<uint8_t, 2>{0xB1, 0xB2}));
    EXPECT_EQ(fmt_offered_operations(*e), "[Initialize (80h), Other(152) (98h), Unload (D0h), Load (D1h)]");
}

TEST(FeaturesPage, OperationWordLowByteFirst) {
    std::vector<uint8_t> b = features_bytes();
    b[7 + 9] = 0x00;
    b[7 + 10] = 0x01;
    const auto e = parse_features_page(VpdPage{b, 0xE1});
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(list_supported_operations(*e), std::vector<std::string>{"Other(136) (88h)"});
    EXPECT_EQ(fmt_offered_operations(FeaturesPage{}), "[]");
}

TEST(FeaturesPage, TruncatedNeeds) {
    const std::vector<uint8_t> full = features_bytes();  // p = 7, third field 32..33, tail 34..35
    const std::pair<std::size_t, std::size_t> cases[] = {
        // clang-format off
        {4, 5}, {5, 6}, {6, 7},
        {7, 33}, {20, 33}, {32, 33},  // everything before the third field reports that field
        {33, 34},  // the third field runs off
        {34, 35}, {35, 36},
        // clang-format on
    };
    for (const auto& [size, need] : cases) {
        const auto r = parse_features_page(VpdPage{std::vector<uint8_t>(full.begin(), full.begin() + size), 0xE1});
        ASSERT_FALSE(r.ok()) << size;
        EXPECT_EQ(r.error(), DecodeError::truncated(0xE1, need, size)) << size << " " << debug_string(r.error());
    }
}

TEST(FeaturesPage, DataTypeOffers) {
    FeaturesPage e;
    e.data_types = (uint64_t{1} << 22) | (uint64_t{1} << 30) | (uint64_t{1} << 35);
    EXPECT_TRUE(e.offers_send(DataType::Boundary));
    EXPECT_FALSE(e.offers_read(DataType::Boundary));
    EXPECT_TRUE(e.offers_read(DataType::Perforation));
    EXPECT_TRUE(e.offers_read(DataType::CcdData));
    EXPECT_FALSE(e.offers_send(DataType::CcdData));  // no send bit at all
    EXPECT_FALSE(e.offers_read(DataType::Image));
}

TEST(CcdMeasurementPage, FieldsAndNeeds) {
    std::vector<uint8_t> b = {0x06, 0xE3, 0x00, 0x0B, 0x07, 0x00, 0x12, 0x34, 0x56, 0x04, 0x02, 0x04, 0x00, 0x10, 0x00};
    const auto m = parse_ccd_measurement_page(VpdPage{b, 0xE3});
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->byte_4, 0x07);
    EXPECT_EQ(m->word_6, 0x1234);
    EXPECT_EQ(m->byte_8, 0x56);
    EXPECT_EQ(m->channels, 4);
    EXPECT_EQ(m->points, (std::vector<uint16_t>{0x0400, 0x1000}));

    b[10] = 3;  // three points in 15 bytes
    const auto short_list = parse_ccd_measurement_page(VpdPage{b, 0xE3});
    ASSERT_FALSE(short_list.ok());
    EXPECT_EQ(short_list.error(), DecodeError::truncated(0xE3, 17, 15));

    const auto ten = parse_ccd_measurement_page(VpdPage{std::vector<uint8_t>(b.begin(), b.begin() + 10), 0xE3});
    ASSERT_FALSE(ten.ok());
    EXPECT_EQ(ten.error(), DecodeError::truncated(0xE3, 11, 10));

    b[10] = 0;
    EXPECT_TRUE(parse_ccd_measurement_page(VpdPage{b, 0xE3})->points.empty());
}

}  // namespace
}  // namespace kestro
