// The emulated unit's image data, read the way a host reads it and taken
// apart by a small reference of the stream's shape written here: record by
// record, margins cut, slots of samples per window and reading, CCD rows a
// gap apart. The decoded planes must equal what a perfect scan of the
// unit's film gives; record sizes are worked out by hand. The library's
// layout, margin cutting and decoder then read the same streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "emulator/big_endian.h"
#include "emulator/ccd_rows.h"
#include "emulator/film.h"
#include "emulator/image_stream.h"
#include "emulator/opcodes.h"
#include "emulator/pages.h"
#include "emulator/unit.h"
#include "emulator/virtual_clock.h"
#include "protocol/caps/caps.h"
#include "protocol/curves.h"
#include "protocol/data_pages.h"
#include "protocol/decode.h"
#include "protocol/layout.h"
#include "protocol/window.h"
#include "session/reader.h"

namespace kestro::emulator {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The shape of a pass as the reference reads it, typed in per case.
struct Shape {
    uint32_t pixels = 0;
    uint32_t lines = 0;
    uint32_t n = 0;   // windows
    uint32_t nc = 0;  // colour windows
    uint32_t readings = 1;
    uint32_t rows = 1;  // CCD rows read at once
    uint32_t gap = 1;   // lines between them
    uint32_t sample_bytes = 1;
    uint32_t color_lead = 0, color_trail = 0, infrared_lead = 0, infrared_trail = 0;
    uint32_t before = 0, after = 0;
    bool pixel_interleave = false;
    uint64_t first = 1, later = 1, cycle = 1;  // READ units
};

uint64_t pass_bytes(const Shape& s) {
    const uint64_t b = uint64_t{s.pixels} * s.sample_bytes;
    const uint64_t line =
        s.readings == 1 ? b * s.n + s.color_lead + s.color_trail
                        : b * s.n + (s.nc < s.n ? s.infrared_lead + s.infrared_trail : s.color_lead + s.color_trail) +
                              (s.readings - 1) * (b * s.nc + s.color_lead + s.color_trail);
    return line * (s.lines + s.before + s.after);
}

// Planes (colour windows, then infrared), line after line, pixel after pixel.
std::vector<std::vector<uint32_t>> reference_decode(const Bytes& stream, const Shape& s) {
    std::vector<std::vector<uint64_t>> sums(s.n, std::vector<uint64_t>(uint64_t{s.pixels} * s.lines, 0));
    std::size_t pos = 0;
    const uint32_t groups = (s.before + s.lines + s.after) / s.rows;
    for (uint32_t j = 0; j < groups; ++j) {
        for (uint32_t rd = 0; rd < s.readings; ++rd) {
            const uint32_t w = rd == 0 ? s.n : s.nc;
            const bool ir_margins = s.readings > 1 && rd == 0 && s.nc < s.n;
            pos += s.rows * (ir_margins ? s.infrared_lead : s.color_lead);
            const std::size_t data = pos;
            pos += std::size_t{s.pixels} * s.sample_bytes * w * s.rows;
            pos += s.rows * (ir_margins ? s.infrared_trail : s.color_trail);
            const uint32_t line = j * s.rows;
            if (line < s.before || line >= s.before + s.lines) continue;
            const uint32_t jj = (line - s.before) / s.rows;
            for (uint32_t slot = 0; slot < w; ++slot) {
                for (uint32_t p = 0; p < s.pixels; ++p) {
                    for (uint32_t r = 0; r < s.rows; ++r) {
                        const std::size_t index = s.pixel_interleave ? (std::size_t{p} * s.rows + r) * w + slot
                                                                     : (std::size_t{slot} * s.pixels + p) * s.rows + r;
                        uint32_t v = 0;
                        for (uint32_t k = 0; k < s.sample_bytes; ++k)
                            v = v << 8 | stream.at(data + index * s.sample_bytes + k);
                        const uint32_t y = (jj / s.gap) * s.rows * s.gap + r * s.gap + jj % s.gap;
                        sums[slot][std::size_t{y} * s.pixels + p] += v;
                    }
                }
            }
        }
    }
    std::vector<std::vector<uint32_t>> planes(s.n);
    for (uint32_t c = 0; c < s.n; ++c) {
        const uint64_t t = c < s.nc ? s.readings : 1;
        for (uint64_t v : sums[c]) planes[c].push_back(static_cast<uint32_t>((v + t / 2) / t));
    }
    return planes;
}

UnitWindow window(uint8_t id, uint16_t dpi, uint32_t width, uint32_t length, uint8_t bits, uint8_t interleaving,
                  uint8_t readings = 1, uint32_t exposure = 0) {
    UnitWindow w;
    w.id = id;
    w.x_dpi = dpi;
    w.y_dpi = dpi;
    w.x = 10;
    w.y = 600;  // inside the first frame, over its dust and hair
    w.width = width;
    w.length = length;
    w.composition = 5;
    w.bits = bits;
    w.byte40 = static_cast<uint8_t>((readings - 1) << 4);
    w.kind = 0x01;
    w.mode = readings > 1 ? 0x12 : 0x02;
    w.interleaving = interleaving;
    w.exposure = exposure;
    return w;
}

struct Rig {
    explicit Rig(Model model) : unit(model, clock) {}

    Reply run(Bytes cdb, Bytes data = {}) { return unit.execute(cdb, data); }
    void set(const UnitWindow& w) {
        const auto d = w.bytes();
        Bytes data = {0, 0, 0, 0, 0, 0, 0, 50};
        data.insert(data.end(), d.begin(), d.end());
        ASSERT_EQ(run({0x24, 0, 0, 0, 0, 0, 0, 0, 58, 0x80}, data).status, kStatusGood);
    }
    // SCAN, sent again after each cooperation request; answers the requests.
    std::vector<Bytes> scan(const std::vector<UnitWindow>& ws) {
        for (const auto& w : ws) set(w);
        Bytes ids;
        for (const auto& w : ws) ids.push_back(w.id);
        std::vector<Bytes> records;
        for (int i = 0; i < 4; ++i) {
            const Reply r = run({0x1B, 0, 0, 0, uint8_t(ids.size()), 0}, ids);
            if (r.status == kStatusGood) return records;
            EXPECT_EQ(r.sense.key, 0x09);
            const Reply page = run({0x28, 0, 0x87, 0, 0, 0, 0, 0, 64, 0x80});
            records.push_back(Bytes(page.data.begin() + 6, page.data.end()));
            EXPECT_EQ(records.back().at(0), r.sense.ascq);
        }
        ADD_FAILURE() << "SCAN never started";
        return records;
    }
    Reply read(uint32_t bytes, uint16_t qualifier) {
        Bytes cdb = {opcodes::kRead, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
        wire::store16(cdb, 4, qualifier);
        wire::store24(cdb, 6, bytes);
        return run(cdb);
    }
    // Reads the pass in whole READ units, as many as fit `chunk`, until the
    // unit ends the stream; answers the bytes and the last reply.
    Bytes read_all(const Shape& s, uint16_t qualifier, Reply* last = nullptr, uint64_t chunk = 60000) {
        Bytes out;
        uint64_t position = 0;
        for (;;) {
            uint64_t e = 0;
            if (s.first == s.later) {
                e = chunk - chunk % s.first;
            } else {
                uint64_t p = position;
                for (;;) {
                    const uint64_t r = p == 0 ? s.first : s.later;
                    if (e + r > chunk) break;
                    e += r;
                    p = (p + r) % s.cycle;
                }
            }
            const Reply r = read(static_cast<uint32_t>(e), qualifier);
            out.insert(out.end(), r.data.begin(), r.data.end());
            position = (position + r.data.size()) % s.cycle;
            if (last) *last = r;
            if (r.status != kStatusGood || r.data.size() < e) return out;
        }
    }

    VirtualClock clock;
    Unit unit;
};

struct Case {
    const char* name;
    Model model;
    std::vector<UnitWindow> windows;
    std::optional<UnitTruncation> truncation;
    Shape shape;
    uint16_t qualifier;
};

std::vector<Case> cases() {
    std::vector<Case> cs;
    // LS-40, 2900 dpi optical, 8 bits, one row: 120/1200 in = 290 pixels,
    // 60/1200 in = 145 lines. READs of any length.
    {
        Case c{"LS-40 RGB 8 bits by line", Model::LS40, {}, {}, {}, 0};
        for (uint8_t id : {1, 2, 3}) c.windows.push_back(window(id, 2900, 120, 60, 8, 0x02));
        c.shape = Shape{290, 145, 3, 3};
        cs.push_back(c);
    }
    // LS-4000 at 2000 dpi: pitch 2, 100 pixels, 50 lines, pixel interleaving,
    // records of whole lines: 3 x 100 = 300 bytes.
    {
        Case c{"LS-4000 RGB pixel interleaving", Model::LS4000, {}, {}, {}, 0};
        for (uint8_t id : {1, 2, 3}) c.windows.push_back(window(id, 2000, 60, 30, 8, 0x01));
        c.shape = Shape{100, 50, 3, 3};
        c.shape.pixel_interleave = true;
        c.shape.first = c.shape.later = c.shape.cycle = 300;
        cs.push_back(c);
    }
    // LS-5000, RGB and infrared, 16 bits, two readings: 200 pixels, 100
    // lines; READs of one channel's line, 400 bytes.
    {
        Case c{"LS-5000 RGBI 16 bits two readings", Model::LS5000, {}, {}, {}, 1};
        for (uint8_t id : {1, 2, 3, 9}) c.windows.push_back(window(id, 4000, 60, 30, 16, 0x02, 2));
        c.shape = Shape{200, 100, 4, 3, 2, 1, 1, 2};
        c.shape.first = c.shape.later = c.shape.cycle = 400;
        cs.push_back(c);
    }
    // LS-4000 at 2000 dpi: pitch 2, 100 pixels, 36 x 4000 / 2400 = 60 lines,
    // one row. 14 bits, two readings, RGBI, truncated: colour margins 4 and
    // 6, the infrared reading 4 + 10 and 6 + 2. Records of whole lines, the
    // first reading's apart from the later one's: 200 x 4 + 14 + 8 = 822,
    // 200 x 3 + 10 = 610, cycle 1432.
    {
        Case c{"LS-4000 RGBI two readings truncated", Model::LS4000, {}, {}, {}, 1};
        for (uint8_t id : {1, 2, 3, 9}) c.windows.push_back(window(id, 2000, 60, 36, 14, 0x02, 2, 30000));
        UnitTruncation t;
        t.position = 0x10;
        t.per_color = {4, 6};
        t.infrared_reading = {10, 2};
        c.truncation = t;
        c.shape = Shape{100, 60, 4, 3, 2, 1, 1, 2, 4, 6, 14, 8};
        c.shape.first = 822;
        c.shape.later = 610;
        c.shape.cycle = 1432;
        cs.push_back(c);
    }
    // LS-8000 all rows at once: 3 rows, line gap 8, 2000 dpi gives pitch 2
    // (rule 2: 2 divides 8) and a gap of 4 lines; 100 pixels, 36 x 4000 /
    // 2400 = 60 lines (five 12-line blocks). 14 bits, two readings, RGBI,
    // truncated as above. READs of one window's line with its own margins,
    // the truncation giving none for all colours: 200 + 4 + 6 = 210.
    {
        Case c{"LS-8000 RGBI rows at once truncated", Model::LS8000, {}, {}, {}, 1};
        for (uint8_t id : {1, 2, 3, 9}) c.windows.push_back(window(id, 2000, 60, 36, 14, 0x40, 2, 30000));
        UnitTruncation t;
        t.position = 0x10;
        t.per_color = {4, 6};
        t.infrared_reading = {10, 2};
        c.truncation = t;
        c.shape = Shape{100, 60, 4, 3, 2, 3, 4, 2, 4, 6, 14, 8};
        c.shape.first = c.shape.later = c.shape.cycle = 210;
        cs.push_back(c);
    }
    // LS-9000 by line, 16 bits, RGB, with lines before and after and colour
    // margins 1 + 3 and 1 + 5: 100 pixels, 50 lines, records 600 + 10.
    {
        Case c{"LS-9000 RGB truncated with extra lines", Model::LS9000, {}, {}, {}, 1};
        for (uint8_t id : {1, 2, 3}) c.windows.push_back(window(id, 4000, 30, 15, 16, 0x02, 1, 60000));
        UnitTruncation t;
        t.per_color = {1, 1};
        t.all_colors = {3, 5};
        t.lines = {2, 3};
        c.truncation = t;
        c.shape = Shape{100, 50, 3, 3, 1, 1, 1, 2, 4, 6, 4, 6, 2, 3};
        c.shape.first = c.shape.later = c.shape.cycle = 610;
        cs.push_back(c);
    }
    // LS-9000 all rows at once, untruncated: 4 rows, line gap 16, 2000 dpi
    // gives pitch 2 (rule 3: even) and a gap of 8 lines; 50 pixels, 96 x
    // 4000 / 2400 = 160 lines (five 32-line blocks). RGBI 16 bits, one
    // exposure per channel. READs of one window's line: 50 x 2 = 100 bytes.
    {
        Case c{"LS-9000 RGBI rows at once", Model::LS9000, {}, {}, {}, 1};
        const uint32_t exposure[] = {30000, 40000, 50000, 20000};
        int i = 0;
        for (uint8_t id : {1, 2, 3, 9}) c.windows.push_back(window(id, 2000, 30, 96, 16, 0x40, 1, exposure[i++]));
        c.shape = Shape{50, 160, 4, 3, 1, 4, 8, 2};
        c.shape.first = c.shape.later = c.shape.cycle = 100;
        cs.push_back(c);
    }
    // LS-50, one gray window of 14 bits: 200 pixels, 100 lines, READs of a
    // line, 400 bytes.
    {
        Case c{"LS-50 gray 14 bits", Model::LS50, {}, {}, {}, 1};
        c.windows.push_back(window(0, 4000, 60, 30, 14, 0x02));
        c.windows.back().composition = 2;
        c.shape = Shape{200, 100, 1, 1, 1, 1, 1, 2};
        c.shape.first = c.shape.later = c.shape.cycle = 400;
        cs.push_back(c);
    }
    return cs;
}

// A plane of the film (line after line) as the pass's CCD rows read it: with
// all rows read at once, line y is read by row (y / gap) mod rows, which
// answers as the unit's curves say.
std::vector<uint32_t> as_rows_read(const PassPlan& plan, std::vector<uint32_t> plane, uint32_t pixels) {
    if (plan.rows <= 1) return plane;
    for (std::size_t i = 0; i < plane.size(); ++i) {
        const uint32_t row = static_cast<uint32_t>(i / pixels / plan.gap % plan.rows);
        plane[i] = ccd_row_reading(plan.ccd_points, row, plan.rows, plane[i], 0xFFFF);
    }
    return plane;
}

TEST(EmulatedImage, StreamDecodesToTheFilmAndRecordsHaveTheirSizes) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Rig rig(c.model);
        ScanSettings settings;
        settings.truncation = c.truncation;
        rig.unit.set_scan_settings(settings);

        const auto plan = unit_pass(rig.unit, c.windows);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->pixels, c.shape.pixels);
        EXPECT_EQ(plan->lines, c.shape.lines);
        EXPECT_EQ(plan->first_record, c.shape.first);
        EXPECT_EQ(plan->later_record, c.shape.later);
        EXPECT_EQ(plan->record_cycle, c.shape.cycle);

        const auto records = rig.scan(c.windows);
        ASSERT_EQ(records.size(), c.truncation ? 1u : 0u);
        if (c.truncation) {
            EXPECT_EQ(records[0], c.truncation->record());
        }

        Reply last;
        const Bytes stream = rig.read_all(c.shape, c.qualifier, &last);
        EXPECT_EQ(stream.size(), pass_bytes(c.shape));
        EXPECT_FALSE(rig.unit.scanning());

        const auto truth = ground_truth(rig.unit, c.windows);
        ASSERT_TRUE(truth);
        const auto planes = reference_decode(stream, c.shape);
        ASSERT_EQ(truth->planes.size(), planes.size());
        // Readings of rows read at once straddle the sample before the row's
        // answer: their average may round a code off the row's answer of it.
        const uint32_t slack = plan->rows > 1 && plan->readings > 1 ? 1 : 0;
        for (std::size_t i = 0; i < planes.size(); ++i) {
            const auto want = as_rows_read(*plan, truth->planes[i], truth->pixels);
            ASSERT_EQ(planes[i].size(), want.size());
            std::size_t wrong = 0;
            for (std::size_t k = 0; k < want.size(); ++k)
                wrong += (planes[i][k] > want[k] ? planes[i][k] - want[k] : want[k] - planes[i][k]) > slack;
            EXPECT_EQ(wrong, 0u) << "plane " << i;
        }
        // The picture is not flat: a decoder that mixed up windows or lines
        // would not match by chance.
        const auto& first = truth->planes[0];
        EXPECT_NE(std::count(first.begin(), first.end(), first[0]), static_cast<std::ptrdiff_t>(first.size()));
        if (truth->planes.size() > 1) {
            EXPECT_NE(truth->planes[0], truth->planes[1]);
        }
    }
}

TEST(EmulatedImage, ReadsMustBeWholeRecordsWithTheWidthsQualifier) {
    Rig rig(Model::LS4000);
    std::vector<UnitWindow> ws;
    for (uint8_t id : {1, 2, 3}) ws.push_back(window(id, 2000, 60, 30, 8, 0x02));
    rig.scan(ws);
    EXPECT_EQ(rig.read(450, 0).sense, senses::kInvalidCdbField);  // 1.5 records
    EXPECT_EQ(rig.read(600, 1).sense, senses::kInvalidCdbField);  // 16-bit qualifier
    EXPECT_EQ(rig.read(600, 0).data.size(), 600u);
}

TEST(EmulatedImage, FilmShowsDustInEveryPlaneAndExposureScalesUntilItClips) {
    const FilmStrip strip(holder_for(Model::LS50, Unit::power_on_media(Model::LS50), 1), FilmSpec{});
    ASSERT_TRUE(strip.perforated());
    EXPECT_FALSE(FilmStrip(holder_for(Model::LS8000, Unit::power_on_media(Model::LS8000), 1), FilmSpec{}).perforated());
    const Speck s = strip.specks().front();
    for (uint8_t ch : {uint8_t{1}, uint8_t{9}}) {
        // The speck's centre against a point well clear of it.
        EXPECT_LT(strip.transmittance(s.x, s.y, ch) * 5, strip.transmittance(s.x + 200, s.y + 200, ch) + 1);
    }
    // Film base between the frames is the same everywhere but for its grain
    // (2 % of it: within five times that); 135 holes, just outside the
    // opening (3946 steps wide from 0, its middle at 1973, the holes from
    // 12.7 mm = 2000 steps off it), are clear.
    const uint32_t base_y = (strip.frames()[0].bottom + strip.frames()[1].top) / 2;
    EXPECT_NEAR(strip.transmittance(2000, base_y, 2), 35000, 3500);
    const uint32_t hole = strip.perforations().at(1);
    EXPECT_EQ(strip.transmittance(1973 + 2010, hole + 5, 1), 65535);
    EXPECT_NEAR(strip.transmittance(1973 + 2010, hole - 5, 1), 50000, 5000);  // film base beside the opening
    // Half transmittance at the full-scale exposure: half scale; twice the
    // exposure: full; four times: clipped at full scale.
    EXPECT_EQ(expose(32768, 40000, 256, 40000, 255), 127u);
    EXPECT_EQ(expose(32768, 80000, 256, 40000, 255), 255u);
    EXPECT_EQ(expose(32768, 160000, 256, 40000, 255), 255u);
    EXPECT_EQ(expose(16384, 0, 512, 40000, 65535), 32768u);  // 0: the unit's own exposure
}

TEST(EmulatedImage, EachReadTakesItsBytesAtTheLinkRatePlusTurnaround) {
    Rig rig(Model::LS4000);
    rig.unit.set_link_rate(LinkRate{1'000'000, 2ms});
    std::vector<UnitWindow> ws;
    for (uint8_t id : {1, 2, 3}) ws.push_back(window(id, 2000, 60, 30, 8, 0x02));
    rig.scan(ws);
    const TimePoint before = rig.clock.now();
    ASSERT_EQ(rig.read(3000, 0).status, kStatusGood);
    EXPECT_EQ(rig.clock.now() - before, Duration(5ms));  // 3 ms of bytes, 2 ms turnaround
}

TEST(EmulatedImage, AUnitThatKeepsPassesServesTheSamePassAgainAndAnyOtherAnew) {
    // LS-4000 RGB, 2000 dpi: 15000 bytes a pass. A unit that keeps nothing
    // gives the bytes each pass must give.
    std::vector<UnitWindow> ws;
    for (uint8_t id : {1, 2, 3}) ws.push_back(window(id, 2000, 60, 30, 8, 0x02));
    auto pass_of = [&](uint32_t seed) {
        Rig plain(Model::LS4000);
        plain.unit.set_scan_settings(ScanSettings{seed, {}, {}});
        plain.scan(ws);
        return plain.read(15000, 0).data;
    };
    const Bytes first_film = pass_of(1), second_film = pass_of(2);
    ASSERT_EQ(first_film.size(), 15000u);
    ASSERT_NE(first_film, second_film);

    Rig rig(Model::LS4000);
    rig.unit.set_keeps_passes(true);
    // A pass stopped after 900 bytes keeps those; the next pass gives them
    // and makes the rest; the one after gives all of it from what was kept.
    rig.scan(ws);
    ASSERT_EQ(rig.read(900, 0).data, Bytes(first_film.begin(), first_film.begin() + 900));
    ASSERT_EQ(rig.run({0xC0, 0, 0, 0, 0, 0}).status, kStatusGood);
    for (int pass = 0; pass < 2; ++pass) {
        rig.scan(ws);
        EXPECT_EQ(rig.read(15000, 0).data, first_film) << "pass " << pass;
    }
    // Other film: made anew.
    rig.unit.set_scan_settings(ScanSettings{2, {}, {}});
    rig.scan(ws);
    EXPECT_EQ(rig.read(15000, 0).data, second_film);
}

// LS-4000 RGB, 2000 dpi: records of 300 bytes, 50 lines, 15000 bytes a pass.
struct FaultRig : Rig {
    explicit FaultRig(ScanFaults f) : Rig(Model::LS4000) {
        unit.set_scan_faults(f);
        for (uint8_t id : {1, 2, 3}) ws.push_back(window(id, 2000, 60, 30, 8, 0x02));
    }
    std::vector<UnitWindow> ws;
};

TEST(EmulatedImage, ScanFaults) {
    {
        SCOPED_TRACE("a pass that ends after 3 records");
        ScanFaults f;
        f.end_after_records = 3;
        FaultRig rig(f);
        rig.scan(rig.ws);
        const Reply r = rig.read(1500, 0);
        EXPECT_EQ(r.status, kStatusGood);
        EXPECT_EQ(r.data.size(), 900u);
        EXPECT_EQ(rig.read(300, 0).sense, senses::kOutOfSequence);
    }
    {
        SCOPED_TRACE("a READ that fails on the second image READ");
        FaultRig rig(ScanFaults{});
        rig.unit.add_fault(Fault{{opcodes::kRead, 0x00, 0x00}, 2, 1, CheckAnswer{senses::kHardwareFault}});
        rig.scan(rig.ws);
        EXPECT_EQ(rig.read(300, 0).status, kStatusGood);
        EXPECT_EQ(rig.read(300, 0).sense, senses::kHardwareFault);
        EXPECT_EQ(rig.unit.image_bytes_read(), 300u);
    }
    {
        SCOPED_TRACE("ILI on the second READ");
        ScanFaults f;
        f.ili_on_read = 2;
        f.ili_missing = 100;
        FaultRig rig(f);
        rig.scan(rig.ws);
        EXPECT_EQ(rig.read(600, 0).status, kStatusGood);
        const Reply r = rig.read(600, 0);
        EXPECT_EQ(r.sense, senses::kInvalidCdbField);
        EXPECT_TRUE(r.ili);
        EXPECT_EQ(r.information, 100u);
        EXPECT_EQ(r.data.size(), 500u);
    }
    {
        SCOPED_TRACE("two lines more than the pass promised");
        ScanFaults f;
        f.extra_lines = 2;
        FaultRig rig(f);
        const auto records = rig.scan(rig.ws);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].at(0), 4);  // multi-line registration
        EXPECT_EQ(records[0].size(), 15u);
        Shape s;
        s.first = s.later = s.cycle = 300;
        Reply last;
        EXPECT_EQ(rig.read_all(s, 0, &last, 900).size(), 15000u + 600u);
        EXPECT_FALSE(rig.unit.scanning());
    }
    {
        SCOPED_TRACE("ABORT ignored until the data is read off");
        ScanFaults f;
        f.ignore_abort = true;
        FaultRig rig(f);
        rig.scan(rig.ws);
        EXPECT_EQ(rig.read(300, 0).status, kStatusGood);
        EXPECT_EQ(rig.run({0xC0, 0, 0, 0, 0, 0}).status, kStatusGood);
        EXPECT_TRUE(rig.unit.scanning());
        EXPECT_EQ(rig.run({0x24, 0, 0, 0, 0, 0, 0, 0, 58, 0x80}, Bytes(58, 0)).sense, senses::kOutOfSequence);
        Shape s;
        s.first = s.later = s.cycle = 300;
        EXPECT_EQ(rig.read_all(s, 0).size(), 15000u - 300u);
        EXPECT_FALSE(rig.unit.scanning());
    }
}

// The library's own layout, margin cutting and decoder on the unit's stream:
// the two sides are written apart, so a fault in either shows here.
UnitCapabilities capabilities(Model model) {
    UnitCapabilities caps;
    caps.mechanics = parse_mechanics_page(VpdPage{*vendor_page(model, 0xC1), 0xC1}).value();
    caps.reading = parse_reading_page(VpdPage{*vendor_page(model, 0xD1), 0xD1}).value();
    caps.features = parse_features_page(VpdPage{*vendor_page(model, 0xE1), 0xE1}).value();
    return caps;
}

TEST(EmulatedImage, LibraryDecoderAgreesWithTheUnitsStream) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Rig rig(c.model);
        ScanSettings settings;
        settings.truncation = c.truncation;
        rig.unit.set_scan_settings(settings);
        const auto records = rig.scan(c.windows);
        std::optional<Truncation> truncation;
        if (!records.empty()) {
            const auto record = parse_cooperation_record(records[0]);
            ASSERT_TRUE(record);
            const auto* t = std::get_if<CooperationRecord::Truncate>(&record->value);
            ASSERT_NE(t, nullptr);
            truncation = t->truncation;
        }
        std::vector<Window> windows;
        for (const auto& w : c.windows) windows.push_back(decode_window_descriptor(w.bytes()).value());
        auto layout = build_image_layout(capabilities(c.model), windows, 1200, truncation);
        ASSERT_TRUE(layout) << display_string(layout.error());
        EXPECT_EQ(layout.value().first_record, c.shape.first);
        EXPECT_EQ(layout.value().later_record, c.shape.later);
        EXPECT_EQ(layout.value().record_cycle, c.shape.cycle);
        EXPECT_EQ(pass_bytes(layout.value()), pass_bytes(c.shape));

        Bytes stream = rig.read_all(c.shape, c.qualifier);
        if (c.shape.pixel_interleave) {  // an order the library does not decode yet
            EXPECT_FALSE(new_decoder(layout.value()));
            continue;
        }
        StripCursor cursor;
        strip_block(stream, cursor, layout.value());
        auto decoder = new_decoder(layout.value());
        ASSERT_TRUE(decoder) << display_string(decoder.error());
        // Rows read at once are corrected with the curves the unit hands out.
        if (layout.value().lines_per_block > 1) {
            const auto page = parse_ccd_measurement_page(VpdPage{*vendor_page(c.model, 0xE3), 0xE3});
            ASSERT_TRUE(page);
            const Reply curves = rig.run({0x28, 0, 0x91, 0, 0, 1, 0, 0xFF, 0xFF, 0x80});
            ASSERT_EQ(curves.status, kStatusGood);
            const auto words = decode_be_u16(std::span<const uint8_t>(curves.data).subspan(6));
            auto correction = ccd_row_correction(*page, words, layout.value().lines_at_once, 0);
            ASSERT_TRUE(correction);
            decoder.value().attach_ccd_correction(std::make_shared<const CcdCorrection>(std::move(*correction)));
        }
        Planes planes;
        reset_planes(planes, decoder.value());
        ASSERT_TRUE(decoder.value().push_block(stream, planes));
        ASSERT_TRUE(decoder.value().flush(planes));
        const auto truth = ground_truth(rig.unit, c.windows);
        ASSERT_TRUE(truth);
        const uint32_t px = truth->pixels;
        const uint32_t ln = truth->lines;
        for (std::size_t k = 0; k < truth->planes.size(); ++k) {
            const Plane& plane = k < planes.color.size() ? planes.color[k] : *planes.infrared;
            std::size_t wrong = 0;
            for (uint32_t y = 0; y < ln; ++y)
                for (uint32_t p = 0; p < px; ++p)
                    wrong += plane[std::size_t{px - 1 - p} * ln + y] != truth->planes[k][std::size_t{y} * px + p];
            EXPECT_EQ(wrong, 0u) << "plane " << k;
        }
    }
}

}  // namespace
}  // namespace kestro::emulator
