// Plain and thumbnail passes on every model over its own link: the planes of
// a pass over a frame's windows, and of the thumbnail pass over the holder,
// are what a perfect scan of the emulated film gives, for every colour
// ordering, sample width and number of readings the model offers, with and
// without infrared.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cpp/session/film_truth.h"
#include "cpp/session/linked_unit.h"
#include "emulator/image_stream.h"
#include "session/frame_windows.h"
#include "session/pass.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

// What each model's page 0xD1 offers (the LS-4000's pixel ordering aside),
// its optical resolution and the thumbnail resolution it scans at.
struct ModelOffer {
    Model model;
    uint16_t optical;
    std::vector<uint8_t> interleavings;
    std::vector<uint8_t> depths;
    bool multi_reading;
    uint16_t thumbnail_dpi;
};

const std::vector<ModelOffer>& model_offers() {
    static const std::vector<ModelOffer> offers = {
        {Model::LS40, 2900, {0x02}, {8, 12}, false, 181},
        {Model::LS50, 4000, {0x02}, {8, 14}, false, 250},
        {Model::LS4000, 4000, {0x02}, {8, 14}, true, 250},
        {Model::LS5000, 4000, {0x02}, {8, 16}, true, 250},
        {Model::LS8000, 4000, {0x02, 0x40}, {8, 14}, true, 250},
        {Model::LS9000, 4000, {0x02, 0x40}, {8, 16}, true, 250},
    };
    return offers;
}

struct Report {
    std::string stage;
    uint64_t pass = 0;
    uint64_t received = 0;
    uint64_t total = 0;
};

struct Progress {
    std::vector<Report> reports;
    ProgressCallback callback() {
        return [this](std::string_view stage, uint64_t pass, uint64_t received, uint64_t total) {
            reports.push_back({std::string(stage), pass, received, total});
            return false;
        };
    }
};

TEST(SessionPassModels, FramePassesMatchTheFilmForEveryOffer) {
    for (const ModelOffer& m : model_offers()) {
        LinkedUnit linked(m.model);
        emulator::Unit& unit = linked.unit();
        SCOPED_TRACE(std::string(emulator::model_name(m.model)) + " on " + linked.link());
        auto opened = Session::open(linked.open());
        ASSERT_TRUE(opened.ok()) << display_string(opened.error());
        Session& session = *opened;
        // The units that read several CCD rows at once measure them; the
        // others have nothing to correct.
        const bool multi_row = m.interleavings.size() > 1;
        ASSERT_EQ(session.ccd_correction() != nullptr, multi_row);

        // 120 by 96 film addresses, a whole number of CCD blocks on both
        // multi-row units at either resolution.
        const Rect frame{1000, 0, 1096, 120};
        const std::vector<uint8_t> sample_counts =
            m.multi_reading ? std::vector<uint8_t>{1, 4} : std::vector<uint8_t>{1};
        std::size_t passes = 0;
        for (uint16_t dpi : {m.optical, static_cast<uint16_t>(m.optical / 2)}) {
            for (uint8_t interleave : m.interleavings) {
                for (uint8_t depth : m.depths) {
                    for (uint8_t samples : sample_counts) {
                        for (bool infrared : {false, true}) {
                            SCOPED_TRACE(::testing::Message()
                                         << dpi << " dpi, interleaving " << int{interleave} << ", " << int{depth}
                                         << " bits, " << int{samples} << " readings, infrared " << infrared);
                            auto ws = windows_for_frame({dpi, samples, interleave, infrared}, session.caps(), frame);
                            ASSERT_TRUE(ws.ok()) << display_string(ws.error());
                            for (Window& w : *ws) w.bits_per_pixel = depth;

                            Planes planes;
                            Progress progress;
                            log::Capture capture(log::Level::Debug);
                            auto r = scan_pass(session, *ws, 1800s, planes, progress.callback());
                            ASSERT_TRUE(r.ok()) << display_string(r.error());
                            ++passes;

                            const auto truth = emulator::ground_truth(unit, unit_windows(unit, ids_of(*ws)));
                            ASSERT_TRUE(truth.has_value());
                            EXPECT_TRUE(r->complete);
                            EXPECT_EQ(r->pixels, truth->pixels);
                            EXPECT_EQ(r->lines, truth->lines);
                            EXPECT_EQ(r->layout.bits, depth);
                            EXPECT_EQ(r->layout.channels, ids_of(*ws));
                            EXPECT_FALSE(unit.scanning());
                            // A pass that reads all rows at once carries each
                            // row's difference; corrected, it is the film's.
                            EXPECT_EQ(differences(planes, *truth), 0u);

                            ASSERT_FALSE(progress.reports.empty());
                            for (const Report& rep : progress.reports) {
                                EXPECT_EQ(rep.stage, "scan");
                                EXPECT_EQ(rep.pass, 0u);
                                EXPECT_EQ(rep.total, pass_bytes(r->layout));
                            }
                            EXPECT_EQ(progress.reports.back().received, pass_bytes(r->layout));
                            const auto stats = capture.with_message("pass");
                            ASSERT_EQ(stats.size(), 1u);
                            EXPECT_EQ(stats[0].field("complete"), "true");
                            EXPECT_EQ(stats[0].field("blocks"), std::to_string(r->blocks));
                            EXPECT_EQ(capture.count("the unit gave less than the pass promised"), 0u);
                        }
                    }
                }
            }
        }
        EXPECT_EQ(passes, 2 * m.interleavings.size() * m.depths.size() * sample_counts.size() * 2);
    }
}

TEST(SessionPassModels, ThumbnailPassMatchesTheFilmOfTheWholeHolder) {
    for (const ModelOffer& m : model_offers()) {
        LinkedUnit linked(m.model);
        emulator::Unit& unit = linked.unit();
        SCOPED_TRACE(std::string(emulator::model_name(m.model)) + " on " + linked.link());
        auto opened = Session::open(linked.open());
        ASSERT_TRUE(opened.ok()) << display_string(opened.error());
        Session& session = *opened;
        // Each window goes out with the unit's start-up exposure of its colour.
        const uint32_t startup[] = {21000, 26000, 31000};
        for (uint8_t id = 1; id <= 3; ++id) unit.set_startup_exposure(id, startup[id - 1]);
        const bool offers = session.caps().features.offers_read(DataType::WhiteBalanceExposure);

        Planes planes;
        Progress progress;
        auto r = thumbnail_pass(session, planes, progress.callback());
        ASSERT_TRUE(r.ok()) << display_string(r.error());
        EXPECT_TRUE(r->complete);
        EXPECT_FALSE(unit.scanning());

        const auto scanned = unit_windows(unit, {1, 2, 3});
        ASSERT_EQ(scanned.size(), 3u);
        for (const auto& w : scanned) {
            EXPECT_EQ(w.kind, 0x02);
            EXPECT_EQ(w.x_dpi, m.thumbnail_dpi);
            EXPECT_EQ(w.interleaving, 0x02);
            EXPECT_EQ(w.exposure, offers ? startup[w.id - 1] : 0u);
        }
        const auto truth = emulator::ground_truth(unit, scanned);
        ASSERT_TRUE(truth.has_value());
        EXPECT_EQ(r->pixels, truth->pixels);
        EXPECT_EQ(r->lines, truth->lines);
        EXPECT_EQ(differences(planes, *truth), 0u);
        ASSERT_FALSE(progress.reports.empty());
        for (const Report& rep : progress.reports) {
            EXPECT_EQ(rep.stage, "discover");
            EXPECT_EQ(rep.pass, 0u);
        }
        EXPECT_EQ(progress.reports.back().received, pass_bytes(r->layout));
    }
}

// A unit whose CcdData block does not fit page 0xE3 (one word short) is
// scanned uncorrected, with the warning: a pass that reads all three rows of
// an LS-8000 at once then gives the middle row's lines as the film is and
// the outer rows' about 2 % brighter wherever the light reaches the first
// measuring point (1024).
TEST(SessionPassModels, CurvesThatDoNotFitTheirPageLeaveTheRowsUncorrected) {
    LinkedUnit linked(Model::LS8000);
    emulator::Unit& unit = linked.unit();
    unit.set_ccd_words(std::vector<uint16_t>(3 * 4 * 5 - 1, 1024));
    log::Capture capture(log::Level::Warn);
    auto opened = Session::open(linked.open());
    ASSERT_TRUE(opened.ok()) << display_string(opened.error());
    Session& session = *opened;
    EXPECT_EQ(session.ccd_correction(), nullptr);
    const auto warned =
        capture.with_message("the CCD curves do not match the page describing them, scanning uncorrected");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("got"), "59");

    auto ws = windows_for_frame({4000, 1, 0x40, false}, session.caps(), Rect{1000, 0, 1096, 120});
    ASSERT_TRUE(ws.ok()) << display_string(ws.error());
    for (Window& w : *ws) w.bits_per_pixel = 14;
    Planes planes;
    Progress progress;
    auto r = scan_pass(session, *ws, 1800s, planes, progress.callback());
    ASSERT_TRUE(r.ok()) << display_string(r.error());
    ASSERT_EQ(r->layout.lines_at_once, 3);
    // The unit's own curves, read whole: nothing owed, so the pass asked for
    // them no more than the open did (the page's header, then the page).
    EXPECT_FALSE(session.ccd_curves_owed());
    std::size_t curve_reads = 0;
    for (const auto& cdb : unit.commands()) curve_reads += cdb.size() == 10 && cdb[0] == 0x28 && cdb[2] == 0x91;
    EXPECT_EQ(curve_reads, 2u);
    const uint32_t gap = r->layout.gap_lines;
    const auto truth = emulator::ground_truth(unit, unit_windows(unit, ids_of(*ws)));
    ASSERT_TRUE(truth.has_value());
    const uint32_t P = truth->pixels, N = truth->lines;
    std::size_t middle_wrong = 0, outer_measured = 0, outer_wrong = 0;
    for (std::size_t k = 0; k < planes.color.size(); ++k) {
        for (uint32_t y = 0; y < N; ++y) {
            const uint32_t row = (y / gap) % 3;
            for (uint32_t p = 0; p < P; ++p) {
                const uint64_t t = truth->planes[k][std::size_t{y} * P + p];
                const uint64_t got = planes.color[k][std::size_t{P - 1 - p} * N + y];
                if (row == 1 || t < 1024) {
                    middle_wrong += got != t;
                } else {
                    ++outer_measured;
                    // 1.02 times the film's code, give or take the rounding.
                    outer_wrong += got * 1000 < t * 1019 || got * 1000 > t * 1021 + 1000;
                }
            }
        }
    }
    EXPECT_EQ(middle_wrong, 0u);
    EXPECT_GT(outer_measured, std::size_t{P} * N / 2);
    EXPECT_EQ(outer_wrong, 0u);
}

}  // namespace
}  // namespace kestro::testing
