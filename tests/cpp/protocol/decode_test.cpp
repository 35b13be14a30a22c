#include "protocol/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "fuzz/decoder/reference_decode.h"

namespace kestro {
namespace {

using reference::kLine;
using reference::kMulti;
using reference::layout;
constexpr uint8_t kPlaneOrder = 0x04;  // PLANE

Decoder decoder_for(const ImageLayout& l) {
    auto d = new_decoder(l);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : display_string(d.error()));
    return std::move(d).value();
}

// Decodes a whole stream in one chunk into freshly reset planes.
Planes decode_all(const ImageLayout& l, const std::vector<uint8_t>& stream,
                  std::shared_ptr<const CcdCorrection> correction = nullptr) {
    Decoder d = decoder_for(l);
    d.attach_ccd_correction(std::move(correction));
    Planes planes;
    reset_planes(planes, d);
    auto r = d.push_block(stream, planes);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : display_string(r.error()));
    return planes;
}

void expect_unsupported(const ScannerError& e, const std::string& reason) {
    EXPECT_EQ(e.kind(), ScannerError::Kind::Unsupported);
    EXPECT_EQ(e.op(), "decode");
    EXPECT_EQ(e.reason(), reason);
}

// ---- where samples land -------------------------------------------------------

TEST(Decoder, StoresPlanesTransposedAndMirrored) {
    // Red and green, 8-bit, 3 pixels, 2 lines: line 0 is R(1 2 3) G(4 5 6),
    // line 1 is R(7 8 9) G(10 11 12).
    const Planes planes = decode_all(layout({1, 2}, 3, 2), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    ASSERT_EQ(planes.color.size(), 2u);
    EXPECT_FALSE(planes.infrared.has_value());
    // 3 rows of 2 columns; the first pixel is in the last row, line y in column y.
    EXPECT_EQ(planes.color[0], (std::vector<uint16_t>{3, 9, 2, 8, 1, 7}));
    EXPECT_EQ(planes.color[1], (std::vector<uint16_t>{6, 12, 5, 11, 4, 10}));
}

TEST(Decoder, ReadsSixteenBitSamplesBigEndian) {
    const Planes planes = decode_all(layout({1}, 2, 1, 2), {0x12, 0x34, 0xAB, 0xCD});
    EXPECT_EQ(planes.color[0], (std::vector<uint16_t>{0xABCD, 0x1234}));
}

TEST(Decoder, SlotsOrderColoursThenInfraredThenLaterReadings) {
    struct Case {
        std::vector<uint8_t> channels;
        uint8_t readings;
        std::vector<ChannelSlot> slots;
    };
    const std::vector<Case> cases = {
        // clang-format off
        // first, extra_start, extra_stride, readings, plane, is_color
        {{1, 2, 3}, 2, {{0, 3, 3, 2, 0, true}, {1, 4, 3, 2, 1, true}, {2, 5, 3, 2, 2, true}}},
        {{1, 2, 3, 9}, 2, {{0, 4, 3, 2, 0, true}, {1, 5, 3, 2, 1, true}, {2, 6, 3, 2, 2, true}, {3, 0, 0, 1, 0, false}}},
        {{9, 1, 2, 3}, 2, {{3, 0, 0, 1, 0, false}, {0, 4, 3, 2, 0, true}, {1, 5, 3, 2, 1, true}, {2, 6, 3, 2, 2, true}}},
        {{2, 9}, 0, {{0, 2, 1, 1, 0, true}, {1, 0, 0, 1, 0, false}}},
        // clang-format on
    };
    for (const Case& c : cases) EXPECT_EQ(channel_slots(c.channels, c.readings), c.slots);

    // The stream of one line with infrared first in the window list and two
    // readings: R1 G1 B1 I R2 G2 B2, whatever the infrared window's place.
    const Planes planes = decode_all(layout({9, 1, 2, 3}, 1, 1, 1, 2), {10, 20, 30, 99, 12, 22, 32});
    EXPECT_EQ(planes.color[0], std::vector<uint16_t>{11});
    EXPECT_EQ(planes.color[1], std::vector<uint16_t>{21});
    EXPECT_EQ(planes.color[2], std::vector<uint16_t>{31});
    EXPECT_EQ(*planes.infrared, std::vector<uint16_t>{99});
}

TEST(Decoder, AveragesReadingsWithRounding) {
    struct Case {
        uint8_t sample_bytes;
        std::vector<uint16_t> readings;
        uint16_t stored;
    };
    const std::vector<Case> cases = {
        {1, {100}, 100},
        {1, {100, 101}, 101},
        {1, {100, 102}, 101},
        {1, {1, 1, 2}, 1},
        {1, {1, 2, 2}, 2},
        {2, {65535, 65534}, 65535},
        {2, {0, 0, 0, 1, 1}, 0},
        {2, {0, 0, 1, 1, 1}, 1},
        {2, std::vector<uint16_t>(16, 65535), 65535},
        {2, std::vector<uint16_t>(255, 65535), 65535},
    };
    for (const Case& c : cases) {
        const auto r = static_cast<uint8_t>(c.readings.size());
        std::vector<uint8_t> stream;
        for (uint16_t v : c.readings) {
            if (c.sample_bytes == 2) stream.push_back(static_cast<uint8_t>(v >> 8));
            stream.push_back(static_cast<uint8_t>(v));
        }
        const Planes planes = decode_all(layout({1}, 1, 1, c.sample_bytes, r), stream);
        EXPECT_EQ(planes.color[0][0], c.stored) << "readings " << c.readings.size() << " first " << c.readings[0];
    }
}

TEST(Decoder, SeparatesMultiLineBlocksByGroupAndCcdRow) {
    // L = 4 CCD rows, gap G = 3: a block is 12 lines. One window, 2 pixels,
    // 8-bit, two blocks. Each sample encodes its block, group, pixel and row.
    const uint32_t L = 4, G = 3, pixels = 2;
    const ImageLayout l = layout({1}, pixels, 24, 1, 1, kMulti, L, G);
    std::vector<uint8_t> stream;
    for (uint32_t k = 0; k < 2; ++k)
        for (uint32_t g = 0; g < G; ++g)
            for (uint32_t p = 0; p < pixels; ++p)
                for (uint32_t r = 0; r < L; ++r) stream.push_back(static_cast<uint8_t>(100 * k + 20 * g + 10 * p + r));
    Decoder d = decoder_for(l);
    EXPECT_EQ(d.block_bytes(), 24u);
    EXPECT_EQ(d.block_count(), 2u);
    Planes planes;
    reset_planes(planes, d);
    ASSERT_TRUE(d.push_block(stream, planes).ok());
    const auto at = [&](uint32_t p, uint32_t y) { return planes.color[0][(pixels - 1 - p) * 24 + y]; };
    // Line 5 of a block: group 5 mod 3 = 2, CCD row 5 div 3 = 1.
    EXPECT_EQ(at(0, 5), 20 * 2 + 1);
    EXPECT_EQ(at(1, 5), 20 * 2 + 10 + 1);
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(1, 11), 20 * 2 + 10 + 3);
    EXPECT_EQ(at(0, 12 + 5), 100 + 20 * 2 + 1);
    EXPECT_EQ(d.blocks_done(), 2u);
}

TEST(Decoder, MultiLineNeedsMoreThanOneLineAtOnce) {
    // MULTILINE_SIMULTANEOUS with one line at once decodes line by line, and
    // its gap (even 0) plays no part.
    const Planes planes = decode_all(layout({1}, 2, 2, 1, 1, kMulti | kLine, 1, 0), {1, 2, 3, 4});
    EXPECT_EQ(planes.color[0], (std::vector<uint16_t>{2, 4, 1, 3}));
}

TEST(Decoder, CorrectsEveryReadingThroughItsCcdRowTable) {
    // Two CCD rows (gap 1), two readings, one table: row 0 is corrected
    // before its readings are averaged, row 1 (no table) is not.
    auto correction = std::make_shared<CcdCorrection>();
    correction->tables.emplace_back(65536);
    for (uint32_t v = 0; v < 65536; ++v) correction->tables[0][v] = static_cast<uint16_t>(v);
    correction->tables[0][100] = 200;
    correction->tables[0][101] = 301;
    const ImageLayout l = layout({1}, 1, 2, 1, 2, kMulti, 2, 1);
    // Slot 0 (reading 1): rows 0 and 1 of pixel 0; slot 1 (reading 2) likewise.
    const std::vector<uint8_t> stream = {100, 100, 101, 101};
    EXPECT_EQ(decode_all(l, stream, correction).color[0], (std::vector<uint16_t>{251, 101}));
    EXPECT_EQ(decode_all(l, stream).color[0], (std::vector<uint16_t>{101, 101}));

    // A table that does not cover every code is not applied (never read past).
    auto short_table = std::make_shared<CcdCorrection>();
    short_table->tables.emplace_back(101, 0);
    EXPECT_EQ(decode_all(l, stream, short_table).color[0], (std::vector<uint16_t>{101, 101}));
}

// ---- chunking, staging and the per-sample rule ---------------------------

std::vector<uint8_t> random_stream(std::size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> s(bytes);
    for (auto& b : s) b = static_cast<uint8_t>(rng());
    return s;
}

struct ChunkCase {
    const char* name;
    ImageLayout layout;
    bool correct;
};

std::vector<ChunkCase> chunk_cases() {
    return {
        // staged in a tile, SIMD and scalar tails (13 pixels)
        {"rgbi16", layout({1, 2, 3, 9}, 13, 40, 2), false},
        {"rgb8", layout({1, 2, 3}, 13, 40, 1), false},
        {"ir-first-readings3", layout({9, 1, 2}, 9, 24, 2, 3), false},
        // straight to the planes: more than 16 lines a block, strips of 256 pixels
        {"multiline-wide", layout({1, 2, 9}, 300, 32, 2, 1, kMulti, 4, 4), true},
        {"multiline-readings", layout({1, 2}, 21, 48, 1, 2, kMulti, 3, 8), true},
        // a multi-line tile (blocks of 2 × 3 lines), partly corrected
        {"multiline-tile", layout({1, 9}, 17, 36, 2, 1, kMulti, 2, 3), true},
        // one block only: no tile
        {"single-block", layout({1}, 11, 1, 2), false},
    };
}

std::shared_ptr<CcdCorrection> test_correction() {
    // Three rows: row 0 inverts, row 1 halves; row 2 and up have no table.
    auto c = std::make_shared<CcdCorrection>();
    c->tables.assign(2, std::vector<uint16_t>(65536));
    for (uint32_t v = 0; v < 65536; ++v) {
        c->tables[0][v] = static_cast<uint16_t>(65535 - v);
        c->tables[1][v] = static_cast<uint16_t>(v / 2);
    }
    return c;
}

TEST(Decoder, AnyChunkingGivesThePlanesOfThePerSampleRule) {
    const auto correction = test_correction();
    for (const ChunkCase& c : chunk_cases()) {
        SCOPED_TRACE(c.name);
        Decoder probe = decoder_for(c.layout);
        const std::size_t bytes = probe.block_bytes() * probe.block_count();
        // The pass, then bytes past its end that must change nothing.
        std::vector<uint8_t> stream = random_stream(bytes + probe.block_bytes() + 5, 7);
        const Planes expected = reference::decode(c.layout, stream, c.correct ? correction.get() : nullptr);

        std::mt19937 rng(11);
        for (const char* feed : {"whole", "bytes", "random"}) {
            SCOPED_TRACE(feed);
            Decoder d = decoder_for(c.layout);
            if (c.correct) d.attach_ccd_correction(correction);
            Planes planes;
            reset_planes(planes, d);
            for (std::size_t at = 0; at < stream.size();) {
                std::size_t n = stream.size() - at;
                if (feed == std::string("bytes")) n = 1;
                if (feed == std::string("random")) n = std::min<std::size_t>(n, rng() % (2 * probe.block_bytes() + 3));
                // An exact-size copy, so that nothing is read past the chunk.
                const std::vector<uint8_t> chunk(stream.begin() + at, stream.begin() + at + n);
                ASSERT_TRUE(d.push_block(chunk, planes).ok());
                at += n;
            }
            EXPECT_EQ(d.blocks_done(), d.block_count());
            EXPECT_EQ(d.staged_lines(), 0u);
            EXPECT_EQ(planes.color, expected.color);
            EXPECT_EQ(planes.infrared, expected.infrared);
        }
    }
}

TEST(Decoder, StretchWhileDecodingGivesThePlanesOfTheStretchAfterThePass) {
    // Every chunk case (tile, straight to the planes, corrected), at a width
    // the stretch changes (14 of 16 bits, 6 of 8) and at one it leaves alone;
    // the whole pass and one that ends in its second half.
    const auto correction = test_correction();
    for (const ChunkCase& c : chunk_cases()) {
        for (const uint8_t bits : {uint8_t{6}, uint8_t{14}, uint8_t{16}}) {
            ImageLayout l = c.layout;
            if ((bits > 8) != (l.sample_bytes == 2)) continue;
            l.bits = bits;
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bits) + " bits");
            Decoder probe = decoder_for(l);
            const std::size_t bytes = probe.block_bytes() * probe.block_count();
            const std::vector<uint8_t> stream = random_stream(bytes, 5);
            for (const std::size_t fed : {bytes, bytes - bytes / 3}) {
                Planes expected = reference::decode(l, std::vector<uint8_t>(stream.begin(), stream.begin() + fed),
                                                    c.correct ? correction.get() : nullptr);
                scale_planes_to_full_range(expected, bits);

                Decoder d = decoder_for(l);
                if (c.correct) d.attach_ccd_correction(correction);
                d.stretch_to_full_range(bits);
                Planes planes;
                reset_planes(planes, d);
                for (std::size_t at = 0; at < fed; at += 7) {
                    ASSERT_TRUE(
                        d.push_block(std::span(stream).subspan(at, std::min<std::size_t>(7, fed - at)), planes));
                }
                ASSERT_TRUE(d.flush(planes).ok());
                EXPECT_EQ(planes.color, expected.color);
                EXPECT_EQ(planes.infrared, expected.infrared);
            }
        }
    }
}

TEST(Decoder, FlushWritesTheLinesOfAPassThatEndsEarly) {
    const ImageLayout l = layout({1, 2, 3, 9}, 13, 40, 2);
    Decoder d = decoder_for(l);
    ASSERT_GT(d.tile_lines(), 1u);  // lines are staged for this layout
    // 5 whole blocks and half of the sixth.
    const std::vector<uint8_t> stream = random_stream(d.block_bytes() * 5 + d.block_bytes() / 2, 3);
    Planes planes;
    reset_planes(planes, d);
    ASSERT_TRUE(d.push_block(stream, planes).ok());
    EXPECT_EQ(d.blocks_done(), 5u);
    EXPECT_EQ(d.staged_lines(), 5u);
    ASSERT_TRUE(d.flush(planes).ok());
    EXPECT_EQ(d.staged_lines(), 0u);
    const Planes expected = reference::decode(l, stream, nullptr);
    EXPECT_EQ(planes.color, expected.color);
    EXPECT_EQ(planes.infrared, expected.infrared);

    // Flushing is harmless at any time, and the pass can go on after it.
    ASSERT_TRUE(d.flush(planes).ok());
    const std::vector<uint8_t> rest = random_stream(d.block_bytes() * 35 - stream.size() % d.block_bytes(), 4);
    ASSERT_TRUE(d.push_block(rest, planes).ok());
    std::vector<uint8_t> whole = stream;
    whole.insert(whole.end(), rest.begin(), rest.end());
    EXPECT_EQ(planes.color, reference::decode(l, whole, nullptr).color);
}

TEST(Decoder, AcceptsBytesPastTheLastBlockAndPassesWithoutSamples) {
    Decoder d = decoder_for(layout({1}, 2, 2));
    Planes planes;
    reset_planes(planes, d);
    ASSERT_TRUE(d.push_block(std::vector<uint8_t>{1, 2, 3, 4}, planes).ok());
    const Planes before = planes;
    ASSERT_TRUE(d.push_block(std::vector<uint8_t>(1000, 0xFF), planes).ok());
    EXPECT_EQ(planes.color, before.color);
    EXPECT_EQ(d.blocks_done(), 2u);

    // Zero lines: nothing to decode. Zero pixels: blocks of no bytes.
    for (const ImageLayout& empty : {layout({1, 9}, 5, 0), layout({1, 9}, 0, 5)}) {
        Decoder e = decoder_for(empty);
        Planes p;
        reset_planes(p, e);
        EXPECT_TRUE(e.push_block(std::vector<uint8_t>(64, 1), p).ok());
        EXPECT_EQ(e.blocks_done(), 0u);
        EXPECT_TRUE(p.color[0].empty());
        EXPECT_FALSE(p.infrared.has_value());
    }
}

// ---- refusals -------------------------------------------------------------------

TEST(Decoder, RefusesStreamsItCannotDecode) {
    struct Case {
        ImageLayout layout;
        std::string reason;
    };
    ImageLayout pitched = layout({1}, 4, 4, 1, 1, kMulti, 3, 0);
    pitched.y_pitch = 2;
    const std::vector<Case> cases = {
        {layout({1}, 4, 4, 4), "4 bytes a sample is neither of the widths 2-11-3 defines"},
        {layout({1}, 4, 4, 3), "3 bytes a sample is neither of the widths 2-11-3 defines"},
        {layout({1}, 4, 4, 0), "0 bytes a sample is neither of the widths 2-11-3 defines"},
        {layout({1}, 4, 4, 1, 1, kPlaneOrder), "ColorInterleaving(PLANE) is not an ordering this decodes yet"},
        {layout({1}, 4, 4, 1, 1, 0), "ColorInterleaving(0x0) is not an ordering this decodes yet"},
        {pitched,
         "a scanning pitch of 2 puts all the CCD rows on one output line, so the decoder cannot separate a "
         "multi-line read"},
        {layout({1}, 4, 10, 1, 1, kMulti, 2, 2), "10 columns is not a whole number of 4-column blocks"},
        {layout({1}, 4, 3, 1, 1, kMulti, 2, 2), "3 columns is not a whole number of 4-column blocks"},
        {layout({1, 2, 3}, 0xFFFFFFFF, 0, 2, 16, kMulti, 255, 0xFFFFFFFF),
         "a block of 1095216660225 lines of 4294967295 pixels is too large to decode"},
    };
    for (const Case& c : cases) {
        auto d = new_decoder(c.layout);
        ASSERT_FALSE(d.ok()) << c.reason;
        expect_unsupported(d.error(), c.reason);
    }
}

TEST(Decoder, RefusesPlanesThatDoNotFitAndKeepsItsState) {
    const ImageLayout l = layout({1, 2, 9}, 2, 2);
    const std::vector<uint8_t> stream = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        void (*damage)(Planes&);
        std::string reason;
    };
    const std::vector<Case> cases = {
        {[](Planes& p) { p.color.pop_back(); }, "the output holds 1 color planes and this stream needs 2"},
        {[](Planes& p) { p.color.emplace_back(4); }, "the output holds 3 color planes and this stream needs 2"},
        {[](Planes& p) { p.color[1].resize(3); }, "color plane 1 holds 3 samples and this stream needs 4"},
        {[](Planes& p) { p.infrared.reset(); }, "the infrared output holds 0 samples and this stream needs 4"},
        {[](Planes& p) { p.infrared->resize(3); }, "the infrared output holds 3 samples and this stream needs 4"},
    };
    for (const Case& c : cases) {
        Decoder d = decoder_for(l);
        Planes planes;
        reset_planes(planes, d);
        ASSERT_TRUE(d.push_block(std::span(stream).first(7), planes).ok());  // one line and a carried byte
        Planes damaged = planes;
        c.damage(damaged);
        const Planes before = damaged;
        auto r = d.push_block(std::span(stream).subspan(7), damaged);
        ASSERT_FALSE(r.ok());
        expect_unsupported(r.error(), c.reason);
        EXPECT_EQ(damaged.color, before.color);
        EXPECT_EQ(damaged.infrared, before.infrared);
        EXPECT_EQ(d.carried(), 1u);
        expect_unsupported(d.flush(damaged).error(), c.reason);
        // The decoder goes on where it was once the planes fit.
        ASSERT_TRUE(d.push_block(std::span(stream).subspan(7), planes).ok());
        EXPECT_EQ(planes.color, decode_all(l, stream).color);
    }
    // Larger planes than needed are accepted.
    Decoder d = decoder_for(l);
    Planes roomy;
    reset_planes(roomy, d);
    roomy.color[0].resize(10);
    roomy.infrared->resize(10);
    EXPECT_TRUE(d.push_block(stream, roomy).ok());
}

// ---- planes, views and the stretch ---------------------------------------------

TEST(Planes, ResetSizesAndZeroesForThePass) {
    Planes planes;
    planes.color.assign(4, std::vector<uint16_t>(3, 7));
    planes.infrared.emplace(9, 7);
    reset_planes(planes, decoder_for(layout({1, 2}, 3, 2)));
    EXPECT_EQ(planes.color, std::vector<Plane>(2, Plane(6)));
    EXPECT_FALSE(planes.infrared.has_value());

    reset_planes(planes, decoder_for(layout({9, 3}, 2, 2)));
    EXPECT_EQ(planes.color, std::vector<Plane>(1, Plane(4)));
    EXPECT_EQ(planes.infrared, std::vector<uint16_t>(4, 0));
}

TEST(Planes, PassEndingEarlyLeavesZerosWhereAnEarlierPassFilledThePlanes) {
    // Red and infrared, 8-bit, 1024 pixels by 1100 lines: planes of 2.25 MB,
    // large enough to be mapped pages of their own rather than heap memory. A first pass
    // fills them with 255; the next one ends after 550 lines, and every
    // column it did not reach must read 0, not what the first pass left.
    const ImageLayout l = layout({1, 9}, 1024, 1100);
    const std::vector<uint8_t> stream(std::size_t{2048} * 1100, 0xFF);
    Planes planes;
    Decoder first = decoder_for(l);
    reset_planes(planes, first);
    ASSERT_TRUE(first.push_block(stream, planes).ok());

    Decoder second = decoder_for(l);
    reset_planes(planes, second);
    ASSERT_TRUE(second.push_block(std::span(stream).first(std::size_t{2048} * 550), planes).ok());
    ASSERT_TRUE(second.flush(planes).ok());
    for (const Plane* plane : {&planes.color.at(0), &*planes.infrared}) {
        ASSERT_EQ(plane->size(), std::size_t{1024} * 1100);
        std::size_t wrong = 0;
        for (std::size_t row = 0; row < 1024; ++row)
            for (std::size_t column = 0; column < 1100; ++column)
                wrong += (*plane)[row * 1100 + column] != (column < 550 ? 255 : 0);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(Planes, GrowingAPlaneAgainGivesZerosWhereItWasCut) {
    Plane plane{1, 2, 3, 4};
    plane.resize(2);
    plane.resize(4);
    EXPECT_EQ(plane, (std::vector<uint16_t>{1, 2, 0, 0}));
    plane.resize(6);
    EXPECT_EQ(plane, (std::vector<uint16_t>{1, 2, 0, 0, 0, 0}));

    Plane copy = plane;
    copy[0] = 9;
    EXPECT_EQ(plane[0], 1);
}

TEST(PlaneView, ChecksThePlanesAgainstTheLayout) {
    const ImageLayout l = layout({1, 2, 9}, 3, 4);
    Planes planes;
    reset_planes(planes, decoder_for(l));

    struct Limit {
        std::optional<uint32_t> limit;
        uint32_t columns;
    };
    for (const Limit& c : {Limit{std::nullopt, 4}, Limit{9, 4}, Limit{2, 2}, Limit{0, 0}}) {
        auto v = plane_view(l, planes, c.limit);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->columns, c.columns);
        EXPECT_EQ(v->pixels, 3u);
        EXPECT_EQ(v->lines, 4u);
        EXPECT_EQ(v->bits, 8u);
        ASSERT_EQ(v->color.size(), 2u);
        EXPECT_EQ(v->color[1].data(), planes.color[1].data());
        EXPECT_EQ(v->color[1].size(), 12u);
        EXPECT_EQ(v->infrared.size(), 12u);
    }
    Planes no_infrared;
    reset_planes(no_infrared, decoder_for(layout({1}, 3, 4)));
    EXPECT_TRUE(plane_view(layout({1}, 3, 4), no_infrared)->infrared.empty());

    struct Case {
        void (*damage)(Planes&);
        std::string reason;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {[](Planes& p) { p.color.pop_back(); }, "1 color planes is not the 2 this layout describes"},
        {[](Planes& p) { p.color[1].resize(11); }, "color plane 1 is 11 samples, short of the 12 this layout describes"},
        {[](Planes& p) { p.infrared.reset(); }, "0 infrared samples is short of the 12 this layout describes"},
        // clang-format on
    };
    for (const Case& c : cases) {
        Planes damaged = planes;
        c.damage(damaged);
        auto v = plane_view(l, damaged);
        ASSERT_FALSE(v.ok());
        expect_unsupported(v.error(), c.reason);
    }
    // The decoder's own refusal comes back unchanged.
    auto v = plane_view(layout({1, 2, 9}, 3, 4, 1, 1, kPlaneOrder), planes);
    ASSERT_FALSE(v.ok());
    expect_unsupported(v.error(), "ColorInterleaving(PLANE) is not an ordering this decodes yet");
}

TEST(Scale, StretchesPassesOfFewerThanSixteenBits) {
    struct Case {
        uint8_t bits;
        uint16_t in;
        uint16_t out;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {12, 0, 0},     {12, 1, 16},         {12, 2048, 32776}, {12, 4095, 65535}, {12, 5000, 65535},
        {8, 128, 32896}, {8, 255, 65535},    {1, 0, 0},         {1, 1, 65535},     {15, 32767, 65535},
        {0, 1, 1},       {16, 4095, 4095},   {17, 5, 5},
        // clang-format on
    };
    for (const Case& c : cases) {
        Planes planes;
        planes.color.assign(2, {c.in});
        planes.infrared.emplace(1, c.in);
        scale_planes_to_full_range(planes, c.bits);
        EXPECT_EQ(planes.color[1][0], c.out) << int(c.bits) << " bits, code " << c.in;
        EXPECT_EQ((*planes.infrared)[0], c.out) << int(c.bits) << " bits, code " << c.in;
    }
    EXPECT_EQ(scale_table_u16(4094, 4097, 4095), (std::vector<uint16_t>{65519, 65535, 65535, 65535}));
    EXPECT_EQ(scale_table_u16(0, 65535, 255).size(), 65536u);
}

}  // namespace
}  // namespace kestro
