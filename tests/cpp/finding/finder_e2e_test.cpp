// Frame discovery end to end: each model on its own link with the holder it
// has, so each of the four mechanisms runs against strips of negative and
// slide film (pictures, bright, dark, low-detail and blank frames; strips
// shorter than the holder; a feeder that slips). The frames found are held
// against where the film really has its frames, and the table discovery
// sends against what the unit then holds; a strip with nothing on it and a
// cancelled thumbnail pass send nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cpp/session/linked_unit.h"
#include "emulator/film.h"
#include "emulator/scan_settings.h"
#include "finding/finder.h"

namespace kestro {
namespace {

using emulator::FilmKind;
using emulator::FilmSpec;
using emulator::FrameContent;
using emulator::Model;

constexpr uint8_t kSend = 0x2A;

// Part of the strip a found frame takes in, in the strip's own addresses.
struct Span {
    int64_t top = 0;
    int64_t bottom = 0;
};

// A feeder moves the strip by its measured table: the frame whose top is
// an entry's top is scanned from where the strip shows that entry's count.
// Every other holder reads each address where it is.
Span film_span(const emulator::FilmStrip& film, const std::vector<emulator::MeasuredFrame>& measured, const Rect& r) {
    const int64_t length = int64_t{r.bottom} - r.top;
    if (film.holder().feeds) {
        for (const auto& m : measured) {
            if (m.top != r.top) continue;
            const int64_t at = film.position_of({m.perf_number, m.perf_decimal, m.pulse_number});
            return {at, at + length};
        }
        ADD_FAILURE() << "no measured entry for the frame at " << r.top;
    }
    return {r.top, r.bottom};
}

int64_t uncovered(const Span& s, const emulator::FrameTruth& t) {
    return std::max<int64_t>(s.top - t.top, 0) + std::max<int64_t>(int64_t{t.bottom} - s.bottom, 0);
}

struct Case {
    const char* name;
    Model model;
    std::optional<FilmSpec> film;  // nothing: the film the unit powers on with
    FramingMechanism mechanism;
    // Published and Address lay frames without looking at the film: these
    // exactly (from the unit's own pages).
    std::vector<Rect> frames;
    // True frames the mechanism does not take in (see each case).
    std::vector<std::size_t> missed;
};

std::vector<Rect> at_pitch(uint32_t count, uint32_t pitch, uint32_t length, uint32_t width) {
    std::vector<Rect> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(Rect{i * pitch, 0, i * pitch + length, width});
    return out;
}

const std::vector<Case>& cases() {
    const auto mixed = std::vector<FrameContent>{FrameContent::Bright,  FrameContent::Dark,  FrameContent::LowDetail,
                                                 FrameContent::Picture, FrameContent::Blank, FrameContent::Picture};
    static const std::vector<Case> all = {
        // clang-format off
        // Address: the Y axis's longest frame is the pitch. The LS-40 reaches
        // 0..26000 with a pitch of 4339: (26000 + 1) / 4339 = 5 frames,
        // although its adapter holds six (the sixth, 21809..25920, starts
        // before the last address but is not laid).
        {"LS-40 negative", Model::LS40, std::nullopt, FramingMechanism::Address, at_pitch(5, 4339, 4339, 2840), {5}},
        {"LS-40 two slides", Model::LS40, FilmSpec{FilmKind::Slide, 2, mixed, true, 0}, FramingMechanism::Address,
         at_pitch(5, 4339, 4339, 2840), {}},
        // LS-4000: (35904 + 1) / 5984 = 6 frames of 5984.
        {"LS-4000 negative", Model::LS4000, FilmSpec{FilmKind::Negative, std::nullopt, mixed, true, 0},
         FramingMechanism::Address, at_pitch(6, 5984, 5984, 3946), {}},
        // Perforation: a strip feeder that counts perforations.
        {"LS-50 negative", Model::LS50, std::nullopt, FramingMechanism::Perforation, {}, {}},
        {"LS-50 slide, mixed frames", Model::LS50, FilmSpec{FilmKind::Slide, std::nullopt, mixed, true, 0},
         FramingMechanism::Perforation, {}, {}},
        {"LS-50 negative, mixed frames, slipping", Model::LS50,
         FilmSpec{FilmKind::Negative, std::nullopt, mixed, false, 12}, FramingMechanism::Perforation, {}, {}},
        // A low-detail negative at the end of a short strip reads as flat as
        // the film base: the picture extent ends before it and it is not framed.
        {"LS-5000 four negatives, slipping", Model::LS5000,
         FilmSpec{FilmKind::Negative, 4,
                  {FrameContent::Dark, FrameContent::Blank, FrameContent::Bright, FrameContent::LowDetail}, true, 20},
         FramingMechanism::Perforation, {}, {3}},
        {"LS-5000 three slides, slipping back", Model::LS5000,
         FilmSpec{FilmKind::Slide, 3, {FrameContent::LowDetail, FrameContent::LowDetail, FrameContent::Dark}, true, -15},
         FramingMechanism::Perforation, {}, {}},
        {"LS-5000 one slide", Model::LS5000, FilmSpec{FilmKind::Slide, 1, {}, false, 0}, FramingMechanism::Perforation,
         {}, {}},
        // Published: every slot of the table filled. The LS-8000's slots are
        // 8600 long, rounded up to its block of 8 x 3 = 24 lines: 8616; the
        // LS-9000's 11024, rounded up to 16 x 4 = 64: 11072. Across, the
        // slots' own 100 + 8600.
        {"LS-8000 negative, full holder", Model::LS8000, std::nullopt, FramingMechanism::Published,
         {{500, 100, 9116, 8700}, {9700, 100, 18316, 8700}, {18900, 100, 27516, 8700}}, {}},
        {"LS-8000 slides, full holder", Model::LS8000,
         FilmSpec{FilmKind::Slide, std::nullopt, {FrameContent::Blank, FrameContent::Dark}, true, 0},
         FramingMechanism::Published, {{500, 100, 9116, 8700}, {9700, 100, 18316, 8700}, {18900, 100, 27516, 8700}},
         {}},
        {"LS-9000 negative, full holder", Model::LS9000, FilmSpec{FilmKind::Negative, 4, {}, true, 0},
         FramingMechanism::Published,
         {{300, 100, 11372, 8700}, {11700, 100, 22772, 8700}, {23100, 100, 34172, 8700}, {34500, 100, 45572, 8700}},
         {}},
        // Thumbnail: a table with an empty slot.
        {"LS-8000 two slides", Model::LS8000, FilmSpec{FilmKind::Slide, 2, {FrameContent::Dark, FrameContent::Bright}, true, 0},
         FramingMechanism::Thumbnail, {}, {}},
        // A low-detail first frame is framed, but from 468 addresses into it.
        {"LS-8000 two negatives, low detail first", Model::LS8000,
         FilmSpec{FilmKind::Negative, 2, {FrameContent::LowDetail, FrameContent::Picture}, true, 0},
         FramingMechanism::Thumbnail, {}, {0}},
        {"LS-9000 as it powers on", Model::LS9000, std::nullopt, FramingMechanism::Thumbnail, {}, {}},
        {"LS-9000 negatives, blank between", Model::LS9000,
         FilmSpec{FilmKind::Negative, 3, {FrameContent::Bright, FrameContent::Blank, FrameContent::Dark}, true, 0},
         FramingMechanism::Thumbnail, {}, {}},
        {"LS-9000 slides, blank between", Model::LS9000,
         FilmSpec{FilmKind::Slide, 3, {FrameContent::Picture, FrameContent::Blank, FrameContent::Picture}, true, 0},
         FramingMechanism::Thumbnail, {}, {}},
        {"LS-9000 one slide", Model::LS9000, FilmSpec{FilmKind::Slide, 1, {FrameContent::Picture}, true, 0},
         FramingMechanism::Thumbnail, {}, {}},
        // One picture after a blank frame that carries the dust and the
        // hair: the dust reads as detail, so the picture extent starts in
        // the blank frame, the fit takes one long frame over both and the
        // frame found (centred on it) stops 1476 addresses short of the
        // picture's end.
        {"LS-9000 a blank frame, then a picture", Model::LS9000,
         FilmSpec{FilmKind::Negative, 2, {FrameContent::Blank, FrameContent::Picture}, true, 0},
         FramingMechanism::Thumbnail, {}, {1}},
        // clang-format on
    };
    return all;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FrameDiscoveryEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(FrameDiscoveryEndToEnd, FramesFoundWhereTheFilmHasThem) {
    const Case& c = GetParam();
    testing::LinkedUnit linked(c.model);
    emulator::Unit& unit = linked.unit();
    SCOPED_TRACE(linked.link());
    if (c.film) unit.set_film(*c.film);
    auto opened = Session::open(linked.open());
    ASSERT_TRUE(opened.ok()) << display_string(opened.error());
    Session& session = *opened;
    ASSERT_EQ(framing_mechanism(session.caps()), c.mechanism);
    unit.clear_received();

    Planes planes;
    auto found = run_frame_discovery(session, std::nullopt, planes, {});
    ASSERT_TRUE(found.ok()) << display_string(found.error());
    ASSERT_FALSE(found->frames.empty());
    EXPECT_FALSE(unit.scanning());
    const bool measured = c.mechanism == FramingMechanism::Thumbnail || c.mechanism == FramingMechanism::Perforation;
    if (!measured) {
        EXPECT_EQ(found->frames, c.frames);
    }

    const emulator::FilmStrip film = unit.film();
    const std::vector<emulator::FrameTruth>& truth = film.frames();
    const std::vector<emulator::MeasuredFrame> table = unit.measured_frames();
    std::vector<Span> spans;
    for (const Rect& r : found->frames) spans.push_back(film_span(film, table, r));

    // Laid frames: every true frame with a picture lies inside a found
    // frame, but for a sliver of at most 2% of its length at an end.
    // Measured frames come from the fit on a thumbnail of grainy, noisy film,
    // which misses some pictures and misplaces some grids (the frames
    // benchmark measures how often): there, a picture at least lies inside a
    // found frame so, and the frames are in order along the strip.
    std::size_t pictures = 0, covered = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        if (truth[i].blank() || std::count(c.missed.begin(), c.missed.end(), i) != 0) continue;
        const int64_t length = int64_t{truth[i].bottom} - truth[i].top;
        int64_t best = length;
        for (const Span& s : spans) best = std::min(best, uncovered(s, truth[i]));
        ++pictures;
        if (best * 50 <= length) ++covered;
        if (!measured) {
            EXPECT_LE(best * 50, length) << "true frame " << i << " " << truth[i].top << ".." << truth[i].bottom;
        }
    }
    if (measured) {
        if (pictures > 0) {
            EXPECT_GE(covered, 1u) << covered << " of " << pictures << " pictures inside a found frame";
        }
        // Across, the holder's opening or the slots.
        for (std::size_t k = 0; k < spans.size(); ++k) {
            EXPECT_TRUE(k == 0 || spans[k].top > spans[k - 1].top) << "found frame " << k;
            const Rect& r = found->frames[k];
            if (c.mechanism == FramingMechanism::Thumbnail) {
                EXPECT_EQ(r.left, 100u);
                EXPECT_EQ(r.right, 8700u);
            } else {
                EXPECT_EQ(r.left, 0u);
                EXPECT_EQ(r.right, 3946u);
            }
        }
    }

    // What discovery sent is what the unit holds now.
    switch (c.mechanism) {
        case FramingMechanism::Published:
        case FramingMechanism::Address:
            EXPECT_EQ(testing::count_commands(unit, kSend), 0u);
            EXPECT_FALSE(found->thumbnail);
            EXPECT_FALSE(found->column_scale);
            EXPECT_FALSE(found->contrast);
            break;
        case FramingMechanism::Thumbnail: {
            // A frame of a 6x6 (LS-8000) or 6x7 (LS-9000) format, nominally
            // 8964 or 10945 addresses, rounded up to the line-gap block.
            const uint32_t length = c.model == Model::LS8000 ? 8976 : 11008;
            std::vector<emulator::SentFrame> want;
            for (const Rect& r : found->frames) {
                EXPECT_EQ(r.bottom - r.top, length);
                want.push_back({r.top, r.left, r.bottom - 1, r.right - 1});
            }
            EXPECT_EQ(unit.sent_frames(), want);
            EXPECT_EQ(session.frame_table(), SentFrameTable::boundary(found->frames));
            // A thumbnail line is 4000 / 250 = 16 addresses.
            EXPECT_EQ(found->column_scale, (ColumnScale{16, 1}));
            break;
        }
        case FramingMechanism::Perforation: {
            ASSERT_EQ(table.size(), found->frames.size());
            const auto* kept = session.frame_table().boundary2();
            ASSERT_NE(kept, nullptr);
            ASSERT_EQ(kept->size(), table.size());
            for (std::size_t k = 0; k < table.size(); ++k) {
                const FramePosition& p = (*kept)[k];
                EXPECT_EQ((emulator::MeasuredFrame{p.top, p.perf_number, p.perf_decimal, p.pulse_number}), table[k]);
                EXPECT_EQ(found->frames[k], (Rect{p.top, 0, p.top + 5959, 3946})) << k;  // 135 at 4000 dpi
            }
            // A thumbnail line spans 16 addresses of the strip as the
            // feeder moves it, 16 x (1000 + slip) / 1000 of the film.
            ASSERT_TRUE(found->column_scale);
            const double slip = c.film ? c.film->feed_slip_per_mille : 0;
            const double per_line = double(found->column_scale->num) / double(found->column_scale->den);
            EXPECT_NEAR(per_line, 16.0 * (1000.0 + slip) / 1000.0, 0.08);
            break;
        }
    }
    if (measured) {
        ASSERT_TRUE(found->thumbnail);
        EXPECT_TRUE(found->thumbnail->complete);
        EXPECT_TRUE(found->contrast);
        ASSERT_FALSE(planes.color.empty());
        EXPECT_EQ(planes.color[0].size(), found->thumbnail->pixels * found->thumbnail->lines);
    }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Strips, FrameDiscoveryEndToEnd, ::testing::ValuesIn(cases()), case_name);

// Stopping the thumbnail pass ends discovery as cancelled with nothing
// sent and no scan left running; the next discovery runs whole.
TEST(FrameDiscoveryCancel, ACancelledThumbnailEndsDiscovery) {
    for (Model model : {Model::LS50, Model::LS5000, Model::LS9000}) {
        testing::LinkedUnit linked(model);
        emulator::Unit& unit = linked.unit();
        SCOPED_TRACE(std::string(emulator::model_name(model)) + " on " + linked.link());
        auto opened = Session::open(linked.open());
        ASSERT_TRUE(opened.ok()) << display_string(opened.error());
        Session& session = *opened;
        unit.clear_received();

        uint64_t reports = 0;
        Planes planes;
        auto cancelled = run_frame_discovery(session, std::nullopt, planes,
                                             [&](std::string_view stage, uint64_t, uint64_t received, uint64_t total) {
                                                 EXPECT_EQ(stage, "discover");
                                                 ++reports;
                                                 return received > 0 && received < total;
                                             });
        ASSERT_FALSE(cancelled.ok());
        EXPECT_EQ(cancelled.error().kind(), ScannerError::Kind::Cancelled) << display_string(cancelled.error());
        EXPECT_GT(reports, 0u);
        EXPECT_FALSE(unit.scanning());
        EXPECT_EQ(testing::count_commands(unit, kSend), 0u);
        EXPECT_EQ(session.frame_table(), SentFrameTable{});

        Planes again;
        auto found = run_frame_discovery(session, std::nullopt, again, {});
        ASSERT_TRUE(found.ok()) << display_string(found.error());
        EXPECT_FALSE(found->frames.empty());
        EXPECT_LE(found->frames.size(), unit.film().frames().size());
    }
}

// No picture, no frames: an empty holder, a holder of bare film (every frame
// blank, dusty) and a short strip of two blank frames, read by a sensor as
// quiet as the unit's own or far noisier, have nothing to frame on either
// mechanism that takes a thumbnail. No frame is found, nothing is sent and
// the unit holds no table afterwards; the thumbnail and its column scale are
// answered all the same.
TEST(FrameDiscoveryNoPicture, NothingFoundNothingSent) {
    struct Film {
        const char* name;
        FilmSpec spec;
    };
    const std::vector<Film> films = {
        // clang-format off
        {"empty holder", FilmSpec{FilmKind::Negative, 0, {}, false, 0}},
        {"bare film", FilmSpec{FilmKind::Negative, std::nullopt, std::vector<FrameContent>(8, FrameContent::Blank), true, 0}},
        {"two blank frames", FilmSpec{FilmKind::Negative, 2, {FrameContent::Blank, FrameContent::Blank}, false, 0}},
        // clang-format on
    };
    // Negative film under the unit's own sensor, slide film under one ten
    // times as noisy with a tenth of its full well.
    const std::vector<std::pair<FilmKind, emulator::SensorNoise>> reads = {{FilmKind::Negative, {}},
                                                                           {FilmKind::Slide, {60, 4000}}};
    for (Model model : {Model::LS5000, Model::LS9000}) {
        for (const auto& [kind, noise] : reads) {
            for (const Film& f : films) {
                {
                    testing::LinkedUnit linked(model);
                    emulator::Unit& unit = linked.unit();
                    SCOPED_TRACE(std::string(emulator::model_name(model)) +
                                 (kind == FilmKind::Slide ? ", slide, " : ", negative, ") + f.name + ", read noise " +
                                 std::to_string(noise.read_noise));
                    FilmSpec spec = f.spec;
                    spec.kind = kind;
                    unit.set_film(spec);
                    emulator::ScanSettings settings = unit.scan_settings();
                    settings.exposure.noise = noise;
                    unit.set_scan_settings(settings);
                    if (unit.film().holder().slots && !unit.film().frames().empty()) {
                        // A holder with every slot filled publishes its table:
                        // without it the unit frames by a thumbnail.
                        emulator::Media media = unit.media();
                        media.frames.clear();
                        unit.set_media(media);
                    }
                    auto opened = Session::open(linked.open());
                    ASSERT_TRUE(opened.ok()) << display_string(opened.error());
                    ASSERT_EQ(framing_mechanism(opened->caps()),
                              model == Model::LS5000 ? FramingMechanism::Perforation : FramingMechanism::Thumbnail);
                    unit.clear_received();
                    Planes planes;
                    auto found = run_frame_discovery(*opened, std::nullopt, planes, {});
                    ASSERT_TRUE(found.ok()) << display_string(found.error());
                    EXPECT_TRUE(found->frames.empty());
                    EXPECT_EQ(testing::count_commands(unit, kSend), 0u);
                    EXPECT_TRUE(!unit.sent_frames() || unit.sent_frames()->empty());
                    EXPECT_TRUE(unit.measured_frames().empty());
                    EXPECT_EQ(opened->frame_table(), SentFrameTable{});
                    ASSERT_TRUE(found->thumbnail);
                    EXPECT_TRUE(found->thumbnail->complete);
                    EXPECT_TRUE(found->column_scale);
                    EXPECT_FALSE(found->contrast);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestro
