// What a session reads from the unit before its passes and may have to read
// again: the start-up exposures that host metering and the thumbnail pass
// start from, and the CCD curves that correct a pass reading several CCD rows
// at once. A read that fails once is made again where the value is needed;
// one that keeps failing fails the pass with its error, before SCAN. Nothing
// is metered or scanned from an exposure of 0, and no pass is answered
// complete with rows left uncorrected because a read failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cpp/session/film_truth.h"
#include "cpp/session/linked_unit.h"
#include "emulator/image_stream.h"
#include "emulator/opcodes.h"
#include "session/autoexpose.h"
#include "session/frame_windows.h"
#include "session/pass.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

// The READ(10) of a data type: 28 00 and its wire code.
const std::vector<uint8_t> kStartupExposureRead = {0x28, 0x00, 0x8C};
const std::vector<uint8_t> kCcdDataRead = {0x28, 0x00, 0x91};

std::size_t commands_starting(const emulator::Unit& unit, const std::vector<uint8_t>& prefix) {
    std::size_t n = 0;
    for (const auto& cdb : unit.commands())
        n += cdb.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), cdb.begin());
    return n;
}

// A way one READ fails: the unit refuses it, never answers it, or raises
// unit attentions until the session gives up. `per_read` faults make one
// READ fail.
struct ReadFailure {
    const char* name;
    emulator::FaultAction action;
    unsigned per_read;
    std::function<void(const ScannerError&)> check;
};

const ReadFailure kReadFailures[] = {
    {"refused", emulator::CheckAnswer{emulator::senses::kInvalidCdbField}, 1,
     [](const ScannerError& e) {
         ASSERT_EQ(e.kind(), ScannerError::Kind::Device);
         ASSERT_NE(e.fault().rejected(), nullptr);
         EXPECT_EQ(e.fault().rejected()->reason, IllegalRequest::BadCdbField);
     }},
    // Each link says so in its own words (a time-out, the port's I/O error).
    {"unanswered", emulator::NoAnswer{}, 1,
     [](const ScannerError& e) { EXPECT_EQ(e.kind(), ScannerError::Kind::Transport); }},
    {"sixteen unit attentions", emulator::UnitAttentionAnswer{0x29, 0x00, std::nullopt}, 16,
     [](const ScannerError& e) {
         ASSERT_EQ(e.kind(), ScannerError::Kind::Unsupported);
         EXPECT_EQ(e.reason(), "the unit raised 16 unit attentions without running it, last Reset");
     }},
};

std::string link_name(Link link) { return link == Link::Usb ? " on USB" : " on the pass-through"; }

// How many samples of the planes differ from the film the unit scanned
// through the windows `ws` named.
std::size_t differences_from_film(const emulator::Unit& unit, const std::vector<Window>& ws, const Planes& planes) {
    const auto truth = emulator::ground_truth(unit, unit_windows(unit, ids_of(ws)));
    return truth ? differences(planes, *truth) : SIZE_MAX;
}

// The LS-50 is metered on the host, from its start-up exposures. One failed
// read of a channel's start-up exposure is made again, and the metering pass
// runs at the unit's exposures; two fail the metering with the read's error
// before any SCAN, and the session meters once the unit answers again.
TEST(StartupReads, MeteringNeverStartsFromAnExposureItCouldNotRead) {
    const uint32_t startup[] = {12000, 10000, 15000};  // red, green, blue
    for (const Link link : {Link::Usb, Link::PassThrough}) {
        for (const ReadFailure& f : kReadFailures) {
            for (const unsigned failed_reads : {1u, 2u}) {
                SCOPED_TRACE(std::string(f.name) + " " + std::to_string(failed_reads) + "x" + link_name(link));
                LinkedUnit linked(Model::LS50, link);
                emulator::Unit& unit = linked.unit();
                for (uint8_t id = 1; id <= 3; ++id) unit.set_startup_exposure(id, startup[id - 1]);
                auto opened = Session::open(linked.open());
                ASSERT_TRUE(opened.ok()) << display_string(opened.error());
                Session& session = *opened;
                unit.clear_received();
                // The green channel's read fails.
                unit.add_fault(emulator::Fault{kStartupExposureRead, 3, f.per_read * failed_reads, f.action});

                auto metered = auto_expose(session, first_frame(unit), ScanRecipe{}, false, {});
                EXPECT_FALSE(unit.scanning());
                if (failed_reads == 1) {
                    ASSERT_TRUE(metered.ok()) << display_string(metered.error());
                    // One pass, at the start-up exposures: the film does not
                    // reach full scale there.
                    EXPECT_EQ(count_commands(unit, emulator::opcodes::kScan), 1u);
                    const auto held = unit.windows();
                    ASSERT_EQ(held.size(), 3u);
                    for (const auto& w : held) EXPECT_EQ(w.exposure, startup[w.id - 1]) << int{w.id};
                    continue;
                }
                ASSERT_FALSE(metered.ok());
                f.check(metered.error());
                EXPECT_EQ(count_commands(unit, emulator::opcodes::kScan), 0u);
                EXPECT_EQ(unit.pending_faults(), 0u);
                auto again = auto_expose(session, first_frame(unit), ScanRecipe{}, false, {});
                EXPECT_TRUE(again.ok()) << display_string(again.error());
            }
        }
    }
}

// The thumbnail pass goes out at the unit's start-up exposures too.
TEST(StartupReads, TheThumbnailPassNeverStartsFromAnExposureItCouldNotRead) {
    const uint32_t startup[] = {21000, 26000, 31000};
    const ReadFailure& refused = kReadFailures[0];
    for (const Link link : {Link::Usb, Link::PassThrough}) {
        for (const unsigned failed_reads : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(failed_reads) + "x" + link_name(link));
            LinkedUnit linked(Model::LS50, link);
            emulator::Unit& unit = linked.unit();
            for (uint8_t id = 1; id <= 3; ++id) unit.set_startup_exposure(id, startup[id - 1]);
            auto opened = Session::open(linked.open());
            ASSERT_TRUE(opened.ok()) << display_string(opened.error());
            Session& session = *opened;
            unit.clear_received();
            unit.add_fault(emulator::Fault{kStartupExposureRead, 1, failed_reads, refused.action});

            Planes planes;
            auto pass = thumbnail_pass(session, planes, {});
            EXPECT_FALSE(unit.scanning());
            if (failed_reads == 1) {
                ASSERT_TRUE(pass.ok()) << display_string(pass.error());
                EXPECT_TRUE(pass->complete);
                for (const auto& w : unit.windows()) EXPECT_EQ(w.exposure, startup[w.id - 1]) << int{w.id};
                continue;
            }
            ASSERT_FALSE(pass.ok());
            refused.check(pass.error());
            EXPECT_EQ(count_commands(unit, emulator::opcodes::kScan), 0u);
        }
    }
}

// The LS-8000 and LS-9000 read three and four CCD rows at once; their
// sessions read the unit's curves at open. When that read fails the session
// holds no curves and owes them: a line-ordered pass needs none and asks for
// none, and a pass that reads all rows at once reads them first. Read then,
// the pass is the film's; still unreadable, the pass fails with the read's
// error before SCAN, and succeeds corrected once the unit hands them over.
TEST(StartupReads, AnAllRowsPassIsCorrectedOrFailsWhenTheCurvesCouldNotBeReadAtOpen) {
    const Rect frame{1000, 0, 1096, 120};
    for (const Model model : {Model::LS8000, Model::LS9000}) {
        for (const ReadFailure& f : kReadFailures) {
            for (const bool lasting : {false, true}) {
                SCOPED_TRACE(std::string(emulator::model_name(model)) + ", " + f.name +
                             (lasting ? ", every time" : ", at open"));
                LinkedUnit linked(model, Link::PassThrough);
                emulator::Unit& unit = linked.unit();
                unit.add_fault(emulator::Fault{kCcdDataRead, 1, lasting ? emulator::kEveryTime : f.per_read, f.action});
                log::Capture capture(log::Level::Warn);
                auto opened = Session::open(linked.open());
                ASSERT_TRUE(opened.ok()) << display_string(opened.error());
                Session& session = *opened;
                EXPECT_EQ(session.ccd_correction(), nullptr);
                EXPECT_TRUE(session.ccd_curves_owed());
                const std::size_t reads_at_open = commands_starting(unit, kCcdDataRead);

                auto line_ordered = windows_for_frame({4000, 1, 0x02, false}, session.caps(), frame);
                auto all_rows = windows_for_frame({4000, 1, 0x40, false}, session.caps(), frame);
                ASSERT_TRUE(line_ordered.ok() && all_rows.ok());
                {
                    Planes planes;
                    auto pass = scan_pass(session, *line_ordered, 1800s, planes, {});
                    ASSERT_TRUE(pass.ok()) << display_string(pass.error());
                    EXPECT_TRUE(pass->complete);
                    EXPECT_EQ(differences_from_film(unit, *line_ordered, planes), 0u);
                    EXPECT_EQ(commands_starting(unit, kCcdDataRead), reads_at_open);
                }
                const std::size_t scans = count_commands(unit, emulator::opcodes::kScan);
                Planes planes;
                auto pass = scan_pass(session, *all_rows, 1800s, planes, {});
                EXPECT_FALSE(unit.scanning());
                if (lasting) {
                    ASSERT_FALSE(pass.ok());
                    // A dead link answers as itself; a read the unit refused
                    // or never ran names the curves.
                    if (std::holds_alternative<emulator::NoAnswer>(f.action)) {
                        EXPECT_EQ(pass.error().kind(), ScannerError::Kind::Transport);
                    } else {
                        ASSERT_EQ(pass.error().kind(), ScannerError::Kind::Unsupported);
                        EXPECT_EQ(pass.error().op(), "ccd correction");
                        EXPECT_THAT(pass.error().reason(),
                                    ::testing::StartsWith(
                                        "a pass that reads the CCD rows together needs the unit's CCD curves"));
                    }
                    EXPECT_EQ(count_commands(unit, emulator::opcodes::kScan), scans);
                    EXPECT_TRUE(session.ccd_curves_owed());
                    EXPECT_EQ(capture.count("the CCD curves could not be read, so a pass that reads the CCD rows "
                                            "together is refused"),
                              1u);
                    unit.clear_faults();
                    pass = scan_pass(session, *all_rows, 1800s, planes, {});
                }
                ASSERT_TRUE(pass.ok()) << display_string(pass.error());
                EXPECT_TRUE(pass->complete);
                ASSERT_GE(pass->layout.lines_at_once, 3);
                EXPECT_NE(session.ccd_correction(), nullptr);
                EXPECT_FALSE(session.ccd_curves_owed());
                EXPECT_EQ(differences_from_film(unit, *all_rows, planes), 0u);
            }
        }
    }
}

}  // namespace
}  // namespace kestro::testing
