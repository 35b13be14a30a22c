// The emulated units' vendor pages, read through the unit's INQUIRY and
// parsed by the library. The tables are written apart from the parsers, so
// agreement here checks both.
#include <gtest/gtest.h>

#include <array>
#include <bit>

#include "cpp/protocol/emulated_caps.h"
#include "emulator/pages.h"
#include "emulator/unit.h"
#include "protocol/caps/caps.h"

namespace kestro {
namespace {

using emulator::Model;
using testing::emulated_caps;
using testing::evpd_inquiry;

// The six emulated models, walked in turn by the two loop tests below.
constexpr Model kModels[] = {Model::LS40, Model::LS50, Model::LS4000, Model::LS5000, Model::LS8000, Model::LS9000};

// Parses each model's pages through emulated_caps and checks the result against one hand-written
// row per model, so the emulator's tables and the library's parsers must agree.
TEST(EmulatedPages, EachModelReadsAsItself) {
    const struct {
        Model model;
        uint16_t optical;
        uint8_t depths;
        bool multi_reading;
        uint8_t interleavings;
        uint8_t lines_at_once;
        uint8_t line_gap;
        uint8_t pitch_rule;
        // Compared as an optional, so the LS50 row's nullopt requires the parsed field to be
        // absent, not zero.
        std::optional<uint16_t> max_transfer;
        std::size_t published;  // frames in page 0xC8; 0 when not published
        bool ccd;
        bool perforation;
        // The exact text fmt_offered_operations must produce, with entries listed in rising code
        // order.
        const char* operations;
    } cases[] = {
        {Model::LS40, 2900, 0x0A, false, 0x02, 1, 0, 0, 0x8000, 0, false, false,
         "[Initialize (80h), ReturnToOrigin (81h), AutoFocus (A0h), FocusMove (C1h), Unload (D0h), Load (D1h)]"},
        {Model::LS50, 4000, 0x12, false, 0x02, 3, 0, 0, std::nullopt, 0, false, true,
         "[Initialize (80h), ReturnToOrigin (81h), AutoFocus (A0h), FocusMove (C1h), Unload (D0h), Load (D1h)]"},
        {Model::LS4000, 4000, 0x12, true, 0x03, 1, 0, 0, 0xFFFF, 0, false, false,
         "[Initialize (80h), ReturnToOrigin (81h), AutoCalibration (92h), AutoFocus (A0h), SetupShading (B0h), "
         "FocusMove (C1h), Unload (D0h), Load (D1h)]"},
        {Model::LS5000, 4000, 0x22, true, 0x02, 1, 0, 0, 0xFFFF, 0, false, true,
         "[Initialize (80h), ReturnToOrigin (81h), AutoCalibration (92h), AutoFocus (A0h), FocusMove (C1h), "
         "Unload (D0h), Load (D1h)]"},
        {Model::LS8000, 4000, 0x12, true, 0x42, 3, 8, 2, 0xFFFF, 3, true, false,
         "[Initialize (80h), ReturnToOrigin (81h), AutoCalibration (92h), AutoFocus (A0h), ColorAutoFocus (A1h), "
         "FocusMove (C1h), Unload (D0h)]"},
        {Model::LS9000, 4000, 0x22, true, 0x42, 4, 16, 3, 0xFFFF, 4, true, false,
         "[Initialize (80h), ReturnToOrigin (81h), AutoCalibration (92h), AutoFocus (A0h), ColorAutoFocus (A1h), "
         "FocusMove (C1h), Unload (D0h)]"},
    };
    for (const auto& c : cases) {
        // Tags every failure inside this iteration with the model's name.
        SCOPED_TRACE(emulator::model_name(c.model));
        const UnitCapabilities caps = emulated_caps(c.model);
        const auto& m = caps.mechanics;
        // Relies on Model and ScannerModel sharing numeric values.
        EXPECT_EQ(caps.model(), static_cast<ScannerModel>(c.model));
        EXPECT_EQ(m.x.optical_dpi, c.optical);
        EXPECT_EQ(m.x.max_dpi, c.optical);
        EXPECT_EQ(m.y.optical_dpi, c.optical);
        EXPECT_EQ(m.x.min_dpi, 100);
        // Widened to uint64_t so the sum of origin and extent cannot wrap before it is compared
        // with sensor_limit.
        EXPECT_LE(uint64_t{m.x.last_origin} + m.x.extent, m.sensor_limit);
        EXPECT_GT(m.y.extent, m.x.extent / 2);
        EXPECT_LT(m.thumbnail_min_dpi, m.thumbnail_max_dpi);
        EXPECT_LT(m.focus_min, m.focus_max);
        EXPECT_TRUE(m.adapter_code.has_value());
        EXPECT_EQ(m.lines_at_once, c.lines_at_once);
        EXPECT_EQ(m.line_gap, c.line_gap);
        EXPECT_EQ(m.pitch_rule, c.pitch_rule);
        EXPECT_EQ(m.max_transfer, c.max_transfer);
        // Both the mechanics flag and the optional table follow the row's frame count: LS8000 and
        // LS9000 publish, the rest do not.
        EXPECT_EQ(m.publishes_frame_table(), c.published != 0);
        EXPECT_EQ(caps.published_frames.has_value(), c.published != 0);
        if (caps.published_frames) {
            EXPECT_EQ(caps.published_frames->size(), c.published);
            // max_frames must equal the table length, e.g. 3 for LS8000.
            EXPECT_EQ(m.max_frames, c.published);
        }
        EXPECT_EQ(caps.reading.depths, c.depths);
        EXPECT_EQ(caps.reading.scan_modes.contains(ScanMode::MULTI_READING), c.multi_reading);
        // The raw interleaving mask, e.g. 0x42 for LS8000 and LS9000 and 0x03 for LS4000.
        EXPECT_EQ(caps.reading.interleavings.bits(), c.interleavings);
        // The OR'd flags make contains require both IMAGE and THUMBNAIL.
        EXPECT_TRUE(caps.reading.scan_kinds.contains(ScanKind::IMAGE | ScanKind::THUMBNAIL));
        // intersects fails if either AE or AE_WB is offered.
        EXPECT_FALSE(caps.reading.scan_kinds.intersects(ScanKind::AE | ScanKind::AE_WB));
        EXPECT_TRUE(caps.reading.analog_control.contains(AnalogControl::EXPOSURE_TIME));
        EXPECT_LT(caps.reading.exposure_min, caps.reading.exposure_max);
        EXPECT_EQ(caps.ccd_measurement.has_value(), c.ccd);
        if (caps.ccd_measurement) {
            // One bit of byte_4 per line read at once: 3 set bits for LS8000, 4 for LS9000.
            EXPECT_EQ(std::popcount(caps.ccd_measurement->byte_4), m.lines_at_once);
            EXPECT_EQ(caps.ccd_measurement->points.size(), 5u);
        }
        EXPECT_EQ(caps.features.offers_read(DataType::Perforation), c.perforation);
        // Boundary2 comes with perforation (LS50, LS5000) or with a published table (LS8000,
        // LS9000), so only LS40 and LS4000 lack it.
        EXPECT_EQ(caps.features.offers_read(DataType::Boundary2), c.perforation || c.published != 0);
        for (DataType t : {DataType::Cooperation, DataType::WhiteBalanceExposure, DataType::Setup}) {
            EXPECT_TRUE(caps.features.offers_read(t));
        }
        EXPECT_TRUE(caps.features.offers_send(DataType::Boundary));
        EXPECT_EQ(fmt_offered_operations(caps.features), c.operations);
    }
}

TEST(EmulatedPages, PublishedTables) {
    const auto ls8000 = emulated_caps(Model::LS8000);
    ASSERT_TRUE(ls8000.published_frames.has_value());
    // Index 1 is the second frame of the LS8000 table, compared as a whole value.
    EXPECT_EQ((*ls8000.published_frames)[1], (PublishedFrame{true, 8600, 100, 9700, 8600}));
    const auto ls9000 = emulated_caps(Model::LS9000);
    ASSERT_TRUE(ls9000.published_frames.has_value());
    EXPECT_FALSE(ls9000.published_frames->back().valid);  // an empty slot
    EXPECT_TRUE(ls9000.published_frames->front().valid);
}

// Sends raw INQUIRY commands to each emulated unit to see which vendor pages it refuses, then
// checks that a short allocation length yields a page the parser reports as truncated.
TEST(EmulatedPages, MissingPagesAndAllocation) {
    for (Model model : kModels) {
        SCOPED_TRACE(emulator::model_name(model));
        emulator::Unit unit(model);
        // Must match the models whose rows above publish a frame table.
        const bool publishes = model == Model::LS8000 || model == Model::LS9000;
        // 0xC8 and 0xE3 are served only by the publishing models, while 0x00 and 0xC2 are refused
        // by every model.
        for (uint8_t code : {uint8_t{0xC8}, uint8_t{0xE3}, uint8_t{0x00}, uint8_t{0xC2}}) {
            // INQUIRY opcode 0x12 with the EVPD bit set in byte 1, the page code in byte 2 and an
            // allocation length of 0x00FF in bytes 3-4.
            const std::array<uint8_t, 6> cdb = {0x12, 0x01, code, 0x00, 0xFF, 0x80};
            const auto reply = unit.execute(cdb, {});
            // A served page needs no sense checks, so the loop moves on.
            if (publishes && (code == 0xC8 || code == 0xE3)) {
                EXPECT_EQ(reply.status, emulator::kStatusGood);
                continue;
            }
            // Every refused page gives CHECK CONDITION and the same sense key, ASC and ASCQ;
            // int(code) prints the code as a number rather than a character.
            EXPECT_EQ(reply.status, emulator::kStatusCheckCondition) << int(code);
            EXPECT_EQ(reply.sense.key, 0x05);
            EXPECT_EQ(reply.sense.asc, 0x24);
            EXPECT_EQ(reply.sense.ascq, 0x00);
        }
        // A short allocation cuts the page; the parser then reports it short.
        const auto cut = evpd_inquiry(unit, 0xC1, 40);
        ASSERT_TRUE(cut.has_value());
        EXPECT_EQ(cut->size(), 40u);
        // Byte 1 of a VPD reply carries the page code, so even the cut reply identifies page 0xC1.
        EXPECT_EQ((*cut)[1], 0xC1);
        const auto parsed = parse_mechanics_page(VpdPage{*cut, 0xC1});
        ASSERT_FALSE(parsed.ok());
        EXPECT_TRUE(parsed.error().is_truncated());
    }
}

// Every cut of every page either parses (only past its last required byte)
// or reports Truncated for exactly the bytes it was given.
TEST(EmulatedPages, EveryPrefixFailsCleanly) {
    // Sends each page code to its parser and keeps only success or the DecodeError. Any code other
    // than the four listed, 0xE3 in the loop below, goes to the CCD measurement parser.
    const auto parse = [](const VpdPage& p) -> Result<void, DecodeError> {
        switch (p.code) {
            case 0xC1: KESTRO_TRY(parse_mechanics_page(p)); break;
            case 0xC8: KESTRO_TRY(parse_published_frames(p)); break;
            case 0xD1: KESTRO_TRY(parse_reading_page(p)); break;
            case 0xE1: KESTRO_TRY(parse_features_page(p)); break;
            default: KESTRO_TRY(parse_ccd_measurement_page(p)); break;
        }
        return {};
    };
    for (Model model : kModels) {
        for (uint8_t code : {0xC1, 0xC8, 0xD1, 0xE1, 0xE3}) {
            const auto page = emulator::vendor_page(model, code);
            // Models that lack this page are skipped.
            if (!page) continue;
            SCOPED_TRACE(::testing::Message() << emulator::model_name(model) << " page " << std::hex << int(code));
            // The whole page must parse before its prefixes are tried.
            ASSERT_TRUE(parse(VpdPage{*page, code}).ok());
            bool complete = false;
            // Every strict prefix is tried, from the empty one up to one byte short of the full
            // page.
            for (std::size_t n = 0; n < page->size(); ++n) {
                const auto r = parse(VpdPage{std::vector<uint8_t>(page->begin(), page->begin() + n), code});
                if (r.ok()) {
                    complete = true;  // only the optional tail of page 0xC1 may be missing
                    EXPECT_EQ(code, 0xC1);
                    continue;
                }
                // Once a prefix has parsed, no longer prefix may fail.
                EXPECT_FALSE(complete) << n;
                ASSERT_TRUE(r.error().is_truncated()) << n;
                // The error must report exactly n bytes received and a need beyond n, and must
                // name the page it came from.
                EXPECT_EQ(r.error().as_truncated().got, n);
                EXPECT_GT(r.error().as_truncated().need, n);
                EXPECT_EQ(r.error().page(), code);
            }
        }
    }
}

}  // namespace
}  // namespace kestro
