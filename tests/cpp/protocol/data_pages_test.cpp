/*
 * Checks the decoders for data-page replies: the reply header, Cooperation records chosen by kind
 * byte and body length (geometry, truncation, CCD data or unknown), the Setup page with its
 * counted entries, and splitting bytes into big-endian words. Bodies come from a helper that fills
 * byte i with i, so each decoded field shows which bytes it was read from. Too-short input gives
 * nullopt for the header, setup and empty record, and an Unknown record that keeps every byte for
 * a known kind whose body is too short.
 */
#include "protocol/data_pages.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kestro {
namespace {

// A Cooperation body of `size` bytes whose kind is `kind` and whose byte i
// (from 1 on) is i.
std::vector<uint8_t> body(uint8_t kind, std::size_t size) {
    std::vector<uint8_t> b(size);
    // Fills 0, 1, 2, …; the uint8_t counter would wrap after 255, but no test here uses more than
    // 40 bytes.
    std::iota(b.begin(), b.end(), uint8_t{0});
    // An empty body stays empty, leaving no kind byte.
    if (!b.empty()) b[0] = kind;
    return b;
}

TEST(Header, ParseAndPrint) {
    const std::vector<uint8_t> reply = {0x8F, 0x08, 0x00, 0x01, 0x02, 0x03, 0xAA};
    const auto h = parse_header(reply);
    ASSERT_TRUE(h.has_value());
    // Byte 0 is the code (0x8F) and byte 1 the bit count; bytes 2-5 form a big-endian length,
    // 0x00010203 = 66051. The seventh byte is ignored.
    EXPECT_EQ(*h, (Header{0x8F, 8, 0x00010203}));
    EXPECT_EQ(debug_string(*h), "Header { code: 143, bits: 8, length: 66051 }");
    // Five bytes cannot hold the 32-bit length, so the result is nullopt.
    EXPECT_EQ(parse_header(std::span(reply).first(5)), std::nullopt);
}

TEST(Cooperation, RecordKindsAndLengths) {
    const struct {
        std::vector<uint8_t> body;
        const char* printed;
    } cases[] = {
        {body(1, 15),
         "Geometry(Thumbnail, Geometry { bytes_per_line: 1286, entire_lines: 1800, bits_per_color: 9, "
         "lines_per_image: 2571, readings_per_line: 12, registration_gap: 3342 })"},
        {body(2, 15),
         "Geometry(Averaging, Geometry { bytes_per_line: 1286, entire_lines: 1800, bits_per_color: 9, "
         "lines_per_image: 2571, readings_per_line: 12, registration_gap: 3342 })"},
        {body(4, 16),
         "Geometry(MultiLineRegistration, Geometry { bytes_per_line: 1286, entire_lines: 1800, bits_per_color: 9, "
         "lines_per_image: 2571, readings_per_line: 12, registration_gap: 3342 })"},
        {body(1, 14), "Unknown(1, [1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13])"},
        {body(7, 13), "CcdData([5, 6, 7, 8, 9, 10, 11, 12])"},
        {body(7, 12), "Unknown(7, [7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11])"},
        {std::vector<uint8_t>{3, 0, 0}, "Unknown(3, [3, 0, 0])"},
        {body(5, 1), "Unknown(5, [5])"},
        {body(6, 26), nullptr},
    };
    // Geometry fields read big-endian from bytes 5-14, e.g. bytes 5,6 give 0x0506 = 1286 and bytes
    // 13,14 give 0x0D0E = 3342. Fourteen bytes therefore fall back to Unknown. Kind 7 yields bytes
    // 5-12 as CCD data once the body reaches 13 bytes, and kind 6 stays Unknown at 26 bytes.
    for (const auto& c : cases) {
        const auto r = parse_cooperation_record(c.body);
        ASSERT_TRUE(r.has_value());
        if (c.printed) {
            EXPECT_EQ(debug_string(*r), c.printed);
        } else {
            EXPECT_TRUE(std::holds_alternative<CooperationRecord::Unknown>(r->value));
        }
    }
    // Kinds 3 and 5 are Unknown at any length, even 40 bytes.
    for (uint8_t kind : {3, 5}) {
        const auto r = parse_cooperation_record(body(kind, 40));
        EXPECT_TRUE(std::holds_alternative<CooperationRecord::Unknown>(r->value)) << int(kind);
    }
    EXPECT_EQ(parse_cooperation_record({}), std::nullopt);
    const auto geometry = parse_cooperation_record(body(4, 15));
    // The accessors return a pointer only for the matching record type, and nullptr otherwise.
    ASSERT_NE(geometry->geometry(), nullptr);
    EXPECT_EQ(geometry->geometry()->adjustment, Adjustment(Adjustment::Code::MultiLineRegistration));
    EXPECT_EQ(geometry->truncation(), nullptr);
}

TEST(Cooperation, Truncation) {
    // A 27-byte kind-6 body: the position flags sit in bytes 5-6, followed by ten big-endian
    // 16-bit edges.
    std::vector<uint8_t> b(27, 0);
    b[0] = 6;
    b[5] = 0x05;
    b[6] = 0xFE;  // only bits 0-1 count: FRAME_LAST
    const uint16_t edges[] = {1, 2, 3, 4, 5, 6, 7, 8, 0x0102, 0xFFFF};
    // Edges fill bytes 7 to 26 in pairs, taken in order as per_color, all_colors,
    // infrared_reading, lines and frame.
    for (std::size_t i = 0; i < 10; ++i) {
        b[7 + 2 * i] = static_cast<uint8_t>(edges[i] >> 8);
        b[8 + 2 * i] = static_cast<uint8_t>(edges[i]);
    }
    const auto r = parse_cooperation_record(b);
    ASSERT_TRUE(r.has_value());
    const Truncation* t = r->truncation();
    ASSERT_NE(t, nullptr);
    // 0x05FE keeps only the low two bits of byte 6, giving 0x0205.
    EXPECT_EQ(t->position.bits(), 0x205);
    EXPECT_EQ(t->per_color, (Edges{1, 2}));
    EXPECT_EQ(t->all_colors, (Edges{3, 4}));
    EXPECT_EQ(t->infrared_reading, (Edges{5, 6}));
    EXPECT_EQ(t->lines, (Edges{7, 8}));
    EXPECT_EQ(t->frame, (Edges{0x0102, 0xFFFF}));
    EXPECT_EQ(debug_string(*r),
              "Truncate(Truncation { position: Position(COLOR_FIRST | ALL_FIRST | FRAME_LAST), per_color: Edges { "
              "first: 1, last: 2 }, all_colors: Edges { first: 3, last: 4 }, infrared_reading: Edges { first: 5, "
              "last: 6 }, lines: Edges { first: 7, last: 8 }, frame: Edges { first: 258, last: 65535 } })");

    b[5] = 0;
    b[6] = 0;
    // A zero position prints in hex as Position(0x0).
    EXPECT_EQ(debug_string(parse_cooperation_record(b)->truncation()->position), "Position(0x0)");
}

TEST(Setup, Parse) {
    // Byte 2 is byte_2, bytes 3-4 are base_level, bytes 5-8 are word_5, bytes 9-12 are word_9 and
    // byte 13 is the entry count. Bytes 0-1 are not checked.
    std::vector<uint8_t> b = {0xAA, 0xBB, 0x07, 0x01, 0x02, 0, 0, 0, 3, 0, 0, 0, 4, 2};
    // Each 13-byte entry holds one byte, two big-endian 32-bit values and two 16-bit values,
    // giving SetupEntry{9, 1, 2, 0x1000, 0x2000}.
    const std::vector<uint8_t> entry1 = {9, 0, 0, 0, 1, 0, 0, 0, 2, 0x10, 0x00, 0x20, 0x00};
    const std::vector<uint8_t> entry2 = {8, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x02};

    std::vector<uint8_t> one = b;
    one.insert(one.end(), entry1.begin(), entry1.end());
    // The count asks for two entries but only one is present, so the whole page is rejected.
    EXPECT_EQ(parse_setup(one), std::nullopt);  // count 2, one whole entry

    std::vector<uint8_t> both = one;
    both.insert(both.end(), entry2.begin(), entry2.end());
    const auto page = parse_setup(both);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->byte_2, 7);
    EXPECT_EQ(page->base_level, 0x0102);
    EXPECT_EQ(page->word_5, 3u);
    EXPECT_EQ(page->word_9, 4u);
    ASSERT_EQ(page->entries.size(), 2u);
    EXPECT_EQ(page->entries[0], (SetupEntry{9, 1, 2, 0x1000, 0x2000}));
    EXPECT_EQ(page->entries[1].unit_max, 2);

    // A count of zero gives a valid page with no entries.
    b[13] = 0;
    const auto empty = parse_setup(b);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->entries.empty());
    // Without byte 13 the count is missing, so the result is nullopt.
    EXPECT_EQ(parse_setup(std::span(b).first(13)), std::nullopt);
}

TEST(Words, BigEndianChunks) {
    const std::vector<uint8_t> five = {0x01, 0x02, 0x03, 0x04, 0x05};
    // Trailing bytes that do not fill a whole word are dropped, so three bytes give no 32-bit
    // words.
    EXPECT_EQ(decode_be_u16(five), (std::vector<uint16_t>{0x0102, 0x0304}));
    EXPECT_EQ(decode_be_u32(five), (std::vector<uint32_t>{0x01020304}));
    EXPECT_TRUE(decode_be_u32(std::span(five).first(3)).empty());

    // Kinds 0 and 9 keep the raw bytes, and kind 1 gives 16-bit words.
    const auto k0 = decode_cooperation_body(0, five);
    EXPECT_EQ(k0.kind, DecodedBody::Kind::Bytes);
    EXPECT_EQ(k0.bytes, five);
    EXPECT_EQ(decode_cooperation_body(9, five).kind, DecodedBody::Kind::Bytes);
    EXPECT_EQ(decode_cooperation_body(1, five).u16, (std::vector<uint16_t>{0x0102, 0x0304}));
    const auto k2 = decode_cooperation_body(2, five);
    const auto k3 = decode_cooperation_body(3, five);
    EXPECT_EQ(k2.kind, DecodedBody::Kind::U32);
    EXPECT_EQ(k3.kind, DecodedBody::Kind::U32Alt);
    EXPECT_EQ(k2.u32, k3.u32);
    // Kinds 2 and 3 decode the same 32-bit words but carry different kind tags, so the bodies
    // compare unequal.
    EXPECT_NE(k2, k3);
}

}  // namespace
}  // namespace kestro
