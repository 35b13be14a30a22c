// Faults around a scan, on units with ABORT (LS-50) and without (LS-40) and on
// both links: a ready wait after SCAN that fails stops the scan, also when the
// user's interrupt ended it; a pass cut short is closed whatever its stop
// meets (READs of the read-off refused, ABORT refused, unanswered or ignored);
// a stop that meets no answer after an interrupt ends at once and leaves the
// scan to the next open, and so does a second interrupt; the close after a
// unit hung waits for one command; an open reads off a scan it cannot end with
// ABORT, in whole records of the pass when an earlier session of the process
// left it; a SET WINDOW the unit refuses ends the start before SCAN, and a
// metering pass that delivered nothing is no metering. In every case the unit
// is left neither scanning nor refusing the session's next scan or a later
// open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cpp/session/film_truth.h"
#include "cpp/session/linked_unit.h"
#include "cpp/session/warm_up_interrupt.h"
#include "emulator/big_endian.h"
#include "emulator/image_stream.h"
#include "emulator/opcodes.h"
#include "session/autoexpose.h"
#include "session/frame_windows.h"
#include "session/pass.h"
#include "support/log_capture.h"
#include "support/timed_interrupt.h"
#include "util/text.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

using emulator::opcodes::kAbort;
using emulator::opcodes::kGetWindow;
using emulator::opcodes::kRead;
using emulator::opcodes::kScan;
using emulator::opcodes::kSetWindow;
using emulator::opcodes::kTestUnitReady;

struct Rig {
    Model model;
    Link link;
};

const Rig kRigs[] = {
    {Model::LS50, Link::Usb},
    {Model::LS50, Link::PassThrough},
    {Model::LS40, Link::Usb},
    {Model::LS40, Link::PassThrough},
};

std::string name_of(const Rig& s) {
    return std::string(emulator::model_name(s.model)) + (s.link == Link::Usb ? " on USB" : " on the pass-through");
}

// A location no other rig of the test process has, so that what a session
// leaves at one is met by the sessions of that rig alone.
DeviceAddress fresh_location() {
    static std::atomic<unsigned> next{0};
    return DeviceAddress::path("emulated-unit-" + std::to_string(next++));
}

// A rig's unit on its link and the session a test opens on it.
struct OpenRig {
    OpenRig(Model model, Link link) : linked(model, link), unit(linked.unit()) {}
    explicit OpenRig(const Rig& rig) : OpenRig(rig.model, rig.link) {}

    // Opens a session on the unit, telling it the unit's location when
    // `located` (call under ASSERT_NO_FATAL_FAILURE).
    void open(bool located = false) {
        auto opened = Session::open(linked.open(), located ? std::optional(location) : std::nullopt);
        ASSERT_TRUE(opened.ok()) << display_string(opened.error());
        session.emplace(std::move(*opened));
    }

    LinkedUnit linked;
    emulator::Unit& unit;
    DeviceAddress location = fresh_location();
    std::optional<Session> session;
};

emulator::Fault aimed(uint8_t opcode, emulator::FaultAction action, unsigned count = 1) {
    return emulator::Fault{{opcode}, 1, count, std::move(action)};
}

// The windows of `frame` at half the unit's largest resolution.
std::vector<Window> frame_windows(const Session& session, const Rect& frame) {
    auto ws = windows_for_frame({static_cast<uint16_t>(session.caps().mechanics.x.max_dpi / 2), 1, 0x02, false},
                                session.caps(), frame);
    EXPECT_TRUE(ws.ok()) << display_string(ws.error());
    return ws ? *ws : std::vector<Window>{};
}

// A small frame, one READ long.
std::vector<Window> small_frame_windows(const Session& session) { return frame_windows(session, {1000, 0, 1096, 120}); }

// How many image READs (data type 0) the unit received.
std::size_t image_reads(const emulator::Unit& unit) {
    std::size_t n = 0;
    for (const auto& cdb : unit.commands()) n += cdb.size() == 10 && cdb[0] == kRead && cdb[2] == 0x00;
    return n;
}

// A full pass over `ws` that delivers every sample the film holds.
void expect_a_whole_pass(Session& session, emulator::Unit& unit, const std::vector<Window>& ws) {
    Planes planes;
    auto pass = scan_pass(session, ws, 1800s, planes, {});
    ASSERT_TRUE(pass.ok()) << display_string(pass.error());
    EXPECT_TRUE(pass->complete);
    EXPECT_FALSE(unit.scanning());
}

struct ReadyFault {
    const char* name;
    std::function<void(emulator::Unit&)> script;
    std::function<void(const ScannerError&)> check;
    // The unit cannot finish the pass and ends the scan itself.
    bool unit_ends_it = false;
};

const ReadyFault kReadyFaults[] = {
    {"TEST UNIT READY rejected",
     [](emulator::Unit& unit) {
         unit.add_fault(aimed(kTestUnitReady, emulator::CheckAnswer{emulator::senses::kInvalidCdbField}));
     },
     [](const ScannerError& e) {
         ASSERT_EQ(e.kind(), ScannerError::Kind::Device);
         ASSERT_NE(e.fault().rejected(), nullptr);
         EXPECT_EQ(e.fault().rejected()->reason, IllegalRequest::BadCdbField);
     }},
    {"TEST UNIT READY failing mechanically",
     [](emulator::Unit& unit) { unit.add_fault(aimed(kTestUnitReady, emulator::MechanicalFault{})); },
     [](const ScannerError& e) {
         ASSERT_EQ(e.kind(), ScannerError::Kind::Device);
         ASSERT_NE(e.fault().reported(), nullptr);
         EXPECT_EQ(e.fault().reported()->kind.code(), SenseKind::Code::Mechanism);
     },
     true},
    {"sixteen unit attentions",
     [](emulator::Unit& unit) {
         unit.add_fault(aimed(kTestUnitReady, emulator::UnitAttentionAnswer{0x29, 0x00, std::nullopt}, 16));
     },
     [](const ScannerError& e) {
         ASSERT_EQ(e.kind(), ScannerError::Kind::Unsupported);
         EXPECT_EQ(e.op(), "command");
         EXPECT_EQ(e.reason(), "the unit raised 16 unit attentions without running it, last Reset");
     }},
    {"a warm-up longer than the ready wait",
     [](emulator::Unit& unit) {
         emulator::Timing slow;
         slow.scan_warm_up = 12s;
         unit.set_timing(slow);
     },
     [](const ScannerError& e) {
         ASSERT_EQ(e.kind(), ScannerError::Kind::Transport);
         EXPECT_EQ(display_string(e), "timed out after 10s");
     }},
};

TEST(ScanFaults, AFailedReadyWaitStopsTheScanBeforeItsErrorIsAnswered) {
    for (const Rig& setup : kRigs) {
        for (const ReadyFault& f : kReadyFaults) {
            SCOPED_TRACE(std::string(f.name) + ", " + name_of(setup));
            OpenRig rig(setup);
            emulator::Unit& unit = rig.unit;
            {
                ASSERT_NO_FATAL_FAILURE(rig.open());
                Session& session = *rig.session;
                const std::vector<Window> ws = small_frame_windows(session);
                f.script(unit);
                unit.clear_received();
                log::Capture capture(log::Level::Debug);
                auto started = session.start_scan(ws, 10s);
                ASSERT_FALSE(started.ok());
                f.check(started.error());
                unit.set_timing({});
                // Stopped: ABORT on the LS-50; the LS-40 has none, so the pass
                // is read off (or found ended by the unit itself).
                EXPECT_FALSE(unit.scanning());
                EXPECT_EQ(capture.count("stopping the scan"), 1u);
                if (setup.model == Model::LS50) {
                    EXPECT_EQ(count_commands(unit, kAbort), 1u);
                    EXPECT_EQ(image_reads(unit), 0u);
                } else {
                    EXPECT_EQ(capture.count("this unit has no ABORT"), 1u);
                    if (f.unit_ends_it) {
                        // The first READ finds the stream already ended.
                        EXPECT_EQ(image_reads(unit), 1u);
                        EXPECT_EQ(capture.count("end of stream reached"), 1u);
                    } else {
                        EXPECT_GE(image_reads(unit), 1u);
                        EXPECT_EQ(capture.count("end of stream reached"), 0u);
                    }
                }
                EXPECT_EQ(capture.count("scan ready"), 0u);
                // The session's next scan goes through.
                expect_a_whole_pass(session, unit, ws);
            }
            // And so does a later session's open.
            rig.session.reset();
            ASSERT_NO_FATAL_FAILURE(rig.open());
        }
    }
}

TEST(ScanFaults, ASetWindowTheUnitRefusesEndsTheStartBeforeScan) {
    const Rig rigs[] = {{Model::LS50, Link::Usb}, {Model::LS50, Link::PassThrough}, {Model::LS8000, Link::PassThrough}};
    for (const Rig& setup : rigs) {
        SCOPED_TRACE(name_of(setup));
        OpenRig rig(setup);
        emulator::Unit& unit = rig.unit;
        ASSERT_NO_FATAL_FAILURE(rig.open());
        Session& session = *rig.session;
        const std::vector<Window> ws = small_frame_windows(session);
        ASSERT_EQ(ws.size(), 3u);
        for (const emulator::Sense sense :
             {emulator::senses::kInvalidParameterField, emulator::senses::kHardwareFault}) {
            SCOPED_TRACE(::testing::Message() << "sense key " << int{sense.key});
            unit.add_fault(emulator::Fault{{kSetWindow}, 3, 1, emulator::CheckAnswer{sense}});
            unit.clear_received();
            auto started = session.start_scan(ws, 1800s);
            ASSERT_FALSE(started.ok());
            EXPECT_EQ(started.error().kind(), ScannerError::Kind::Device);
            EXPECT_EQ(count_commands(unit, kSetWindow), 3u);
            EXPECT_EQ(count_commands(unit, kScan), 0u);
            EXPECT_FALSE(unit.scanning());
        }
        {
            SCOPED_TRACE("BUSY, then a unit attention: the window is set all the same");
            unit.add_fault(emulator::Fault{{kSetWindow}, 3, 2, emulator::BusyAnswer{}});
            unit.add_fault(emulator::Fault{{kSetWindow}, 3, 1, emulator::UnitAttentionAnswer{}});
            unit.clear_received();
            Planes planes;
            auto pass = scan_pass(session, ws, 1800s, planes, {});
            ASSERT_TRUE(pass.ok()) << display_string(pass.error());
            EXPECT_TRUE(pass->complete);
            EXPECT_EQ(count_commands(unit, kSetWindow), 3u + 3u);
            // The unit scanned the third window the session sent, at its resolution.
            const auto held = unit.windows();
            const auto third = std::find_if(held.begin(), held.end(), [&](const auto& w) { return w.id == ws[2].id; });
            ASSERT_NE(third, held.end());
            EXPECT_EQ(third->x_dpi, ws[2].resolution.x);
            EXPECT_EQ(third->width, ws[2].size.width);
        }
    }
}

// What no stop of a scan may log once it has closed the scan.
constexpr const char* kLeftOpen[] = {
    "could not stop the scan, so it is left open - the session's next call or the next open stops it",
    "the unit stopped giving data, so the scan is left open - the session's next call or the next open stops it",
};

TEST(ScanFaults, AnInterruptInTheWarmUpDoesNotCutTheStopShort) {
    // A Ctrl-C a second into a four-second warm-up ends the ready wait after
    // SCAN. The stop runs to its end: the LS-50, which took the interrupted
    // wait's ABORT, is not told again but waited for while it stops (a
    // second); the LS-40, which has no ABORT, has the pass read off, its
    // first READ meeting the rest of the warm-up.
    for (const Rig& setup : kRigs) {
        SCOPED_TRACE(name_of(setup));
        OpenRig rig(setup);
        emulator::Unit& unit = rig.unit;
        {
            ASSERT_NO_FATAL_FAILURE(rig.open());
            Session& session = *rig.session;
            const std::vector<Window> ws = small_frame_windows(session);
            emulator::Timing timing;
            timing.scan_warm_up = 4s;
            timing.scan_stop = 1s;
            unit.set_timing(timing);
            unit.clear_received();
            log::Capture capture(log::Level::Debug);
            // A Ctrl-C a second into the warm-up.
            WarmUpInterrupt interrupt(unit, rig.linked.clock(), 1s);
            Planes planes;
            auto pass = [&] {
                InterruptScope scope(&interrupt);
                return scan_pass(session, ws, 1800s, planes, {});
            }();
            ASSERT_TRUE(interrupt.tripped());
            ASSERT_FALSE(pass.ok());
            EXPECT_EQ(pass.error().kind(), ScannerError::Kind::Cancelled);
            EXPECT_FALSE(unit.scanning());
            for (const char* text : kLeftOpen) EXPECT_EQ(capture.count(text), 0u) << text;
            if (setup.model == Model::LS50) {
                // The interrupted wait's ABORT, and none for the stop.
                EXPECT_EQ(count_commands(unit, kAbort), 1u);
                EXPECT_EQ(image_reads(unit), 0u);
            } else {
                EXPECT_EQ(capture.count("end of stream reached"), 0u);
                EXPECT_GE(image_reads(unit), 1u);
            }
            unit.set_timing({});
            expect_a_whole_pass(session, unit, ws);
        }
        rig.session.reset();
        ASSERT_NO_FATAL_FAILURE(rig.open());
    }
}

struct StopFault {
    const char* name;
    std::function<void(emulator::Unit&)> script;
    bool needs_abort;  // a fault of ABORT: only for a unit that has one
    // A unit without ABORT is left scanning, to be read off by the next open:
    // a READ the unit left unanswered while the pass was read off is not
    // sent again.
    bool left_without_abort = false;
};

// The image READs (data type 0), not the data-page READs.
emulator::Fault image_read_fault(emulator::FaultAction action, unsigned count) {
    return emulator::Fault{{kRead, 0x00, 0x00}, 1, count, std::move(action)};
}

const StopFault kStopFaults[] = {
    // The pass's first READ is refused, then the first two of the read-off
    // (a unit without ABORT; one with ABORT is stopped by it).
    {"a READ refused, then the read-off's first two",
     [](emulator::Unit& unit) {
         unit.add_fault(image_read_fault(emulator::CheckAnswer{emulator::senses::kHardwareFault}, 3));
     },
     false},
    {"a READ unanswered, then the read-off's first two",
     [](emulator::Unit& unit) { unit.add_fault(image_read_fault(emulator::NoAnswer{}, 3)); }, false, true},
    {"a READ refused, then ABORT refused",
     [](emulator::Unit& unit) {
         unit.add_fault(image_read_fault(emulator::CheckAnswer{emulator::senses::kHardwareFault}, 1));
         unit.add_fault(aimed(kAbort, emulator::CheckAnswer{emulator::senses::kHardwareFault}));
     },
     true},
    {"a READ refused, then ABORT unanswered",
     [](emulator::Unit& unit) {
         unit.add_fault(image_read_fault(emulator::CheckAnswer{emulator::senses::kHardwareFault}, 1));
         unit.add_fault(aimed(kAbort, emulator::NoAnswer{}));
     },
     true},
    {"a READ refused, then ABORT taken but ignored",
     [](emulator::Unit& unit) {
         unit.add_fault(image_read_fault(emulator::CheckAnswer{emulator::senses::kHardwareFault}, 1));
         emulator::ScanFaults faults;
         faults.ignore_abort = true;
         unit.set_scan_faults(faults);
     },
     true},
};

TEST(ScanFaults, APassCutShortIsClosedWhateverItsStopMeets) {
    for (const Rig& setup : kRigs) {
        for (const StopFault& f : kStopFaults) {
            if (f.needs_abort && setup.model == Model::LS40) continue;
            SCOPED_TRACE(std::string(f.name) + ", " + name_of(setup));
            OpenRig rig(setup);
            emulator::Unit& unit = rig.unit;
            {
                ASSERT_NO_FATAL_FAILURE(rig.open());
                Session& session = *rig.session;
                const std::vector<Window> ws = small_frame_windows(session);
                f.script(unit);
                log::Capture capture(log::Level::Debug);
                Planes planes;
                auto pass = scan_pass(session, ws, 1800s, planes, {});
                ASSERT_FALSE(pass.ok());
                EXPECT_NE(pass.error().kind(), ScannerError::Kind::Cancelled);
                unit.clear_faults();
                unit.set_scan_faults({});
                if (f.left_without_abort && setup.model == Model::LS40) {
                    // One READ of the read-off, unanswered, and no other.
                    EXPECT_TRUE(unit.scanning());
                    EXPECT_EQ(image_reads(unit), 2u);
                } else {
                    EXPECT_FALSE(unit.scanning());
                    for (const char* text : kLeftOpen) EXPECT_EQ(capture.count(text), 0u) << text;
                    expect_a_whole_pass(session, unit, ws);
                }
            }
            rig.session.reset();
            ASSERT_NO_FATAL_FAILURE(rig.open());
            expect_a_whole_pass(*rig.session, unit, small_frame_windows(*rig.session));
        }
    }
}

// The unit's windows cut down to a corner of the holder, so that a scan
// left on them is quick to read.
void hold_windows(emulator::Unit& unit, uint32_t width, uint32_t length) {
    std::vector<emulator::UnitWindow> windows = emulator::Unit::power_on_windows(unit.model());
    for (auto& w : windows) {
        w.width = width;
        w.length = length;
    }
    unit.set_windows(windows);
}
void hold_small_windows(emulator::Unit& unit) { hold_windows(unit, 120, 60); }

struct StaleScan {
    const char* name;
    std::function<void(OpenRig&)> leave;
};

const StaleScan kStaleScans[] = {
    // The unit has no ABORT and its ready wait says out of sequence: the
    // pass (8-bit, where the host first asks for 16) is read off.
    {"left by an earlier process on a unit without ABORT",
     [](OpenRig& rig) {
         hold_small_windows(rig.unit);
         rig.unit.leave_scan_running();
     }},
    // The ready wait says out of sequence before and after ABORT.
    {"left by an earlier process on a unit whose ABORT does not end it",
     [](OpenRig& rig) {
         hold_small_windows(rig.unit);
         rig.unit.set_offers_abort(true);
         emulator::ScanFaults faults;
         faults.ignore_abort = true;
         rig.unit.set_scan_faults(faults);
         rig.unit.leave_scan_running();
         rig.unit.set_scan_faults({});
     }},
    // A session that could not read its pass off (the READ refused, then
    // the read-off's four) leaves the scan; its ready wait answers GOOD, GET
    // WINDOW out of sequence.
    {"left by a session whose read-off the unit refused",
     [](OpenRig& rig) {
         ASSERT_NO_FATAL_FAILURE(rig.open());
         const std::vector<Window> ws = small_frame_windows(*rig.session);
         rig.unit.add_fault(image_read_fault(emulator::CheckAnswer{emulator::senses::kHardwareFault}, 5));
         Planes planes;
         EXPECT_FALSE(scan_pass(*rig.session, ws, 1800s, planes, {}).ok());
         rig.session.reset();
     }},
};

TEST(ScanFaults, OpeningReadsOffAScanItCannotAbort) {
    for (const Link link : {Link::Usb, Link::PassThrough}) {
        for (const StaleScan& stale : kStaleScans) {
            SCOPED_TRACE(std::string(stale.name) + (link == Link::Usb ? " on USB" : " on the pass-through"));
            OpenRig rig(Model::LS40, link);
            emulator::Unit& unit = rig.unit;
            ASSERT_NO_FATAL_FAILURE(stale.leave(rig));
            ASSERT_TRUE(unit.scanning());
            unit.clear_received();
            log::Capture capture(log::Level::Debug);
            ASSERT_NO_FATAL_FAILURE(rig.open());
            EXPECT_FALSE(unit.scanning());
            EXPECT_GE(image_reads(unit), 1u);
            EXPECT_EQ(capture.count("reading off a scan this session did not start"), 1u);
            expect_a_whole_pass(*rig.session, unit, small_frame_windows(*rig.session));
        }
    }
}

// The image READs the unit received, with its answers.
std::vector<emulator::ReceivedCommand> image_reads_received(const emulator::Unit& unit) {
    std::vector<emulator::ReceivedCommand> reads;
    for (auto& r : unit.received()) {
        if (r.cdb.size() == 10 && r.cdb[0] == kRead && r.cdb[2] == 0x00) reads.push_back(std::move(r));
    }
    return reads;
}

// Whether the unit took an image READ, or refused it out of sequence: the
// pass had ended (never an invalid field: a READ of no whole records).
bool taken_or_ended(const emulator::ReceivedCommand& read) {
    return read.status == emulator::kStatusGood ||
           (read.status == emulator::kStatusCheckCondition && read.sense.asc == emulator::senses::kOutOfSequence.asc);
}

// A session (told the unit's location when `located`) that leaves the unit
// scanning, as an LS-50 was seen left: the unit takes ABORT and scans on,
// and refuses the pass's first READ and the four of its read-off. The scan
// it holds ignores ABORT still; the next open finds the ready wait answered
// and GET WINDOW refused out of sequence.
void leave_scanning(OpenRig& rig, bool located) {
    ASSERT_NO_FATAL_FAILURE(rig.open(located));
    const std::vector<Window> ws = small_frame_windows(*rig.session);
    emulator::ScanFaults faults;
    faults.ignore_abort = true;
    rig.unit.set_scan_faults(faults);
    rig.unit.add_fault(image_read_fault(emulator::CheckAnswer{emulator::senses::kHardwareFault}, 5));
    Planes planes;
    EXPECT_FALSE(scan_pass(*rig.session, ws, 1800s, planes, {}).ok());
    rig.unit.set_scan_faults({});
    rig.session.reset();
    ASSERT_TRUE(rig.unit.scanning());
}

// The models with ABORT on each link they have. Each reads image data in
// whole lines: a READ of any other length is refused.
const Rig kAbortRigs[] = {
    {Model::LS50, Link::Usb},           {Model::LS50, Link::PassThrough},   {Model::LS4000, Link::PassThrough},
    {Model::LS5000, Link::Usb},         {Model::LS5000, Link::PassThrough}, {Model::LS8000, Link::PassThrough},
    {Model::LS9000, Link::PassThrough},
};

TEST(ScanFaults, OpeningReadsOffAScanWhoseAbortTheUnitIgnored) {
    // The scan a session left, met at the next open by GET WINDOW (the ready
    // wait answered, as on the LS-50 seen) or by the ready wait. ABORT is
    // taken and ignored; the open sees the scan still held and reads the
    // pass off: in whole records of it, as the session left it at the unit's
    // location. An LS-40 given ABORT takes READs of any length: there the
    // session is not told the location, and the pass, of which nothing is
    // known, is read off in READs of the largest transfer.
    std::vector<Rig> rigs(std::begin(kAbortRigs), std::end(kAbortRigs));
    rigs.push_back({Model::LS40, Link::Usb});
    rigs.push_back({Model::LS40, Link::PassThrough});
    for (const Rig& setup : rigs) {
        const bool located = setup.model != Model::LS40;
        for (const bool ready_wait_refused : {false, true}) {
            SCOPED_TRACE(name_of(setup) + (ready_wait_refused ? ", the ready wait refused" : ", GET WINDOW refused"));
            OpenRig rig(setup);
            emulator::Unit& unit = rig.unit;
            if (!located) unit.set_offers_abort(true);
            ASSERT_NO_FATAL_FAILURE(leave_scanning(rig, located));
            if (ready_wait_refused) {
                unit.add_fault(aimed(kTestUnitReady, emulator::CheckAnswer{emulator::senses::kOutOfSequence}));
            }
            unit.clear_received();
            log::Capture capture(log::Level::Info);
            ASSERT_NO_FATAL_FAILURE(rig.open(located));
            EXPECT_FALSE(unit.scanning());
            EXPECT_EQ(count_commands(unit, kAbort), 1u);
            const auto reads = image_reads_received(unit);
            EXPECT_GE(reads.size(), 1u);
            EXPECT_EQ(capture.count("reading off the pass an earlier session left open"), located ? 1u : 0u);
            EXPECT_EQ(capture.count("reading off a scan this session did not start"), located ? 0u : 1u);
            if (located) {
                // Each READ whole records of the pass from where it stood.
                for (const auto& read : reads) EXPECT_TRUE(taken_or_ended(read));
            }
            expect_a_whole_pass(*rig.session, unit, small_frame_windows(*rig.session));
        }
    }
}

TEST(ScanFaults, AnOpensRecoveryIsOneStopAndKeepsThePassWhenItsCheckGetsNoAnswer) {
    // The LS-50 takes ABORT and scans on; ABORT's ready wait meets two
    // seconds of NOT READY. A Ctrl-C one second in does not cut the
    // recovery short: the check after ABORT (GET WINDOW) finds the scan,
    // the pass is read off, and only then does the open end with the
    // interrupt, the unit stopped. A check that gets no answer says
    // nothing: the open fails with its error, the unit still scanning, and
    // the next open reads off the pass this process left.
    for (const Link link : {Link::Usb, Link::PassThrough}) {
        for (const bool interrupted : {true, false}) {
            SCOPED_TRACE(std::string(link == Link::Usb ? "USB" : "pass-through") +
                         (interrupted ? ", interrupted" : ", GET WINDOW unanswered"));
            OpenRig rig(Model::LS50, link);
            emulator::Unit& unit = rig.unit;
            ASSERT_NO_FATAL_FAILURE(leave_scanning(rig, true));
            // The open's first ready wait is answered; the one after ABORT
            // meets NOT READY for two seconds.
            unit.add_fault(emulator::Fault{{kTestUnitReady}, 2, 20, emulator::NotReadyAnswer{}});
            // The first GET WINDOW reads the power-on windows; the second is the check.
            if (!interrupted) unit.add_fault(emulator::Fault{{kGetWindow}, 2, 1, emulator::NoAnswer{}});
            Clock& clock = rig.linked.clock();
            TimedInterrupt interrupt(clock, interrupted ? clock.now() + 1s : TimePoint::max());
            log::Capture capture(log::Level::Info);
            auto opened = [&] {
                InterruptScope scope(&interrupt);
                return Session::open(rig.linked.open(), rig.location);
            }();
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error().kind(),
                      interrupted ? ScannerError::Kind::Cancelled : ScannerError::Kind::Transport);
            EXPECT_EQ(unit.scanning(), !interrupted);
            EXPECT_EQ(capture.count("reading off the pass an earlier session left open"), interrupted ? 1u : 0u);
            unit.clear_faults();
            ASSERT_NO_FATAL_FAILURE(rig.open(true));
            EXPECT_FALSE(unit.scanning());
            EXPECT_EQ(capture.count("reading off the pass an earlier session left open"), 1u);
            expect_a_whole_pass(*rig.session, unit, small_frame_windows(*rig.session));
        }
    }
}

TEST(ScanFaults, ASessionThatLeftAScanOpenStopsItInItsNextCallOrItsClose) {
    // The unit takes ABORT and scans on, and leaves two image READs in a row
    // unanswered: the pass's, then the first of the read-off, which gives up
    // on the scan. The session knows it left the scan open: its next call
    // asks GET WINDOW before anything else, finds the scan, sends ABORT and
    // reads the pass off, and then takes a whole pass; or its close does the
    // same before RELEASE, and the unit is left neither scanning nor reserved.
    const Rig rigs[] = {
        {Model::LS50, Link::Usb},
        {Model::LS5000, Link::Usb},
        {Model::LS4000, Link::PassThrough},
        {Model::LS9000, Link::PassThrough},
    };
    for (const Rig& setup : rigs) {
        for (const bool close : {false, true}) {
            SCOPED_TRACE(name_of(setup) + (close ? ", then the close" : ", then a call"));
            OpenRig rig(setup);
            emulator::Unit& unit = rig.unit;
            ASSERT_NO_FATAL_FAILURE(rig.open());
            const std::vector<Window> ws = small_frame_windows(*rig.session);
            emulator::ScanFaults faults;
            faults.ignore_abort = true;
            unit.set_scan_faults(faults);
            unit.add_fault(image_read_fault(emulator::NoAnswer{}, 2));
            log::Capture capture(log::Level::Info);
            rig.session->begin_call();
            Planes planes;
            EXPECT_FALSE(scan_pass(*rig.session, ws, 1800s, planes, {}).ok());
            ASSERT_TRUE(unit.scanning());
            EXPECT_EQ(capture.count("the unit stopped giving data, so the scan is left open - the session's next "
                                    "call or the next open stops it"),
                      1u);
            unit.set_scan_faults({});
            unit.clear_received();
            rig.session->begin_call();
            if (close) {
                rig.session.reset();
            } else {
                expect_a_whole_pass(*rig.session, unit, ws);
            }
            EXPECT_FALSE(unit.scanning());
            const auto received = unit.commands();
            ASSERT_GE(received.size(), 3u);
            EXPECT_EQ(received[0][0], kGetWindow);
            EXPECT_EQ(received[1][0], kAbort);
            // The pass is read off before anything else goes out: before the
            // next pass sets its windows, or the close releases the unit.
            const auto first_of = [&](auto pred) {
                return std::find_if(received.begin(), received.end(), pred) - received.begin();
            };
            const auto read_off = first_of([](const auto& cdb) { return cdb[0] == kRead && cdb[2] == 0x00; });
            const auto after = first_of(
                [](const auto& cdb) { return cdb[0] == kSetWindow || cdb[0] == emulator::opcodes::kReleaseUnit; });
            EXPECT_LT(read_off, after);
            if (close) {
                EXPECT_EQ(received.back()[0], emulator::opcodes::kReleaseUnit);
                EXPECT_FALSE(unit.reserved_by().has_value());
            }
        }
    }
}

TEST(ScanFaults, OpeningCannotReadOffAScanOfLinesItKnowsNothingOf) {
    // On units whose records are lines, a scan nothing tells the records of
    // is refused every READ of the read-off: the open fails, and says the
    // unit must be switched off and on.
    const StaleScan left[] = {
        {"left by another process",
         [](OpenRig& rig) {
             hold_small_windows(rig.unit);
             emulator::ScanFaults faults;
             faults.ignore_abort = true;
             rig.unit.set_scan_faults(faults);
             rig.unit.leave_scan_running();
             rig.unit.set_scan_faults({});
         }},
        {"left by a session not told the unit's location", [](OpenRig& rig) { leave_scanning(rig, false); }},
    };
    for (const Rig& setup : kAbortRigs) {
        for (const StaleScan& stale : left) {
            SCOPED_TRACE(std::string(stale.name) + ", " + name_of(setup));
            OpenRig rig(setup);
            emulator::Unit& unit = rig.unit;
            ASSERT_NO_FATAL_FAILURE(stale.leave(rig));
            unit.clear_received();
            auto opened = Session::open(rig.linked.open(), rig.location);
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error().kind(), ScannerError::Kind::Unsupported);
            EXPECT_EQ(opened.error().op(), "stale scan");
            const auto reads = image_reads_received(unit);
            EXPECT_GE(reads.size(), 1u);
            for (const auto& read : reads) {
                EXPECT_EQ(read.status, emulator::kStatusCheckCondition);
                EXPECT_EQ(read.sense.asc, emulator::senses::kInvalidCdbField.asc);
            }
            EXPECT_TRUE(unit.scanning());
        }
    }
}

TEST(ScanFaults, OpeningReadsOffAPassLeftPartlyReadFromWhereItStood) {
    // Two readings a line with infrared: a line is a record of every window's
    // first reading, then one of the colours' second. With transfers of a
    // line and one more first record, the pass's one READ taken ends within
    // a line; the next open's READs start with a colours' record from there.
    OpenRig rig(Model::LS4000, Link::PassThrough);
    emulator::Unit& unit = rig.unit;
    std::vector<Window> ws;
    ImageLayout layout;
    {
        ASSERT_NO_FATAL_FAILURE(rig.open(true));
        auto made =
            windows_for_frame({static_cast<uint16_t>(rig.session->caps().mechanics.x.max_dpi / 2), 2, 0x02, true},
                              rig.session->caps(), Rect{1000, 0, 1096, 120});
        ASSERT_TRUE(made.ok()) << display_string(made.error());
        ws = *made;
        auto laid = build_image_layout(rig.session->caps(), ws, rig.session->divisor(), std::nullopt);
        ASSERT_TRUE(laid.ok()) << display_string(laid.error());
        layout = *laid;
        rig.session.reset();
    }
    ASSERT_NE(layout.first_record, layout.later_record);
    ASSERT_EQ(layout.record_cycle, layout.first_record + layout.later_record);
    unit.set_largest_transfer(static_cast<uint16_t>(layout.record_cycle + layout.first_record));
    ASSERT_NO_FATAL_FAILURE(rig.open(true));
    emulator::ScanFaults faults;
    faults.ignore_abort = true;
    unit.set_scan_faults(faults);
    unit.add_fault(emulator::Fault{{kRead, 0x00, 0x00}, 2, 5, emulator::CheckAnswer{emulator::senses::kHardwareFault}});
    Planes planes;
    EXPECT_FALSE(scan_pass(*rig.session, ws, 1800s, planes, {}).ok());
    unit.set_scan_faults({});
    rig.session.reset();
    ASSERT_TRUE(unit.scanning());
    ASSERT_EQ(unit.image_bytes_read(), layout.record_cycle + layout.first_record);

    unit.clear_received();
    ASSERT_NO_FATAL_FAILURE(rig.open(true));
    EXPECT_FALSE(unit.scanning());
    const auto reads = image_reads_received(unit);
    ASSERT_GE(reads.size(), 1u);
    // A colours' record, then a whole line, then the first record of the next.
    EXPECT_EQ(emulator::wire::be24(reads.front().cdb, 6), 2 * layout.later_record + layout.first_record);
    for (const auto& read : reads) EXPECT_TRUE(taken_or_ended(read));
}

TEST(ScanFaults, OpeningReadsOffAnotherScanThanThePassItsSessionLeft) {
    // The session left a 16-bit pass at the location, and another process
    // then left an 8-bit scan of the unit's own windows, whose ABORT the
    // unit ignores too: the note's READs are refused, and the scan is read
    // off as one nothing is known of (an LS-40 given ABORT takes READs of
    // any length).
    OpenRig rig(Model::LS40, Link::PassThrough);
    emulator::Unit& unit = rig.unit;
    unit.set_offers_abort(true);
    ASSERT_NO_FATAL_FAILURE(leave_scanning(rig, true));
    hold_small_windows(unit);
    emulator::ScanFaults faults;
    faults.ignore_abort = true;
    unit.set_scan_faults(faults);
    unit.leave_scan_running();
    unit.set_scan_faults({});
    log::Capture capture(log::Level::Debug);
    ASSERT_NO_FATAL_FAILURE(rig.open(true));
    EXPECT_FALSE(unit.scanning());
    EXPECT_EQ(capture.count("reading off the pass an earlier session left open"), 1u);
    EXPECT_EQ(capture.count("reading off a scan this session did not start"), 1u);
    expect_a_whole_pass(*rig.session, unit, small_frame_windows(*rig.session));
}

struct MeteringFault {
    const char* name;
    emulator::ScanFaults faults;
    bool on_usb;
    bool metered;
};

emulator::ScanFaults ending_after(uint64_t records) {
    emulator::ScanFaults f;
    f.end_after_records = records;
    return f;
}

emulator::ScanFaults ili_of(uint32_t missing) {
    emulator::ScanFaults f;
    f.ili_on_read = 1;
    f.ili_missing = missing;
    return f;
}

TEST(ScanFaults, AMeteringPassWithoutDataIsNoMetering) {
    const MeteringFault cases[] = {
        {"a pass of no records", ending_after(0), true, false},
        // The USB status block has no room for ILI: only the pass-through
        // carries it.
        {"an ILI answer larger than the READ", ili_of(0xFFFFFF), false, false},
        {"a pass of half its records", ending_after(20), true, true},
    };
    for (const MeteringFault& c : cases) {
        for (const Link link : {Link::Usb, Link::PassThrough}) {
            if (link == Link::Usb && !c.on_usb) continue;
            SCOPED_TRACE(std::string(c.name) + (link == Link::Usb ? " on USB" : " on the pass-through"));
            OpenRig rig(Model::LS50, link);
            emulator::Unit& unit = rig.unit;
            ASSERT_NO_FATAL_FAILURE(rig.open());
            Session& session = *rig.session;
            unit.set_scan_faults(c.faults);
            log::Capture capture(log::Level::Debug);
            auto exposures = auto_expose(session, first_frame(unit), ScanRecipe{}, false, {});
            EXPECT_FALSE(unit.scanning());
            if (c.metered) {
                // What the pass delivered is measured, short or not.
                ASSERT_TRUE(exposures.ok()) << display_string(exposures.error());
                EXPECT_GE(capture.count("the unit gave less than the pass promised"), 1u);
                continue;
            }
            ASSERT_FALSE(exposures.ok());
            EXPECT_EQ(exposures.error().kind(), ScannerError::Kind::Transport);
            EXPECT_EQ(display_string(exposures.error()), "io error: metering pass 1 delivered no image data");
            EXPECT_EQ(capture.count("metering pass"), 0u);
            unit.set_scan_faults({});
            auto again = auto_expose(session, first_frame(unit), ScanRecipe{}, false, {});
            EXPECT_TRUE(again.ok()) << display_string(again.error());
        }
    }
}

// A Ctrl-C a second into a four-second warm-up (at a moment of the link's
// clock), and a second one `second` after it when given; the time it took
// the pass to answer after the last. The unit takes `scan_stop` to stop
// after ABORT.
struct Interrupted {
    Result<PassResult, ScannerError> pass;
    Duration after;
};

Interrupted interrupt_a_warm_up(OpenRig& rig, const std::vector<Window>& ws,
                                std::optional<Duration> second = std::nullopt, Duration scan_stop = {}) {
    emulator::Timing timing;
    timing.scan_warm_up = 4s;
    timing.scan_stop = scan_stop;
    rig.unit.set_timing(timing);
    rig.unit.clear_received();
    Clock& clock = rig.linked.clock();
    const TimePoint first = clock.now() + 1s;
    TimedInterrupt interrupt(clock, first, second ? std::optional<TimePoint>(first + *second) : std::nullopt);
    Planes planes;
    auto pass = [&] {
        InterruptScope scope(&interrupt);
        return scan_pass(*rig.session, ws, 1800s, planes, {});
    }();
    const TimePoint last = second ? first + *second : first;
    return Interrupted{std::move(pass), std::chrono::duration_cast<Duration>(clock.now() - last)};
}

// The faults gone, a new open stops the scan the unit kept, and takes a pass.
void expect_the_next_open_to_recover(OpenRig& rig) {
    rig.unit.clear_faults();
    rig.unit.set_timing({});
    rig.session.reset();
    ASSERT_NO_FATAL_FAILURE(rig.open());
    expect_a_whole_pass(*rig.session, rig.unit, small_frame_windows(*rig.session));
}

TEST(ScanFaults, AStopThatMeetsNoAnswerEndsAndLeavesTheScanToTheNextOpen) {
    // The LS-50 gives no answer to ABORT or to an image READ any more. The
    // interrupt's ABORT goes out once: on USB the unit has half a second to
    // answer its status; on the pass-through the driver waits out its own
    // ten seconds. Nothing more is sent, the pass is not read off.
    for (const Link link : {Link::Usb, Link::PassThrough}) {
        SCOPED_TRACE(link == Link::Usb ? "USB" : "pass-through");
        OpenRig rig(Model::LS50, link);
        ASSERT_NO_FATAL_FAILURE(rig.open());
        const std::vector<Window> ws = small_frame_windows(*rig.session);
        rig.unit.add_fault(emulator::Fault{{kAbort}, 1, emulator::kEveryTime, emulator::NoAnswer{}});
        rig.unit.add_fault(emulator::Fault{{kRead, 0x00, 0x00}, 1, emulator::kEveryTime, emulator::NoAnswer{}});
        const Interrupted r = interrupt_a_warm_up(rig, ws);
        ASSERT_FALSE(r.pass.ok());
        EXPECT_EQ(r.pass.error().kind(), ScannerError::Kind::Cancelled);
        EXPECT_LE(r.after, link == Link::Usb ? 1s : 10s + 200ms);
        EXPECT_EQ(count_commands(rig.unit, kAbort), 1u);
        EXPECT_EQ(image_reads(rig.unit), 0u);
        EXPECT_TRUE(rig.unit.scanning());
        ASSERT_NO_FATAL_FAILURE(expect_the_next_open_to_recover(rig));
    }
}

TEST(ScanFaults, ASecondInterruptEndsTheStopAtOnce) {
    // The LS-40 has no ABORT: the first interrupt's stop reads the pass off,
    // waiting out the warm-up; a second one half a second later ends that
    // wait within a poll, says so, and leaves the scan to the next open. The
    // LS-50 takes the first interrupt's ABORT and takes three seconds to
    // stop: the second interrupt ends the wait for it, and the warning says
    // that the unit took ABORT, not that it may still be scanning.
    const struct {
        Model model;
        Duration scan_stop;
        const char* warning;
        bool scanning;
    } cases[] = {
        {Model::LS40, {}, "interrupted again, so the unit is no longer being stopped - it may still be scanning", true},
        {Model::LS50, 3s, "interrupted again, so the unit, which took ABORT, is no longer waited for", false},
    };
    for (const auto& c : cases) {
        for (const Link link : {Link::Usb, Link::PassThrough}) {
            SCOPED_TRACE(std::string(emulator::model_name(c.model)) + (link == Link::Usb ? ", USB" : ", pass-through"));
            OpenRig rig(c.model, link);
            ASSERT_NO_FATAL_FAILURE(rig.open());
            const std::vector<Window> ws = small_frame_windows(*rig.session);
            log::Capture capture(log::Level::Debug);
            const Interrupted r = interrupt_a_warm_up(rig, ws, 500ms, c.scan_stop);
            ASSERT_FALSE(r.pass.ok());
            EXPECT_EQ(r.pass.error().kind(), ScannerError::Kind::Cancelled);
            EXPECT_LE(r.after, 100ms);
            EXPECT_EQ(rig.unit.scanning(), c.scanning);
            const auto warned = capture.with_message(c.warning);
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].level, log::Level::Warn);
            if (!c.scanning) {
                for (const char* text : kLeftOpen) EXPECT_EQ(capture.count(text), 0u) << text;
            }
            ASSERT_NO_FATAL_FAILURE(expect_the_next_open_to_recover(rig));
        }
    }
}

TEST(ScanFaults, AnAbortTakenLateStopsTheScanUnlessACtrlCHurriesTheStop) {
    // The LS-50 takes ABORT two seconds late. A stop nobody hurried (the
    // open's recovery of a scan an earlier process left, the stop after a
    // cancelling progress callable) waits for it and ends the scan. A stop
    // of a call the user interrupted gives a USB unit half a second to take
    // the command and leaves the scan to the next open; the pass-through's
    // command in flight returns within its limit and is taken.
    for (const Link link : {Link::Usb, Link::PassThrough}) {
        const std::string on = link == Link::Usb ? ", USB" : ", pass-through";
        {
            SCOPED_TRACE("the open's recovery" + on);
            OpenRig rig(Model::LS50, link);
            hold_small_windows(rig.unit);
            rig.unit.leave_scan_running();
            rig.unit.add_fault(aimed(kAbort, emulator::LateTake{2s}));
            ASSERT_NO_FATAL_FAILURE(rig.open());
            EXPECT_FALSE(rig.unit.scanning());
            EXPECT_EQ(count_commands(rig.unit, kAbort), 1u);
        }
        {
            SCOPED_TRACE("a cancelled pass" + on);
            OpenRig rig(Model::LS50, link);
            ASSERT_NO_FATAL_FAILURE(rig.open());
            const std::vector<Window> ws = small_frame_windows(*rig.session);
            rig.unit.add_fault(aimed(kAbort, emulator::LateTake{2s}, emulator::kEveryTime));
            Planes planes;
            auto pass = scan_pass(*rig.session, ws, 1800s, planes,
                                  [](std::string_view, uint64_t, uint64_t, uint64_t) { return true; });
            ASSERT_FALSE(pass.ok());
            EXPECT_EQ(pass.error().kind(), ScannerError::Kind::Cancelled);
            EXPECT_FALSE(rig.unit.scanning());
            rig.unit.clear_faults();
            expect_a_whole_pass(*rig.session, rig.unit, ws);
        }
        {
            SCOPED_TRACE("an interrupted pass" + on);
            OpenRig rig(Model::LS50, link);
            ASSERT_NO_FATAL_FAILURE(rig.open());
            const std::vector<Window> ws = small_frame_windows(*rig.session);
            rig.unit.add_fault(aimed(kAbort, emulator::LateTake{2s}, emulator::kEveryTime));
            const Interrupted r = interrupt_a_warm_up(rig, ws);
            ASSERT_FALSE(r.pass.ok());
            EXPECT_EQ(r.pass.error().kind(), ScannerError::Kind::Cancelled);
            EXPECT_EQ(rig.unit.scanning(), link == Link::Usb);
            if (link == Link::Usb) {
                EXPECT_LE(r.after, 1s);
            }
            ASSERT_NO_FATAL_FAILURE(expect_the_next_open_to_recover(rig));
        }
    }
}

// A frame the unit streams in several READs.
std::vector<Window> several_reads_windows(const Session& session) {
    return frame_windows(session, {1000, 0, 1600, 600});
}

// The user's Ctrl-C `into` a pass: that long after the unit received its
// second image READ. Both threads of the pass ask it.
class InterruptMidPass final : public InterruptCheck {
public:
    InterruptMidPass(const emulator::Unit& unit, Clock& clock, Duration into)
        : unit_(unit), clock_(clock), into_(into) {}
    unsigned interrupts() override {
        std::lock_guard lock(mutex_);
        if (!at_ && image_reads(unit_) >= 2) at_ = clock_.now() + into_;
        if (at_ && !seen_ && clock_.now() >= *at_) seen_ = unit_.commands().size();
        return seen_ ? 1u : 0u;
    }
    bool any_thread() const override { return true; }
    // The operation codes of the commands the unit received after the
    // Ctrl-C, image READs left out.
    std::vector<uint8_t> sent_after() const {
        std::lock_guard lock(mutex_);
        const auto blocks = unit_.commands();
        std::vector<uint8_t> ops;
        for (std::size_t i = seen_.value_or(blocks.size()); i < blocks.size(); ++i) {
            if (blocks[i][0] != kRead) ops.push_back(blocks[i][0]);
        }
        return ops;
    }

private:
    const emulator::Unit& unit_;
    Clock& clock_;
    Duration into_;
    mutable std::mutex mutex_;
    std::optional<TimePoint> at_;
    std::optional<std::size_t> seen_;
};

// A pass over a slow link (about 0.65 s a READ) that the user interrupts
// 0.2 s into its second READ.
Result<PassResult, ScannerError> interrupt_mid_pass(OpenRig& rig, const std::vector<Window>& ws,
                                                    InterruptMidPass& interrupt) {
    rig.unit.set_link_rate(emulator::LinkRate{200'000, {}});
    Planes planes;
    InterruptScope scope(&interrupt);
    return scan_pass(*rig.session, ws, 1800s, planes, {});
}

TEST(ScanFaults, AnInterruptedPassIsToldToAbortOnce) {
    // A Ctrl-C mid-pass, on a unit that answers at once and on one that
    // takes every command 499 ms late, just inside the half second a hurried
    // stop gives it. Over USB the READ in flight is cut off and its ABORT
    // sent; the pass's own stop then does not send ABORT again, only waits
    // for the unit and asks whether the scan is over. Through the
    // pass-through the READ in flight runs to its end and the stop sends the
    // one ABORT. Either way: ABORT, TEST UNIT READY, GET WINDOW.
    for (const Link link : {Link::Usb, Link::PassThrough}) {
        for (const bool late : {false, true}) {
            SCOPED_TRACE(std::string(link == Link::Usb ? "USB" : "pass-through") +
                         (late ? ", every command 499 ms late" : ", answering at once"));
            OpenRig rig(Model::LS50, link);
            ASSERT_NO_FATAL_FAILURE(rig.open());
            const std::vector<Window> ws = several_reads_windows(*rig.session);
            if (late) rig.unit.add_fault(emulator::Fault{{}, 1, emulator::kEveryTime, emulator::LateTake{499ms}});
            rig.unit.clear_received();
            InterruptMidPass interrupt(rig.unit, rig.linked.clock(), 200ms);
            auto pass = interrupt_mid_pass(rig, ws, interrupt);
            ASSERT_FALSE(pass.ok());
            EXPECT_EQ(pass.error().kind(), ScannerError::Kind::Cancelled);
            EXPECT_EQ(interrupt.sent_after(), (std::vector<uint8_t>{kAbort, kTestUnitReady, kGetWindow}));
            EXPECT_FALSE(rig.unit.scanning());
            rig.unit.clear_faults();
            rig.unit.set_link_rate({});
            expect_a_whole_pass(*rig.session, rig.unit, ws);
        }
    }
}

TEST(ScanFaults, AStopsLogSaysWhatHappened) {
    // A Ctrl-C mid-pass. Through the pass-through a unit that takes every
    // command two seconds late takes the stop's ABORT past the hurried
    // limit: the scan stops, and nothing more is sent, by choice. Over USB a
    // unit that leaves ABORT unanswered may scan on: that is a failure, and
    // the scan is left open. The close after it asks the unit once, briefly:
    // the pass-through cannot keep that wait brief and sends nothing.
    using log::Level;
    struct Line {
        const char* message;
        Level level;
    };
    const std::vector<Line> late_through_the_pass_through = {
        {"interrupted while the unit answered late, so it is sent nothing more - the next open recovers it",
         Level::Info},
        {"the unit took ABORT, so the scan stops - the session's next call or the next open checks that it has",
         Level::Info},
        {"the unit answered late after an interrupt, so it is asked once, briefly, to be released", Level::Info},
        {"this link cannot keep the wait brief, so the unit is left reserved to the next open", Level::Info}};
    const struct {
        const char* name;
        Model model;
        Link link;
        emulator::Fault fault;
        bool scanning;  // after the pass
        bool reserved;  // after the close
        std::vector<Line> lines;
    } cases[] = {
        {"LS-50 through the pass-through, every command 2 s late", Model::LS50, Link::PassThrough,
         emulator::Fault{{}, 1, emulator::kEveryTime, emulator::LateTake{2s}}, false, true,
         late_through_the_pass_through},
        {"LS-4000 through the pass-through, every command 2 s late", Model::LS4000, Link::PassThrough,
         emulator::Fault{{}, 1, emulator::kEveryTime, emulator::LateTake{2s}}, false, true,
         late_through_the_pass_through},
        {"LS-50 over USB, ABORT unanswered",
         Model::LS50,
         Link::Usb,
         aimed(kAbort, emulator::NoAnswer{}, emulator::kEveryTime),
         true,
         false,
         {{"interrupted while the unit did not answer, so it is sent nothing more - the next open recovers it",
           Level::Info},
          {"could not stop the scan, so it is left open - the session's next call or the next open stops it",
           Level::Warn},
          {"the unit went quiet after an interrupt, so it is asked once, briefly, to be released", Level::Info}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenRig rig(c.model, c.link);
        ASSERT_NO_FATAL_FAILURE(rig.open());
        const std::vector<Window> ws = several_reads_windows(*rig.session);
        rig.unit.add_fault(c.fault);
        log::Capture capture(Level::Info);
        rig.session->begin_call();
        InterruptMidPass interrupt(rig.unit, rig.linked.clock(), 200ms);
        auto pass = interrupt_mid_pass(rig, ws, interrupt);
        ASSERT_FALSE(pass.ok());
        EXPECT_EQ(pass.error().kind(), ScannerError::Kind::Cancelled);
        EXPECT_EQ(rig.unit.scanning(), c.scanning);
        // The close, a call of its own; the unit answers in time again.
        rig.unit.clear_faults();
        rig.unit.set_link_rate({});
        rig.session->begin_call();
        rig.session.reset();
        EXPECT_EQ(rig.unit.reserved_by().has_value(), c.reserved);
        std::vector<std::pair<std::string, Level>> logged;
        for (const auto& e : capture.events()) {
            if (e.target.starts_with("kestro::session") && e.message != "stopping the scan" &&
                e.message != "interrupted, so the unit is told to stop")
                logged.emplace_back(e.message, e.level);
        }
        std::vector<std::pair<std::string, Level>> expected;
        for (const Line& l : c.lines) expected.emplace_back(l.message, l.level);
        EXPECT_EQ(logged, expected);
        ASSERT_NO_FATAL_FAILURE(expect_the_next_open_to_recover(rig));
    }
}

// That the unit was asked GET WINDOW right after the short READ of a
// read-off (the second image READ it received) and then read on.
void expect_get_window_then_read_after_the_short_read(const emulator::Unit& unit) {
    const auto cdbs = unit.commands();
    unsigned reads = 0;
    const auto short_read =
        std::find_if(cdbs.begin(), cdbs.end(), [&](const auto& b) { return b[0] == kRead && ++reads == 2; });
    ASSERT_GE(cdbs.end() - short_read, 3);
    EXPECT_EQ((*(short_read + 1))[0], kGetWindow);
    EXPECT_EQ((*(short_read + 2))[0], kRead);
}

TEST(ScanFaults, AReadOffThatMeetsAShortReadAsksWhetherTheUnitStillScans) {
    // The pass's first READ is refused, and the stop meets a unit whose ABORT
    // does not end the scan: refused once, or taken and ignored. The pass is
    // read off instead, and the read-off's first READ is answered with less
    // than it asked for (ILI, one record missing) while the unit scans on.
    // GET WINDOW, refused out of sequence, says so, and the read-off goes on
    // to the end of the pass: the session's next pass works. (Only the
    // pass-through carries ILI.)
    const struct {
        const char* name;
        Model model;
        bool ignore_abort;
    } cases[] = {
        {"LS-50, ABORT refused", Model::LS50, false},
        {"LS-50, ABORT ignored", Model::LS50, true},
        {"LS-8000, ABORT refused", Model::LS8000, false},
        {"LS-8000, ABORT ignored", Model::LS8000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenRig rig(c.model, Link::PassThrough);
        emulator::Unit& unit = rig.unit;
        ASSERT_NO_FATAL_FAILURE(rig.open());
        Session& session = *rig.session;
        const std::vector<Window> ws = small_frame_windows(session);
        // A first pass sets the windows, whose record size the fault needs.
        expect_a_whole_pass(session, unit, ws);
        std::vector<emulator::UnitWindow> scanned;
        for (const Window& w : ws) {
            for (const auto& held : unit.windows())
                if (held.id == w.id) scanned.push_back(held);
        }
        const auto plan = emulator::unit_pass(unit, scanned);
        ASSERT_TRUE(plan.has_value());
        ASSERT_EQ(plan->first_record, plan->later_record);
        ASSERT_GT(plan->total, 2 * plan->first_record);

        unit.add_fault(image_read_fault(emulator::CheckAnswer{emulator::senses::kHardwareFault}, 1));
        if (!c.ignore_abort) unit.add_fault(aimed(kAbort, emulator::CheckAnswer{emulator::senses::kHardwareFault}));
        emulator::ScanFaults faults;
        faults.ignore_abort = c.ignore_abort;
        faults.ili_on_read = 1;
        faults.ili_missing = static_cast<uint32_t>(plan->first_record);
        unit.set_scan_faults(faults);
        unit.clear_received();
        log::Capture capture(log::Level::Debug);
        Planes planes;
        auto pass = scan_pass(session, ws, 1800s, planes, {});
        ASSERT_FALSE(pass.ok());
        EXPECT_EQ(capture.count("the unit had less than we asked for"), 1u);
        EXPECT_EQ(capture.count("the unit gave less than asked and still holds the scan, so reading on"), 1u);
        // The first image READ is the pass's, refused; the second, short.
        expect_get_window_then_read_after_the_short_read(unit);
        EXPECT_FALSE(unit.scanning());
        for (const char* text : kLeftOpen) EXPECT_EQ(capture.count(text), 0u) << text;
        unit.set_scan_faults({});
        expect_a_whole_pass(session, unit, ws);
    }
}

TEST(ScanFaults, AnOpensReadOffThatMeetsAShortReadAsksWhetherTheUnitStillScans) {
    // An LS-40 (no ABORT) left a scan running that is several READs long;
    // the first READ of the open's read-off is answered with 1000 bytes
    // fewer than it asked for (ILI), and the unit scans on. GET WINDOW says
    // so, the read-off goes on to the end of the pass, and the open goes on.
    OpenRig rig(Model::LS40, Link::PassThrough);
    emulator::Unit& unit = rig.unit;
    hold_windows(unit, 600, 300);
    emulator::ScanFaults faults;
    faults.ili_on_read = 1;
    faults.ili_missing = 1000;
    unit.set_scan_faults(faults);
    unit.leave_scan_running();
    unit.set_scan_faults({});
    unit.clear_received();
    log::Capture capture(log::Level::Debug);
    ASSERT_NO_FATAL_FAILURE(rig.open());
    EXPECT_FALSE(unit.scanning());
    EXPECT_EQ(capture.count("the unit had less than we asked for"), 1u);
    EXPECT_EQ(capture.count("the unit gave less than asked and still holds the scan, so reading on"), 1u);
    // The first image READ names 16-bit samples, refused; the second, short.
    expect_get_window_then_read_after_the_short_read(unit);
    expect_a_whole_pass(*rig.session, unit, small_frame_windows(*rig.session));
}

// The user's Ctrl-C as the unit receives the `nth` command that `match`
// (a prefix of its block): the pass-through cannot cut that command off, so
// it comes in while the command is in flight, as a Ctrl-C given a moment
// later would.
class InterruptOnReceipt final : public InterruptCheck {
public:
    InterruptOnReceipt(const emulator::Unit& unit, std::vector<uint8_t> match, unsigned nth)
        : unit_(unit), match_(std::move(match)), nth_(nth) {}
    unsigned interrupts() override {
        if (at_ == 0) {
            const auto blocks = unit_.commands();
            unsigned seen = 0;
            for (std::size_t i = 0; i < blocks.size() && at_ == 0; ++i) {
                if (blocks[i].size() >= match_.size() && std::equal(match_.begin(), match_.end(), blocks[i].begin()) &&
                    ++seen == nth_)
                    at_ = i + 1;
            }
        }
        return at_ != 0 ? 1u : 0u;
    }
    // The commands the unit received after the one the Ctrl-C came in.
    std::vector<std::vector<uint8_t>> sent_after() const {
        const auto blocks = unit_.commands();
        return at_ == 0 ? blocks
                        : std::vector<std::vector<uint8_t>>(blocks.begin() + static_cast<long>(at_), blocks.end());
    }

private:
    const emulator::Unit& unit_;
    std::vector<uint8_t> match_;
    unsigned nth_;
    std::size_t at_ = 0;
};

TEST(ScanFaults, AnInterruptedOpenSendsAUnitThatLeftACommandUnansweredNothingMore) {
    // The LS-8000 through the pass-through stops answering one command of
    // the open, and the user's Ctrl-C comes while it is in flight. However
    // the open reaches the unit, nothing goes out after that command: not
    // after the window restore's SET WINDOW (whose failure the open passes
    // over), the media check's INQUIRY of the frame-table page, or the SEND
    // DIAGNOSTIC after the focus move's mechanism fault. No ABORT, no
    // RELEASE: the next open recovers the unit.
    const struct {
        const char* name;
        std::vector<uint8_t> match;
        unsigned nth;
        std::vector<emulator::Fault> faults;
    } cases[] = {
        {"window restore", {kSetWindow}, 1, {aimed(kSetWindow, emulator::NoAnswer{})}},
        // The probe reads the frame-table page first; the media check second.
        {"frame-table INQUIRY",
         {emulator::opcodes::kInquiry, 0x01, 0xC8},
         2,
         {emulator::Fault{{emulator::opcodes::kInquiry, 0x01, 0xC8}, 2, 1, emulator::NoAnswer{}}}},
        {"SEND DIAGNOSTIC",
         {emulator::opcodes::kSendDiagnostic},
         1,
         {aimed(emulator::opcodes::kExecute, emulator::MechanicalFault{}),
          aimed(emulator::opcodes::kSendDiagnostic, emulator::NoAnswer{})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenRig rig(Model::LS8000, Link::PassThrough);
        for (const auto& fault : c.faults) rig.unit.add_fault(fault);
        rig.unit.clear_received();
        InterruptOnReceipt interrupt(rig.unit, c.match, c.nth);
        {
            InterruptScope scope(&interrupt);
            // The open ends with the command's own error, or with the
            // interrupt at the next command; the window restore and the lens
            // staging pass over what they could not do, so it may even answer
            // the session, which the call then drops (as the Python layer
            // does). Whichever: the unit is sent nothing more.
            auto opened = Session::open(rig.linked.open(), rig.location);
        }
        EXPECT_EQ(interrupt.sent_after(), std::vector<std::vector<uint8_t>>{});
        ASSERT_NO_FATAL_FAILURE(expect_the_next_open_to_recover(rig));
    }
}

TEST(ScanFaults, TheCloseAfterAnInterruptedCallAsksAUnitThatWentQuietOnceAndBriefly) {
    // The user interrupts a focus move, or a pass in its warm-up, and the
    // stop's ABORT is taken a second late: over USB the hurried stop gives
    // up on it after half a second, and through the pass-through it is
    // answered past the hurried limit. Either way the call sends nothing
    // more. The close that follows is a call of its own and the unit answers
    // again: over USB it is sent one RELEASE and released; the pass-through
    // cannot hold a wait to the hurried limit, so nothing is sent and the
    // unit is left reserved to the next open. Once a call in between has
    // reached the unit, the close asks it afresh on both links.
    for (const Link link : {Link::Usb, Link::PassThrough}) {
        for (const bool focus : {true, false}) {
            for (const bool call_between : {false, true}) {
                SCOPED_TRACE(std::string(link == Link::Usb ? "USB" : "pass-through") +
                             (focus ? ", focus move" : ", pass") + (call_between ? ", a call in between" : ""));
                OpenRig rig(Model::LS50, link);
                ASSERT_NO_FATAL_FAILURE(rig.open());
                const std::vector<Window> ws = small_frame_windows(*rig.session);
                rig.unit.add_fault(aimed(kAbort, emulator::LateTake{1s}));
                rig.session->begin_call();
                if (focus) {
                    emulator::Timing timing;
                    timing.focus_move = 3s;
                    rig.unit.set_timing(timing);
                    Clock& clock = rig.linked.clock();
                    TimedInterrupt interrupt(clock, clock.now() + 1s);
                    InterruptScope scope(&interrupt);
                    log::Capture capture(log::Level::Warn);
                    auto moved = rig.session->move_focus(100);
                    ASSERT_FALSE(moved.ok());
                    EXPECT_EQ(moved.error().kind(), ScannerError::Kind::Cancelled);
                    // No scan runs: an ABORT that did not go through says so,
                    // not that a scan was left open.
                    EXPECT_EQ(capture.count("could not stop the scan, so it is left open - the session's next call or "
                                            "the next open stops it"),
                              0u);
                    EXPECT_EQ(capture.count("could not tell the unit to stop after the interrupt"),
                              link == Link::Usb ? 1u : 0u);
                } else {
                    const Interrupted r = interrupt_a_warm_up(rig, ws);
                    ASSERT_FALSE(r.pass.ok());
                    EXPECT_EQ(r.pass.error().kind(), ScannerError::Kind::Cancelled);
                }
                rig.unit.set_timing({});
                const bool quiet = !call_between;
                if (call_between) {
                    rig.session->begin_call();
                    ASSERT_TRUE(rig.session->media_loaded().ok());
                }
                rig.unit.clear_received();
                // The close.
                rig.session->begin_call();
                rig.session.reset();
                const bool asked = !quiet || link == Link::Usb;
                EXPECT_EQ(count_commands(rig.unit, emulator::opcodes::kReleaseUnit), asked ? 1u : 0u);
                EXPECT_EQ(rig.unit.reserved_by().has_value(), !asked);
                ASSERT_NO_FATAL_FAILURE(expect_the_next_open_to_recover(rig));
            }
        }
    }
}

TEST(ScanFaults, ASecondCtrlCLeavesTheCloseAsBriefAsOne) {
    // The unit goes quiet in a pass's warm-up: it answers no TEST UNIT
    // READY, ABORT or RELEASE any more. Over USB a Ctrl-C a second into the
    // warm-up cuts the ready wait off and sends ABORT, unless the second
    // Ctrl-C came first; the second comes while the stop waits for ABORT's
    // answer, or after that wait ran out its half second. Through the
    // pass-through both come while the driver waits out its time-out of the
    // ready wait, and nothing more is sent. Either way the unit answered
    // nothing in time, so the close that follows asks it once, briefly: over
    // USB one RELEASE with the half-second limits, through the pass-through
    // nothing.
    for (const Link link : {Link::Usb, Link::PassThrough}) {
        for (const Duration gap : {Duration{0ms}, Duration{100ms}, Duration{300ms}, Duration{700ms}}) {
            SCOPED_TRACE(std::string(link == Link::Usb ? "USB" : "pass-through") + ", the second Ctrl-C " +
                         duration_string(gap) + " after the first");
            OpenRig rig(Model::LS50, link);
            ASSERT_NO_FATAL_FAILURE(rig.open());
            const std::vector<Window> ws = small_frame_windows(*rig.session);
            for (const uint8_t opcode : {kTestUnitReady, kAbort, emulator::opcodes::kReleaseUnit})
                rig.unit.add_fault(aimed(opcode, emulator::NoAnswer{}, emulator::kEveryTime));
            rig.session->begin_call();
            const Interrupted r = interrupt_a_warm_up(rig, ws, gap);
            ASSERT_FALSE(r.pass.ok());
            rig.unit.clear_received();
            Clock& clock = rig.linked.clock();
            const TimePoint closing = clock.now();
            rig.session->begin_call();
            rig.session.reset();
            EXPECT_LE(clock.now() - closing, 1s);
            EXPECT_EQ(count_commands(rig.unit, emulator::opcodes::kReleaseUnit), link == Link::Usb ? 1u : 0u);
            EXPECT_EQ(rig.unit.commands().size(), link == Link::Usb ? 1u : 0u);
            ASSERT_NO_FATAL_FAILURE(expect_the_next_open_to_recover(rig));
        }
    }
}

TEST(ScanFaults, AfterAUnitHungTheCloseWaitsForOneCommand) {
    // The pass's first image READ is refused; from then on the unit answers
    // no ABORT, READ, GET WINDOW or RELEASE: it hung, and no one presses
    // Ctrl-C. The pass fails, its stop having waited out the unanswered
    // ABORT, and leaves the scan open. The close asks GET WINDOW whether the
    // unit still holds it and waits out that command's limit (30 s over USB,
    // the driver's 10 s through the pass-through); a unit that answers
    // nothing is then sent nothing more, no RELEASE. Once the unit answers
    // again, the next open recovers the scan and takes a whole pass.
    const Rig rigs[] = {{Model::LS50, Link::Usb}, {Model::LS8000, Link::PassThrough}};
    for (const Rig& setup : rigs) {
        SCOPED_TRACE(name_of(setup));
        OpenRig rig(setup);
        ASSERT_NO_FATAL_FAILURE(rig.open());
        const std::vector<Window> ws = small_frame_windows(*rig.session);
        rig.unit.add_fault(image_read_fault(emulator::CheckAnswer{emulator::senses::kHardwareFault}, 1));
        for (const uint8_t opcode : {kAbort, kRead, kGetWindow, emulator::opcodes::kReleaseUnit})
            rig.unit.add_fault(aimed(opcode, emulator::NoAnswer{}, emulator::kEveryTime));
        rig.session->begin_call();
        Planes planes;
        EXPECT_FALSE(scan_pass(*rig.session, ws, 1800s, planes, {}).ok());
        ASSERT_TRUE(rig.unit.scanning());
        rig.unit.clear_received();
        log::Capture capture(log::Level::Info);
        Clock& clock = rig.linked.clock();
        const TimePoint closing = clock.now();
        rig.session->begin_call();
        rig.session.reset();
        EXPECT_LE(clock.now() - closing, setup.link == Link::Usb ? 31s : 11s);
        ASSERT_EQ(rig.unit.commands().size(), 1u);
        EXPECT_EQ(rig.unit.commands()[0][0], kGetWindow);
        EXPECT_EQ(capture.count("the unit did not answer the close, so it is left reserved to the next open"), 1u);
        ASSERT_NO_FATAL_FAILURE(expect_the_next_open_to_recover(rig));
    }
}

TEST(ScanFaults, AnInterruptCutsTheReadInFlightOff) {
    // The USB unit leaves the pass's first READ unanswered (its limit is
    // three minutes): an interrupt two seconds later ends the pass within a
    // poll, and the stop's ABORT, after the pipe is drained, ends the scan.
    OpenRig rig(Model::LS50, Link::Usb);
    ASSERT_NO_FATAL_FAILURE(rig.open());
    const std::vector<Window> ws = small_frame_windows(*rig.session);
    rig.unit.add_fault(emulator::Fault{{kRead, 0x00, 0x00}, 1, 1, emulator::NoAnswer{}});
    Clock& clock = rig.linked.clock();
    TimedInterrupt interrupt(clock, clock.now() + 2s);
    Planes planes;
    auto pass = [&] {
        InterruptScope scope(&interrupt);
        return scan_pass(*rig.session, ws, 1800s, planes, {});
    }();
    ASSERT_FALSE(pass.ok());
    EXPECT_EQ(pass.error().kind(), ScannerError::Kind::Cancelled);
    EXPECT_LE(clock.now() - interrupt.at(), 200ms);
    EXPECT_EQ(image_reads(rig.unit), 1u);
    EXPECT_FALSE(rig.unit.scanning());
    expect_a_whole_pass(*rig.session, rig.unit, ws);
}

}  // namespace
}  // namespace kestro::testing
