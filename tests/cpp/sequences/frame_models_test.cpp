// The one-frame sequences on every model over its own link, on frames that
// frame discovery found: the planes of a frame scan are what the film shows
// where the unit puts it (a slipping feeder included), the measured frame
// table is back on the unit after every sequence, failed and cancelled ones
// included, and a cleaned scan of a dusty frame loses the film's dust, the
// same again on the next scan of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cpp/session/film_truth.h"
#include "cpp/session/linked_unit.h"
#include "emulator/image_stream.h"
#include "finding/finder.h"
#include "sequences/frame.h"

namespace kestro {
namespace {

using emulator::FilmKind;
using emulator::FilmSpec;
using emulator::Model;
using testing::differences;
using testing::sample;
using testing::to_16;

constexpr uint8_t kSend = 0x2A;
constexpr uint8_t kBoundary2 = 0x8F;

// SEND(10) commands of the Boundary2 page the unit took, in order.
std::vector<emulator::ReceivedCommand> boundary2_sends(const emulator::Unit& unit) {
    std::vector<emulator::ReceivedCommand> out;
    for (const auto& c : unit.received()) {
        if (c.cdb.size() > 2 && c.cdb[0] == kSend && c.cdb[2] == kBoundary2 && c.status == 0) out.push_back(c);
    }
    return out;
}

// The unit's windows of the pass, in the pass's channel order.
std::vector<emulator::UnitWindow> pass_windows(const emulator::Unit& unit, const PassResult& pass) {
    return testing::unit_windows(unit, pass.layout.channels);
}

struct ModelCase {
    Model model;
    FilmSpec film;
    FramingMechanism mechanism;
    uint16_t dpi;        // a tenth of the optical resolution
    uint16_t clean_dpi;  // what shows a speck of a few steps as a few pixels
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << emulator::model_name(c.model); }

const std::vector<ModelCase>& model_cases() {
    static const std::vector<ModelCase> all = {
        {Model::LS40, FilmSpec{FilmKind::Negative, std::nullopt, {}, true, 0}, FramingMechanism::Address, 290, 580},
        {Model::LS50, FilmSpec{FilmKind::Slide, std::nullopt, {}, true, 15}, FramingMechanism::Perforation, 400, 800},
        {Model::LS4000, FilmSpec{FilmKind::Slide, std::nullopt, {}, true, 0}, FramingMechanism::Address, 400, 800},
        {Model::LS5000, FilmSpec{FilmKind::Negative, 4, {}, true, -10}, FramingMechanism::Perforation, 400, 800},
        {Model::LS8000, FilmSpec{FilmKind::Negative, std::nullopt, {}, true, 0}, FramingMechanism::Published, 400, 500},
        {Model::LS9000, FilmSpec{FilmKind::Slide, 3, {}, true, 0}, FramingMechanism::Thumbnail, 400, 500},
    };
    return all;
}

// A unit of the model with the case's film, a session on it and the frames
// discovery found.
struct Discovered {
    explicit Discovered(const ModelCase& c) : linked(c.model) {
        linked.unit().set_film(c.film);
        auto opened = Session::open(linked.open());
        if (!opened) {
            ADD_FAILURE() << display_string(opened.error());
            return;
        }
        session.emplace(std::move(opened).value());
        EXPECT_EQ(framing_mechanism(session->caps()), c.mechanism);
        Planes thumbnail;
        auto found = run_frame_discovery(*session, std::nullopt, thumbnail, {});
        if (!found) {
            ADD_FAILURE() << display_string(found.error());
            return;
        }
        frames = std::move(found->frames);
        measured = unit().measured_frames();
        sent = unit().sent_frames();
        unit().clear_received();
    }
    emulator::Unit& unit() const { return linked.unit(); }
    bool ready() const { return session.has_value() && frames.size() >= 2; }

    // The unit holds what discovery left: the measured table on a feeder,
    // the Boundary table where one was sent.
    void expect_tables_kept() const {
        EXPECT_EQ(unit().measured_frames(), measured);
        EXPECT_EQ(unit().sent_frames(), sent);
        EXPECT_FALSE(unit().scanning());
    }

    testing::LinkedUnit linked;
    std::optional<Session> session;
    std::vector<Rect> frames;
    std::vector<emulator::MeasuredFrame> measured;
    std::optional<std::vector<emulator::SentFrame>> sent;
};

FrameScanOptions hold(std::optional<Exposures> exposures) {
    FrameScanOptions o;
    o.exposures = std::move(exposures);
    o.focus = FocusRequest{FocusRequest::Hold{}};
    return o;
}

// The film lines a pass saw start where the unit's table puts the frame: on a
// feeder where the strip shows the count of the frame's measured entry,
// elsewhere at the frame's own top (within 2% of its length for the window's
// units). Whether discovery put the frame over a picture is the frames
// benchmark's to measure.
void expect_where_the_table_puts(const emulator::Unit& unit, const PassResult& pass, const Rect& frame) {
    const auto plan = emulator::unit_pass(unit, pass_windows(unit, pass));
    ASSERT_TRUE(plan);
    const emulator::FilmStrip film = unit.film();
    int64_t want = frame.top;
    if (film.holder().feeds) {
        const auto measured = unit.measured_frames();
        const auto entry = std::find_if(measured.begin(), measured.end(),
                                        [&](const emulator::MeasuredFrame& m) { return m.top == frame.top; });
        ASSERT_NE(entry, measured.end()) << "no measured entry at " << frame.top;
        want = film.position_of({entry->perf_number, entry->perf_decimal, entry->pulse_number});
    }
    EXPECT_LE(std::abs(plan->film_line(0) - want) * 50, int64_t{frame.bottom} - frame.top)
        << "film line " << plan->film_line(0) << ", the table's " << want;
}

class FrameSequencesOnModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(FrameSequencesOnModel, ScanMeterAndFocusADiscoveredFrame) {
    const ModelCase& c = GetParam();
    Discovered d(c);
    SCOPED_TRACE(d.linked.link());
    ASSERT_TRUE(d.ready());
    emulator::Unit& unit = d.unit();
    Session& session = *d.session;
    const Rect frame = d.frames[1];
    const ScanRecipe recipe{c.dpi, 1, 0x02, false};

    // Given exposures, one for each channel a window may have: each
    // window takes its channel's; no metering pass runs.
    const Exposures given = {{Channel::from_code(0), 21000},
                             {Channel::from_code(1), 23000},
                             {Channel::from_code(2), 27000},
                             {Channel::from_code(3), 31000}};
    Planes planes;
    auto scan = scan_one_frame(session, recipe, frame, hold(given), planes, {});
    ASSERT_TRUE(scan.ok()) << display_string(scan.error());
    EXPECT_EQ(scan->exposures, given);
    EXPECT_TRUE(scan->pass.complete);
    EXPECT_EQ(scan->focus.outcome, FocusOutcome::Skipped);
    for (const auto& w : pass_windows(unit, scan->pass)) EXPECT_EQ(w.exposure, given.at(Channel::from_code(w.id)));
    auto truth = emulator::ground_truth(unit, pass_windows(unit, scan->pass));
    ASSERT_TRUE(truth);
    EXPECT_EQ(truth->pixels, scan->pass.pixels);
    EXPECT_EQ(truth->lines, scan->pass.lines);
    EXPECT_EQ(differences(planes, *truth, scan->pass.layout.bits), 0u);
    expect_where_the_table_puts(unit, scan->pass, frame);
    d.expect_tables_kept();

    // Metered, with the infrared plane: every window, the infrared one
    // included, is exposed with what metering answered, and metering the
    // frame on its own answers the same.
    const ScanRecipe infrared{c.dpi, 1, 0x02, true};
    Planes metered_planes;
    auto metered = scan_one_frame(session, infrared, frame, hold(std::nullopt), metered_planes, {});
    ASSERT_TRUE(metered.ok()) << display_string(metered.error());
    ASSERT_FALSE(metered->exposures.empty());
    for (const auto& w : pass_windows(unit, metered->pass)) {
        EXPECT_EQ(w.exposure, metered->exposures.at(Channel::from_code(w.id))) << int{w.id};
    }
    ASSERT_TRUE(metered_planes.infrared);
    truth = emulator::ground_truth(unit, pass_windows(unit, metered->pass));
    ASSERT_TRUE(truth);
    EXPECT_EQ(differences(metered_planes, *truth, metered->pass.layout.bits), 0u);
    d.expect_tables_kept();

    auto exposures = meter_one_frame(session, infrared, frame, false, {});
    ASSERT_TRUE(exposures.ok()) << display_string(exposures.error());
    EXPECT_EQ(*exposures, metered->exposures);
    d.expect_tables_kept();

    // Autofocus at the frame's centre reaches the unit's focus peak.
    unit.set_focus_peak(345);
    auto focus = focus_one_frame(session, frame, FocusRequest{FocusRequest::Point{0.5f, 0.5f, std::nullopt}});
    ASSERT_TRUE(focus.ok()) << display_string(focus.error());
    EXPECT_EQ(*focus, (FocusResult{FocusOutcome::Focused, uint16_t{345}}));
    EXPECT_EQ(unit.lens(), 345u);
    d.expect_tables_kept();

    // Only a feeder's table is ever sent, and only when a frame needs
    // registering: discovered frames are in it already.
    EXPECT_TRUE(boundary2_sends(unit).empty());
}

// A feeder that slips: a rectangle moved along the strip from a discovered
// frame is registered with the perforation count of its own top, so the
// unit scans it from the film that far past the frame; the measured table
// goes back afterwards.
TEST(FrameSequencesOnModels, AMovedFrameLandsWhereTheFilmIs) {
    for (const ModelCase& c : model_cases()) {
        if (c.mechanism != FramingMechanism::Perforation) continue;
        Discovered d(c);
        SCOPED_TRACE(std::string(emulator::model_name(c.model)) + " on " + d.linked.link());
        ASSERT_TRUE(d.ready());
        emulator::Unit& unit = d.unit();
        const ScanRecipe recipe{c.dpi, 1, 0x02, false};
        const Rect frame = d.frames[1];
        constexpr uint32_t kMove = 600;
        const Rect moved{frame.top + kMove, frame.left, frame.bottom + kMove, frame.right};

        Planes at_frame;
        auto scan = scan_one_frame(*d.session, recipe, frame, hold(Exposures{}), at_frame, {});
        ASSERT_TRUE(scan.ok()) << display_string(scan.error());
        const auto frame_plan = emulator::unit_pass(unit, pass_windows(unit, scan->pass));
        ASSERT_TRUE(frame_plan);

        Planes planes;
        scan = scan_one_frame(*d.session, recipe, moved, hold(Exposures{}), planes, {});
        ASSERT_TRUE(scan.ok()) << display_string(scan.error());
        d.expect_tables_kept();

        // The amended table, then the measured one, went to the unit; with
        // the amended one back in place the pass's film is known.
        const auto sends = boundary2_sends(unit);
        ASSERT_EQ(sends.size(), 2u);
        ASSERT_EQ(unit.execute(sends[0].cdb, sends[0].data_out).status, emulator::kStatusGood);
        const auto windows = pass_windows(unit, scan->pass);
        const auto plan = emulator::unit_pass(unit, windows);
        const auto truth = emulator::ground_truth(unit, windows);
        unit.set_measured_frames(d.measured);
        ASSERT_TRUE(plan && truth);
        EXPECT_EQ(differences(planes, *truth, scan->pass.layout.bits), 0u);

        // 600 addresses further along the film, to within two thumbnail
        // lines (16 addresses each, as the strip slips).
        const int64_t moved_by = plan->film_line(0) - frame_plan->film_line(0);
        EXPECT_LE(std::abs(moved_by - int64_t{kMove}), 34) << "moved by " << moved_by;
    }
}

// Failed and cancelled sequences on a feeder: whatever registration sent,
// the measured table is what the unit holds afterwards, and no scan runs.
TEST(FrameSequencesOnModels, TheMeasuredTableGoesBackAfterAFailureOrACancel) {
    enum class Step { CancelScan, CancelMeter, RefuseScan, RefuseFocus };
    const std::vector<std::pair<const char*, Step>> steps = {
        {"scan cancelled", Step::CancelScan},
        {"metering cancelled", Step::CancelMeter},
        {"SCAN refused", Step::RefuseScan},
        {"autofocus refused", Step::RefuseFocus},
    };
    for (const ModelCase& c : model_cases()) {
        if (c.mechanism != FramingMechanism::Perforation) continue;
        Discovered d(c);
        SCOPED_TRACE(std::string(emulator::model_name(c.model)) + " on " + d.linked.link());
        ASSERT_TRUE(d.ready());
        emulator::Unit& unit = d.unit();
        const ScanRecipe recipe{c.dpi, 1, 0x02, false};
        for (const auto& [name, step] : steps) {
            SCOPED_TRACE(name);
            unit.clear_received();
            const Rect frame = d.frames[0];
            const Rect moved{frame.top + 320, frame.left, frame.bottom + 320, frame.right};
            const ProgressCallback stop = [](std::string_view, uint64_t, uint64_t received, uint64_t) {
                return received > 0;
            };
            Planes planes;
            ScannerError::Kind want = ScannerError::Kind::Cancelled;
            Result<bool, ScannerError> failed = false;
            auto outcome = [](const auto& r) -> Result<bool, ScannerError> {
                if (r.ok()) return true;
                return err(r.error());
            };
            switch (step) {
                case Step::CancelScan:
                    failed = outcome(scan_one_frame(*d.session, recipe, moved, hold(Exposures{}), planes, stop));
                    break;
                case Step::CancelMeter:
                    failed = outcome(meter_one_frame(*d.session, recipe, moved, false, stop));
                    break;
                case Step::RefuseScan:
                    want = ScannerError::Kind::Device;
                    unit.add_fault(
                        emulator::Fault{{0x1B}, 1, 1, emulator::CheckAnswer{emulator::senses::kHardwareFault}});
                    failed = outcome(scan_one_frame(*d.session, recipe, moved, hold(Exposures{}), planes, {}));
                    break;
                case Step::RefuseFocus:
                    want = ScannerError::Kind::Device;
                    // The unit refuses the autofocus operation outright.
                    unit.add_fault(
                        emulator::Fault{{0xE0}, 1, 1, emulator::CheckAnswer{emulator::senses::kHardwareFault}});
                    failed = outcome(focus_one_frame(*d.session, moved, FocusRequest{FocusRequest::Point{}}));
                    break;
            }
            ASSERT_FALSE(failed.ok());
            EXPECT_EQ(failed.error().kind(), want) << display_string(failed.error());
            // Registration sent the amended table first, the measured one last.
            const auto sends = boundary2_sends(unit);
            EXPECT_EQ(sends.size(), 2u);
            d.expect_tables_kept();
            unit.clear_faults();
        }
        // The session goes on: the frame scans as before.
        Planes planes;
        auto scan = scan_one_frame(*d.session, recipe, d.frames[0], hold(Exposures{}), planes, {});
        ASSERT_TRUE(scan.ok()) << display_string(scan.error());
    }
}

// Cleaning a scan of the dusty first frame with its infrared plane: every
// speck and the hair the film carries there are rebuilt to within a few
// percent of the film without dust, and film away from the dust keeps its
// samples.
class CleanedScan : public ::testing::TestWithParam<ModelCase> {};

TEST_P(CleanedScan, LosesTheDustWhereTheFilmHasIt) {
    const ModelCase& c = GetParam();
    Discovered d(c);
    SCOPED_TRACE(d.linked.link());
    ASSERT_TRUE(d.ready());
    emulator::Unit& unit = d.unit();
    const ScanRecipe recipe{c.clean_dpi, 1, 0x02, true};
    FrameScanOptions options = hold(Exposures{});
    options.clean = true;
    Planes planes;
    auto scan = scan_one_frame(*d.session, recipe, d.frames[0], options, planes, {});
    ASSERT_TRUE(scan.ok()) << display_string(scan.error());
    ASSERT_TRUE(scan->cleaned);
    EXPECT_GT(*scan->cleaned, 0u);
    d.expect_tables_kept();

    // The perfect scan of the film as it is, and as it would be without dust.
    const auto windows = pass_windows(unit, scan->pass);
    const auto plan = emulator::unit_pass(unit, windows);
    const auto dusty = emulator::ground_truth(unit, windows);
    FilmSpec clean_film = c.film;
    clean_film.dust = false;
    unit.set_film(clean_film);
    const auto clean = emulator::ground_truth(unit, windows);
    unit.set_film(c.film);
    ASSERT_TRUE(plan && dusty && clean);
    ASSERT_EQ(dusty->planes.size(), 4u);  // red, green, blue, infrared
    const uint32_t P = dusty->pixels, N = dusty->lines, bits = scan->pass.layout.bits;

    // Where the dust lies: a sample that dust changes in any plane.
    std::vector<uint8_t> dirt(std::size_t{P} * N, 0);
    for (std::size_t k = 0; k < dusty->planes.size(); ++k)
        for (std::size_t i = 0; i < dirt.size(); ++i) dirt[i] |= dusty->planes[k][i] != clean->planes[k][i] ? 1 : 0;

    // Each dusty pixel belongs to the speck whose disc holds its point of
    // the film, or else to the hair.
    const emulator::FilmStrip film = unit.film();
    const std::vector<emulator::Speck>& specks = film.specks();
    ASSERT_TRUE(film.hair());
    struct Error {
        double before = 0;
        double after = 0;
        std::size_t samples = 0;
    };
    std::vector<Error> errors(specks.size() + 1);
    std::size_t changed_clean_film = 0;
    std::size_t clean_film_samples = 0;
    for (uint32_t y = 0; y < N; ++y) {
        for (uint32_t p = 0; p < P; ++p) {
            const std::size_t i = std::size_t{y} * P + p;
            bool near = false;  // within two pixels of dust
            for (int64_t yy = std::max<int64_t>(int64_t{y} - 2, 0);
                 yy <= std::min<int64_t>(int64_t{y} + 2, int64_t{N} - 1) && !near; ++yy)
                for (int64_t pp = std::max<int64_t>(int64_t{p} - 2, 0);
                     pp <= std::min<int64_t>(int64_t{p} + 2, int64_t{P} - 1) && !near; ++pp)
                    near = dirt[std::size_t(yy) * P + std::size_t(pp)] != 0;
            std::size_t group = specks.size();
            if (dirt[i]) {
                const int64_t fx = int64_t{plan->x0} + int64_t{p} * plan->x_pitch;
                const int64_t fy = plan->film_line(y);
                for (std::size_t s = 0; s < specks.size(); ++s) {
                    const int64_t dx = fx - specks[s].x, dy = fy - specks[s].y;
                    if (dx * dx + dy * dy <= int64_t{specks[s].radius} * specks[s].radius) {
                        group = s;
                        break;
                    }
                }
            }
            for (std::size_t k = 0; k < 3; ++k) {
                const double want = to_16(clean->planes[k][i], bits);
                const double got = sample(planes, k, P, N, p, y);
                if (dirt[i]) {
                    errors[group].before +=
                        std::abs(double(to_16(dusty->planes[k][i], bits)) - want) / std::max(want, 1.0);
                    errors[group].after += std::abs(got - want) / std::max(want, 1.0);
                    ++errors[group].samples;
                } else if (!near) {
                    changed_clean_film += std::abs(got - want) > want / 100 ? 1 : 0;
                    ++clean_film_samples;
                }
            }
        }
    }
    // Film away from the dust keeps its samples, but for the odd pixel whose
    // grain and sensor noise read as a speck in infrared: at most one in a
    // thousand.
    EXPECT_LE(changed_clean_film * 1000, clean_film_samples) << changed_clean_film << " of " << clean_film_samples;
    // The dust lies over the first three frames and the hair across the
    // first: the frame scanned (the first found, which on grainy film may be
    // the second true one) holds some of it.
    std::size_t dusty_samples = 0;
    for (const Error& e : errors) dusty_samples += e.samples;
    ASSERT_GT(dusty_samples, 0u);
    const emulator::FrameTruth& first = film.frames().front();
    if (d.frames[0].top <= first.top + (first.bottom - first.top) / 2) {
        ASSERT_GT(errors.back().samples, 0u) << "the hair crosses the first frame";
    }
    std::size_t specks_seen = 0;
    for (std::size_t g = 0; g < errors.size(); ++g) {
        const Error& e = errors[g];
        if (e.samples == 0) continue;
        specks_seen += g < specks.size() ? 1 : 0;
        const double before = e.before / double(e.samples), after = e.after / double(e.samples);
        // Dust passes under a tenth of the light: the samples were far off,
        // and are now within a few percent (a speck of one pixel rebuilt
        // from its neighbours, a little more).
        EXPECT_GT(before, 0.5) << (g < specks.size() ? "speck " : "the hair ") << g;
        EXPECT_LT(after, 0.15) << (g < specks.size() ? "speck " : "the hair ") << g << ": " << after;
    }
    EXPECT_GT(specks_seen, 0u);

    // The next cleaned scan of the frame gives the same planes.
    Planes again;
    auto rescan = scan_one_frame(*d.session, recipe, d.frames[0], options, again, {});
    ASSERT_TRUE(rescan.ok()) << display_string(rescan.error());
    ASSERT_TRUE(again.infrared == planes.infrared) << "the unit scanned the frame differently";
    EXPECT_EQ(rescan->cleaned, scan->cleaned);
    EXPECT_TRUE(again.color == planes.color);
}

std::string model_case_name(const ::testing::TestParamInfo<ModelCase>& info) {
    std::string name = emulator::model_name(info.param.model);
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryModel, FrameSequencesOnModel, ::testing::ValuesIn(model_cases()), model_case_name);
INSTANTIATE_TEST_SUITE_P(EveryModel, CleanedScan, ::testing::ValuesIn(model_cases()), model_case_name);

}  // namespace
}  // namespace kestro
