// The emulated unit's film and holders: where each model's holder puts the
// frames, what the film shows, the perforation count the unit reads, the
// frame table it publishes, and where it puts the film under a pass after it
// was sent a measured frame table. Expected positions are worked out by hand
// from the units' pages (optical steps: 2900 per inch on the LS-40, 4000 on
// the others).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "emulator/big_endian.h"
#include "emulator/film.h"
#include "emulator/holder.h"
#include "emulator/image_stream.h"
#include "emulator/unit.h"
#include "emulator/virtual_clock.h"

namespace kestro::emulator {
namespace {

using Bytes = std::vector<uint8_t>;

FilmStrip strip_of(Model model, const FilmSpec& spec = {}, uint32_t seed = 1) {
    return FilmStrip(holder_for(model, Unit::power_on_media(model), seed), spec, seed);
}

struct Rig {
    explicit Rig(Model model) : unit(model, clock) {
        // Window units in optical steps: the measurement page with divisor 4000.
        const Bytes page = {0, 0, 0, 0, 0x03, 0x06, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00};
        EXPECT_EQ(run({0x15, 0x10, 0, 0, 12, 0}, page).status, kStatusGood);
    }
    Reply run(Bytes cdb, Bytes data = {}) { return unit.execute(cdb, data); }
    void scan(const UnitWindow& w) {
        const auto d = w.bytes();
        Bytes data = {0, 0, 0, 0, 0, 0, 0, 50};
        data.insert(data.end(), d.begin(), d.end());
        ASSERT_EQ(run({0x24, 0, 0, 0, 0, 0, 0, 0, 58, 0}, data).status, kStatusGood);
        ASSERT_EQ(run({0x1B, 0, 0, 0, 1, 0}, {w.id}).status, kStatusGood);
    }
    // The Perforation page's readings: number, quarter and pulse of each.
    std::vector<PerforationCount> perforation_page() {
        const Reply r = run({0x28, 0, 0x8E, 0, 0, 0, 0x01, 0, 0, 0});
        EXPECT_EQ(r.status, kStatusGood);
        std::vector<PerforationCount> out;
        const std::size_t body = 6;
        const std::size_t n = (wire::be24(r.data, body) - 1) / 4;
        EXPECT_EQ(r.data.at(body + 3), 4);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = body + 4 + 4 * i;
            out.push_back(PerforationCount{wire::be16(r.data, at), static_cast<uint8_t>(r.data.at(at + 2) & 0x7F),
                                           r.data.at(at + 3)});
        }
        return out;
    }

    VirtualClock clock;
    Unit unit;
};

UnitWindow window(uint8_t kind, uint16_t dpi, uint32_t x, uint32_t y, uint32_t width, uint32_t length) {
    UnitWindow w;
    w.id = 1;
    w.x_dpi = w.y_dpi = dpi;
    w.x = x;
    w.y = y;
    w.width = width;
    w.length = length;
    w.composition = 5;
    w.bits = 8;
    w.kind = kind;
    w.mode = 0x02;
    w.interleaving = 0x02;
    return w;
}

// Where each model's holder puts the frames, from its pages: the slots of the
// published table; 135 frames centred in the address pitch (Y extent 4339 on
// the LS-40, 5984 on the LS-4000), 2 mm of base between them (228 and 314
// steps); or, on the feeders, eight perforations apart: 8 x 4.7498 mm =
// 5984 steps, the first top 157 +- 78 steps in.
TEST(EmulatedFilm, EachModelsHolderPutsItsFramesWhereItsPagesSay) {
    struct Row {
        Model model;
        std::size_t frames;  // on the power-on strip
        std::vector<uint32_t> tops;  // every place; empty: checked by pitch
        uint32_t length;
        bool perforated, feeds, slots;
        uint32_t pitch;
    };
    const Row rows[] = {
        {Model::LS40, 6, {114, 4453, 8792, 13131, 17470, 21809}, 4111, true, false, false, 4339},
        {Model::LS4000, 6, {157, 6141, 12125, 18109, 24093, 30077}, 5670, true, false, false, 5984},
        {Model::LS50, 6, {}, 5670, true, true, false, 5984},
        {Model::LS5000, 6, {}, 5670, true, true, false, 5984},
        {Model::LS8000, 3, {500, 9700, 18900}, 8600, false, false, true, 0},
        {Model::LS9000, 3, {300, 11700, 23100, 34500}, 11024, false, false, true, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(model_name(r.model));
        Unit unit(r.model);
        const FilmStrip film = unit.film();
        const Holder& h = film.holder();
        EXPECT_EQ(film.frames().size(), r.frames);
        EXPECT_EQ(h.perforated, r.perforated);
        EXPECT_EQ(h.feeds, r.feeds);
        EXPECT_EQ(h.slots, r.slots);
        EXPECT_EQ(h.pitch, r.pitch);
        if (!r.tops.empty()) {
            ASSERT_EQ(h.places.size(), r.tops.size());
            for (std::size_t i = 0; i < r.tops.size(); ++i) EXPECT_EQ(h.places[i].top, r.tops[i]) << i;
        } else {
            ASSERT_EQ(h.places.size(), 6u);
            const uint32_t first = h.places[0].top;
            EXPECT_GE(first, 79u);
            EXPECT_LE(first, 235u);
            const uint32_t offsets[] = {0, 5984, 11968, 17952, 23936, 29920};
            for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(h.places[i].top - first, offsets[i]) << i;
        }
        for (const FrameTruth& f : film.frames()) {
            EXPECT_EQ(f.bottom - f.top, r.length);
            EXPECT_EQ(f.left, 0u);
            EXPECT_FALSE(f.blank());
        }
        // Address framing lays frame i at i x the pitch: each picture lies in
        // its own pitch.
        if (!r.feeds && !r.slots) {
            for (std::size_t i = 0; i < film.frames().size(); ++i) {
                EXPECT_GE(film.frames()[i].top, i * r.pitch);
                EXPECT_LE(film.frames()[i].bottom, (i + 1) * r.pitch);
            }
        }
    }
    // The LS-9000's fourth slot has no film in it: the light passes clear.
    const FilmStrip ls9000 = Unit(Model::LS9000).film();
    EXPECT_EQ(ls9000.transmittance(4000, 34500 + 5000, 2), kClear);
    EXPECT_LT(ls9000.transmittance(4000, 23100 + 5000, 2), kClear);
}

// Other holders lay their film at its own pitch (1/4000 inch: 6x7 10945,
// IX240 4756, 16 mm 3150, so as many steps at 4000 per inch), 2 mm of base
// (314 steps) between pictures. A slotted holder starts 2 mm in and shows
// its slots in the unit's table once the film is put in.
TEST(EmulatedFilm, OtherHoldersLayTheirFilmAtItsOwnPitch) {
    {
        Unit unit(Model::LS8000);
        Media m = unit.media();
        m.adapter = 27;
        unit.set_media(m);
        unit.set_film(FilmSpec{});
        const FilmStrip film = unit.film();
        ASSERT_EQ(film.frames().size(), 3u);  // 314, 11259, 22204; 33149 is past the last origin 28000
        EXPECT_EQ(film.frames()[1].top, 11259u);
        EXPECT_EQ(film.frames()[2].bottom - film.frames()[2].top, 10631u);
        EXPECT_FALSE(film.perforated());
        const std::vector<FrameSlot> table = unit.media().frames;
        ASSERT_EQ(table.size(), 3u);
        EXPECT_EQ(table[2], (FrameSlot{100, 22204, 8600, 10631}));
    }
    struct Row {
        uint8_t adapter;
        std::size_t frames;
        uint32_t pitch;
    };
    // The LS-50's Y axis reaches 35904: 7 IX240 frames, 11 of 16 mm.
    for (const Row& r : {Row{53, 7, 4756}, Row{18, 11, 3150}}) {
        Unit unit(Model::LS50);
        Media m = unit.media();
        m.adapter = r.adapter;
        unit.set_media(m);
        const FilmStrip film = unit.film();
        EXPECT_FALSE(film.holder().feeds);
        EXPECT_FALSE(film.perforated());
        ASSERT_EQ(film.frames().size(), r.frames);
        for (std::size_t i = 0; i < r.frames; ++i) EXPECT_EQ(film.frames()[i].top, i * r.pitch + 157) << i;
    }
    // Nothing loaded: no film, no frames.
    Unit empty(Model::LS40);
    empty.set_media(Media::nothing());
    EXPECT_TRUE(empty.film().frames().empty());
}

TEST(EmulatedFilm, AShortStripEndsAfterItsLastFrameAndTheRestOfTheHolderIsClear) {
    FilmSpec spec;
    spec.frames = 2;
    const FilmStrip film = strip_of(Model::LS40, spec);
    ASSERT_EQ(film.frames().size(), 2u);
    // Halfway between the second picture (ending at 4453 + 4111 = 8564) and
    // the third place (8792).
    EXPECT_EQ(film.strip_end(), 8678u);
    // Film base up to its end (its grain, 2 % of it, within five times that).
    EXPECT_NEAR(film.transmittance(1000, 8677, 1), film.base(1), film.base(1) / 10);
    for (uint8_t ch : {uint8_t{1}, uint8_t{2}, uint8_t{3}, kInfraredChannel})
        EXPECT_EQ(film.transmittance(1000, 8678 + 2000, ch), kClear);
}

// A speck covers 60000 of 65535 parts of the light over its whole disc and
// nothing beside it: around every speck (its box and two steps more), the
// dusty strip reads what the same strip without dust reads, times 5535 / 65535
// inside a disc and unchanged outside. Points within a few steps of the
// hair's line are left out. Several seeds and holders put specks of every
// size at every offset along the strip.
TEST(EmulatedFilm, ASpeckCoversItsWholeDiscAndNothingBesideIt) {
    std::size_t inside = 0, beside = 0;
    for (Model model : {Model::LS40, Model::LS50, Model::LS8000}) {
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            FilmSpec clean_spec;
            clean_spec.dust = false;
            const FilmStrip dusty = strip_of(model, {}, seed);
            const FilmStrip clean = strip_of(model, clean_spec, seed);
            ASSERT_EQ(dusty.specks().size(), 12u);
            ASSERT_TRUE(dusty.hair());
            const Hair& hair = *dusty.hair();
            const double ex = double(hair.x1 - hair.x0), ey = double(hair.y1 - hair.y0);
            auto near_hair = [&](int64_t x, int64_t y) {
                const double cross = double(x - hair.x0) * ey - double(y - hair.y0) * ex;
                return std::abs(cross) <= (hair.width + 3.0) * std::sqrt(ex * ex + ey * ey);
            };
            auto in_a_disc = [&](int64_t x, int64_t y) {
                return std::any_of(dusty.specks().begin(), dusty.specks().end(), [&](const Speck& s) {
                    const int64_t dx = x - s.x, dy = y - s.y;
                    return dx * dx + dy * dy <= int64_t{s.radius} * s.radius;
                });
            };
            for (const Speck& s : dusty.specks()) {
                const int64_t r = int64_t{s.radius} + 2;
                for (int64_t y = std::max<int64_t>(int64_t{s.y} - r, 0); y <= int64_t{s.y} + r; ++y) {
                    for (int64_t x = std::max<int64_t>(int64_t{s.x} - r, 0); x <= int64_t{s.x} + r; ++x) {
                        if (near_hair(x, y)) continue;
                        const bool covered = in_a_disc(x, y);
                        const uint32_t bare = clean.transmittance(uint32_t(x), uint32_t(y), 1);
                        ASSERT_EQ(dusty.transmittance(uint32_t(x), uint32_t(y), 1),
                                  covered ? bare * 5535 / 65535 : bare)
                            << emulator::model_name(model) << ", seed " << seed << ", at " << x << "," << y
                            << (covered ? " (in a speck)" : "");
                        ++(covered ? inside : beside);
                    }
                }
            }
        }
    }
    EXPECT_GT(inside, 10000u);
    EXPECT_GT(beside, 10000u);
}

// Negative film base carries the orange mask (red passes best, blue least)
// and is clear to infrared; slide film is nearly opaque where unexposed. A
// bright scene makes a negative denser and a slide clearer.
TEST(EmulatedFilm, NegativeAndSlideTurnTheSceneIntoTransmittanceTheirOwnWay) {
    FilmSpec spec;
    spec.content = {FrameContent::Bright, FrameContent::Dark, FrameContent::LowDetail, FrameContent::Picture};
    spec.dust = false;
    FilmSpec slide = spec;
    slide.kind = FilmKind::Slide;
    const FilmStrip neg = strip_of(Model::LS4000, spec);
    const FilmStrip pos = strip_of(Model::LS4000, slide);

    EXPECT_GT(neg.base(1), neg.base(2));
    EXPECT_GT(neg.base(2), neg.base(3));
    EXPECT_GE(neg.base(3), 16384);  // the mask is a tint, not a dense film
    for (uint8_t ch : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{3}}) EXPECT_LT(pos.base(ch), 1000) << int(ch);
    EXPECT_GT(neg.base(kInfraredChannel), 50000);
    EXPECT_GT(pos.base(kInfraredChannel), 50000);

    struct Stats {
        double mean = 0, spread = 0;
    };
    auto stats = [](const FilmStrip& f, std::size_t frame, uint8_t ch) {
        const FrameTruth& t = f.frames()[frame];
        std::vector<double> v;
        for (uint32_t y = t.top + 20; y < t.bottom - 20; y += 97)
            for (uint32_t x = t.left + 20; x < t.right - 20; x += 89) v.push_back(f.transmittance(x, y, ch));
        Stats s;
        for (double a : v) s.mean += a / static_cast<double>(v.size());
        for (double a : v) s.spread += (a - s.mean) * (a - s.mean) / static_cast<double>(v.size());
        return s;
    };
    for (uint8_t ch : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
        SCOPED_TRACE(int(ch));
        EXPECT_GT(stats(pos, 0, ch).mean, 4 * stats(pos, 1, ch).mean);  // bright slide, dark slide
        EXPECT_LT(stats(neg, 0, ch).mean, stats(neg, 1, ch).mean / 2);  // bright negative is dense
        // Low detail: an even tone, far flatter than a picture, spread by
        // little more than the film's grain (2 % of its level).
        const Stats low = stats(pos, 2, ch);
        EXPECT_LT(low.spread * 10, stats(pos, 3, ch).spread);
        EXPECT_LT(std::sqrt(low.spread), 0.03 * low.mean);
        EXPECT_GT(low.spread, 0.0);
    }
}

// A frame never exposed reads as the base between the frames, in every
// channel, everywhere: its level, spread only by the film's grain (2 % of
// the level); the picture beside it does not.
TEST(EmulatedFilm, ABlankFrameReadsFlatAsTheFilmBase) {
    for (FilmKind kind : {FilmKind::Negative, FilmKind::Slide}) {
        FilmSpec spec;
        spec.kind = kind;
        spec.content = {FrameContent::Picture, FrameContent::Blank};
        const FilmStrip film = strip_of(Model::LS4000, spec);
        ASSERT_TRUE(film.frames()[1].blank());
        ASSERT_FALSE(film.frames()[0].blank());
        const FrameTruth& blank = film.frames()[1];
        // The dust lies over the first three frames: look past it.
        auto dusty = [&](uint32_t x, uint32_t y) {
            return std::any_of(film.specks().begin(), film.specks().end(), [&](const Speck& s) {
                return std::abs(int64_t{x} - s.x) <= s.radius + 1 && std::abs(int64_t{y} - s.y) <= s.radius + 1;
            });
        };
        for (uint8_t ch : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{3}, kInfraredChannel}) {
            std::size_t looked = 0;
            double sum = 0, squares = 0;
            const double base = film.base(ch);
            for (uint32_t y = blank.top; y < blank.bottom; y += 13) {
                for (uint32_t x = blank.left; x < blank.right; x += 11) {
                    if (dusty(x, y)) continue;
                    const double t = film.transmittance(x, y, ch);
                    ASSERT_NEAR(t, base, base / 8 + 1) << int(ch) << " at " << x << "," << y;
                    sum += t - base;
                    squares += (t - base) * (t - base);
                    ++looked;
                }
            }
            EXPECT_GT(looked, 100000u);
            const double n = static_cast<double>(looked);
            EXPECT_NEAR(sum / n, 0.0, base / 1000 + 1) << int(ch);
            EXPECT_LE(std::sqrt(squares / n), 0.021 * base + 1) << int(ch);
            const FrameTruth& picture = film.frames()[0];
            EXPECT_NE(film.transmittance(picture.left + 1500, picture.top + 2500, ch),
                      film.transmittance(picture.left + 2500, picture.top + 3500, ch));
        }
    }
}

// The perforation count on the LS-50: one perforation per 4.7498 mm (748
// steps), in quarters of 64 pulses; eight perforations, 32 quarters, per
// frame pitch.
TEST(EmulatedFilm, TheUnitCountsEightPerforationsPerFramePitch) {
    const FilmStrip film = strip_of(Model::LS50);
    const std::vector<uint32_t> holes = film.perforations();
    ASSERT_GE(holes.size(), 40u);
    EXPECT_LT(holes[0], 748u);
    for (std::size_t k = 1; k < holes.size(); ++k) EXPECT_EQ(holes[k] - holes[k - 1], 748u) << k;
    // A hole passing the reading line moves the count on by one.
    for (std::size_t k = 0; k < 12; ++k) {
        EXPECT_EQ(film.count_at(holes[k] + 1).number, k + 1) << k;
        EXPECT_EQ(film.count_at(int64_t{holes[k]} - 1).number, k) << k;
    }
    auto pulses = [](const PerforationCount& c) { return int64_t{c.number} * 256 + c.quarter * 64 + c.pulse; };
    const auto& frames = film.frames();
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        const int64_t d = pulses(film.count_at(frames[i + 1].top)) - pulses(film.count_at(frames[i].top));
        EXPECT_NEAR(static_cast<double>(d), 8 * 256.0, 1.0) << i;
    }
    // The count's inverse lands on the first point with that count.
    for (uint32_t y : {frames[2].top, frames[4].top + 77u, holes[9] + 3u}) {
        const PerforationCount c = film.count_at(y);
        const int64_t at = film.position_of(c);
        EXPECT_EQ(film.count_at(at), c);
        EXPECT_NE(film.count_at(at - 1), c);
        EXPECT_LE(at, int64_t{y});
        EXPECT_GT(at, int64_t{y} - 3);
    }
    // Unperforated roll film counts nothing.
    EXPECT_EQ(strip_of(Model::LS8000).count_at(5000), PerforationCount{});
}

// The table a publishing unit shows follows the strip: a slot per place,
// length 0 where the strip has no frame.
TEST(EmulatedFilm, ThePublishedTableShowsTheStripsFramesAndEmptySlots) {
    Unit unit(Model::LS9000);
    auto page = [&] { return unit.execute(Bytes{0x12, 0x01, 0xC8, 0, 0xFF, 0}, {}).data; };
    // At power-on, the page as the unit's tables hold it: slots at 300,
    // 11700, 23100 and 34500, each 100 in and 8600 wide, 11024 long but the
    // last.
    Bytes expected = {0x06, 0xC8, 0x00, 0x41, 0x04};
    auto slot = [&](uint32_t top, uint32_t length) {
        wire::put32(expected, 100);
        wire::put32(expected, top);
        wire::put32(expected, 8600);
        wire::put32(expected, length);
    };
    slot(300, 11024), slot(11700, 11024), slot(23100, 11024), slot(34500, 0);
    EXPECT_EQ(page(), expected);

    FilmSpec two;
    two.frames = 2;
    unit.set_film(two);
    expected.resize(5);
    slot(300, 11024), slot(11700, 11024), slot(23100, 0), slot(34500, 0);
    EXPECT_EQ(page(), expected);
    EXPECT_EQ(unit.film().frames().size(), 2u);

    unit.set_film(FilmSpec{});  // a full holder
    expected.resize(5);
    slot(300, 11024), slot(11700, 11024), slot(23100, 11024), slot(34500, 11024);
    EXPECT_EQ(page(), expected);
    EXPECT_EQ(unit.film().frames().size(), 4u);

    // A test can still publish any table it likes.
    Media m = unit.media();
    m.frames.clear();
    unit.set_media(m);
    EXPECT_EQ(page(), (Bytes{0x06, 0xC8, 0x00, 0x01, 0x00}));
}

// On a feeder that slips 2 % the thumbnail's lines run 16.32 steps of film
// apart, and the Perforation page shows the count at each. A window whose top
// is an entry of the measured table lands where that entry's count was read;
// one off the table lands where the slip takes it.
TEST(EmulatedFilm, AFeederPositionsAFrameScanByTheMeasuredTable) {
    Rig rig(Model::LS50);
    FilmSpec spec;
    spec.feed_slip_per_mille = 20;
    rig.unit.set_film(spec);
    const FilmStrip film = rig.unit.film();

    rig.scan(window(0x02, 250, 0, 0, 3946, 35904));
    ASSERT_EQ(rig.run({0xC0, 0, 0, 0, 0, 0}).status, kStatusGood);
    const std::vector<PerforationCount> readings = rig.perforation_page();
    ASSERT_EQ(readings.size(), 35904u / 16);
    for (std::size_t n : {std::size_t{0}, std::size_t{700}, std::size_t{2243}})
        EXPECT_EQ(readings[n], film.count_at(static_cast<int64_t>(n * 16 * 1020 / 1000))) << n;
    // The span of the count measures the film: quarters x 187 steps over
    // the lines between, 16.32 steps a line.
    const int64_t q0 = readings[100].number * 4 + readings[100].quarter;
    const int64_t q1 = readings[2100].number * 4 + readings[2100].quarter;
    EXPECT_NEAR(static_cast<double>((q1 - q0) * 4000 * 47498 / 1016000) / 2000.0, 16.32, 0.1);

    // Frame 3 by its true top: the thumbnail line nearest it and its count.
    const uint32_t top = film.frames()[2].top;
    const std::size_t line = (top * 1000 + 8160) / 16320;
    const PerforationCount c = readings.at(line);
    Bytes table = {0x00, 0x0A, 0x01, 0x00};
    wire::put32(table, top);
    wire::put16(table, c.number);
    table.insert(table.end(), {c.quarter, c.pulse});
    ASSERT_EQ(rig.run({0x2A, 0, 0x8F, 0, 0, 3, 0, 0, 12, 0}, table).status, kStatusGood);

    const auto on = unit_pass(rig.unit, {window(0x01, 4000, 1000, top, 500, 40)});
    ASSERT_TRUE(on);
    EXPECT_EQ(on->film_line(0), film.position_of(c));
    EXPECT_LE(std::abs(on->film_line(0) - int64_t{top}), 12);
    EXPECT_EQ(on->film_line(39), on->film_line(0) + 39);
    // What the pass shows is the film there.
    const auto truth = ground_truth(rig.unit, {window(0x01, 4000, 1000, top, 500, 40)});
    ASSERT_TRUE(truth);
    const uint32_t line0 = static_cast<uint32_t>(on->film_line(0));
    EXPECT_EQ(truth->planes[0][0], film.sense(expose(film.transmittance(1000, line0, 1), 0, 256, 40000, 255), 255, 1000,
                                              line0, 1, rig.unit.scan_settings().exposure.noise));

    // 100 steps further down is no entry: 2 % of the way slips in.
    const auto off = unit_pass(rig.unit, {window(0x01, 4000, 1000, top + 100, 500, 40)});
    ASSERT_TRUE(off);
    EXPECT_EQ(off->film_line(0), int64_t{top + 100} * 1020 / 1000);
    // A unit whose holder registers its frames reads each address in place.
    Rig stage_rig(Model::LS4000);
    const auto stage = unit_pass(stage_rig.unit, {window(0x01, 4000, 1000, top, 500, 40)});
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->film_line(0), int64_t{top});
}

}  // namespace
}  // namespace kestro::emulator
