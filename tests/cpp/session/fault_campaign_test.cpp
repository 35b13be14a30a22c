// A seeded random fault campaign over every model on its own link. Each
// trial arms a few faults aimed at random commands (NOT READY, unit
// attentions up to a run of seventeen, BUSY, CHECK CONDITION with senses the
// units give, mechanical failures, a command left unanswered), maybe one
// aimed at the READs of the start-up exposures or the CCD curves, and maybe a
// fault of the image data (a short pass, an ILI answer, more data than
// promised, an ABORT ignored until the data is read off) and of stopping a
// scan (image READs refused or unanswered, the read-off's among them, ABORT
// refused or unanswered, the user's interrupt during a scan's warm-up); or a
// unit that stops answering for good from some command on, or one that
// takes one command, or every command from one on, late while it is being
// stopped (a pass ended early, a scan an earlier process left, RELEASE at
// close), with or without the user's interrupt at a random moment of each
// call. It then opens a session and runs a few random operations: the media
// check, staging, the lens, frame discovery, metering, frame passes and the
// thumbnail pass. As the Python layer does, every operation and the close
// is a call of its own (Session::begin_call), the open one already.
//
// On a silent or late unit the session may end as a Python program's does:
// a `with` block left by a Ctrl-C, its last call interrupted at a random
// moment and the close at once, the faults still armed; or a close
// interrupted once or twice while RELEASE gets no answer or is taken late.
//
// Every call must either succeed, with planes equal to what a perfect scan of
// the windows the session asked for gives when it calls the pass complete (on
// the units that read several CCD rows at once, corrected with the unit's
// curves) and with host metering never run from an exposure of 0, or answer an
// error, within its bound of the user's interrupt (the unit's own time to stop
// or to warm a pass up for its read-off added, as a stop waits for a unit that
// answers NOT READY). A call the user interrupted whose last command the unit
// left unanswered must count the unit as quiet, and one that counts it so sent
// it nothing after that command. The close after such a call asks the unit at
// most once: over USB one RELEASE, through the pass-through none; a close
// whose stop of a scan the session left open meets no answer sends no RELEASE
// after it. A `with` block is left within 2 s of its Ctrl-C over USB, the
// unit's own time added (through the pass-through, within its last call's
// bound), unless its close came after a call the unit answered and met a
// RELEASE with no timely answer: that close keeps the full limits. An
// interrupted close ends within 1.5 s of its first Ctrl-C and 1 s of its
// second over USB (through the pass-through the driver's time-out of the
// RELEASE in flight comes first). Once the faults are spent, the same session
// must still take a whole pass; after it is closed the unit must be neither
// scanning (unless a stop met no answer or was hurried) nor reserved (unless
// RELEASE was faulted, got no answer, was taken late in a hurried close, or
// did not go out after a call that left the unit quiet or a stop of the close
// that met no answer), and a new session must open on it, stop what was left
// and take a whole pass. The test prints its counts; each violation names its
// trial, which KESTRO_CAMPAIGN_TRIAL=n runs alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cpp/session/linked_unit.h"
#include "cpp/session/warm_up_interrupt.h"
#include "emulator/image_stream.h"
#include "emulator/opcodes.h"
#include "emulator/still_image/scsi_port.h"
#include "finding/finder.h"
#include "log/init.h"
#include "log/log.h"
#include "session/autoexpose.h"
#include "session/frame_windows.h"
#include "session/pass.h"
#include "support/timed_interrupt.h"
#include "util/text.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

constexpr unsigned kTrials = 400;
constexpr uint64_t kSeedBase = 0x6b657374726f0000;  // trial n runs on seed kSeedBase + n

constexpr Model kModels[] = {Model::LS40, Model::LS50, Model::LS4000, Model::LS5000, Model::LS8000, Model::LS9000};

// The commands a session sends: TEST UNIT READY, INQUIRY, MODE SELECT,
// RESERVE, RELEASE, SCAN, SEND DIAGNOSTIC, SET WINDOW, GET WINDOW, READ,
// SEND, ABORT, the execute and set-operation commands, GET PARAMETER.
constexpr uint8_t kOpcodes[] = {0x00, 0x12, 0x15, 0x16, 0x17, 0x1B, 0x1D, 0x24,
                                0x25, 0x28, 0x2A, 0xC0, 0xC1, 0xE0, 0xE1};

// A frame the units all take: 96 by 120 film addresses.
const Rect kFrame{1000, 0, 1096, 120};

struct Trial {
    uint64_t seed = 0;
    Model model = Model::LS50;
    std::string faults;  // what was armed, for the report
    bool release_faulted = false;  // a fault was aimed at RELEASE
    bool interrupted = false;      // each operation is interrupted in a scan's warm-up
    // ABORT may leave a scan running: a fault was aimed at it, or the unit
    // ignores it until the pass is read off.
    bool abort_faulted = false;
    // The unit stops answering for good from some command on, and each call
    // is interrupted at a random moment.
    bool silenced = false;
    // The session may leave the unit scanning for the next open to stop: it
    // met no answer where only ABORT or reading the pass off could stop it.
    bool may_leave_scanning = false;
    // The unit takes a command late in a stop (arm_late).
    struct Late {
        enum class Stop { ReadRefused, Cancelled, Stale, Release };
        Stop stop = Stop::ReadRefused;
        emulator::Fault fault;      // the late take, armed where the stop is set up
        unsigned cancel_after = 0;  // progress reports before the pass is cancelled
        // Each call is interrupted at a random moment.
        bool timed_interrupt = false;
    };
    std::optional<Late> late;
    bool other_faults = false;  // faults besides the late take were armed
    // The session's end (arm_end): a `with` block left by a Ctrl-C, whose
    // last call is interrupted as the unit receives the call's `nth` command
    // or `at` into it, whichever comes first, the close following at once
    // with the faults still armed; or a close interrupted once or twice
    // (from its start) while RELEASE gets no answer or is taken late.
    struct WithBlock {
        Duration at{};
        std::size_t nth = 1;
    };
    std::optional<WithBlock> with_block;
    struct InterruptedClose {
        Duration first{};
        std::optional<Duration> second;
        std::optional<emulator::Fault> release;  // none: the late unit's own fault is at RELEASE
    };
    std::optional<InterruptedClose> interrupted_close;
    // The user interrupted a call of this trial (a timed or warm-up interrupt).
    bool user_interrupted() const { return silenced || interrupted || (late && late->timed_interrupt); }
};

// What a trial came to.
struct Tally {
    unsigned trials = 0, calls = 0, succeeded = 0, failed = 0, incomplete = 0, compared = 0;
    std::map<std::string, unsigned> errors;  // by kind
    // Silenced trials, their calls that went on past the interrupt, and the
    // longest of those overruns by model.
    unsigned silenced = 0, overran = 0;
    std::map<std::string, Duration> longest;
    // Trials whose unit took a command late in a stop, without and with the
    // user's interrupt, how many of each left the unit scanning or reserved
    // for the next open, and the longest call past the interrupt.
    unsigned late = 0, late_interrupted = 0, late_left = 0, late_interrupted_left = 0;
    Duration late_longest{};
    // `with` blocks left by a Ctrl-C, those whose close followed a call that
    // left the unit quiet, those whose close was any other close and met a
    // RELEASE that got no timely answer (its full limits are not bounded from
    // the Ctrl-C), and the longest time from the Ctrl-C to the end of the
    // close of the others.
    unsigned with_blocks = 0, with_blocks_quiet = 0, with_blocks_full_close = 0;
    Duration with_block_longest{};
    // Closes interrupted once or twice, and how long each went on past its
    // first and its second Ctrl-C at most.
    unsigned closes_interrupted = 0, closes_interrupted_twice = 0;
    Duration close_longest_first{}, close_longest_second{};
    std::vector<std::string> violations;
};

std::string describe(const emulator::FaultAction& action) {
    return std::visit(
        [](const auto& a) -> std::string {
            using T = std::decay_t<decltype(a)>;
            std::ostringstream s;
            if constexpr (std::is_same_v<T, emulator::NotReadyAnswer>) s << "not ready " << int{a.reason};
            if constexpr (std::is_same_v<T, emulator::UnitAttentionAnswer>)
                s << "unit attention " << std::hex << int{a.asc} << "/" << int{a.ascq};
            if constexpr (std::is_same_v<T, emulator::CooperationRequest>) s << "cooperation";
            if constexpr (std::is_same_v<T, emulator::CheckAnswer>)
                s << "check " << std::hex << int{a.sense.key} << "/" << int{a.sense.asc} << "/" << int{a.sense.ascq};
            if constexpr (std::is_same_v<T, emulator::MechanicalFault>) s << "mechanical";
            if constexpr (std::is_same_v<T, emulator::BusyAnswer>) s << "busy";
            if constexpr (std::is_same_v<T, emulator::NoAnswer>) s << "no answer";
            if constexpr (std::is_same_v<T, emulator::LateTake>) s << "late " << duration_string(a.by);
            return s.str();
        },
        action);
}

emulator::FaultAction random_action(std::mt19937_64& rng, unsigned& count) {
    static const emulator::Sense kSenses[] = {
        // clang-format off
        emulator::senses::kOutOfSequence,   emulator::senses::kInvalidCdbField, emulator::senses::kHardwareFault,
        emulator::senses::kMechanismFault,  emulator::senses::kNoMedium,        emulator::senses::kInvalidOpcode,
        emulator::senses::kNotReadyWorking, emulator::Sense{0x03, 0x11, 0x00, 0x00},
        // clang-format on
    };
    switch (rng() % 7) {
        case 0: return emulator::NotReadyAnswer{static_cast<uint8_t>(rng() % 4)};
        case 1:
            // Now and then the run of unit attentions the executor gives up on.
            if (rng() % 3 == 0) count = 16 + static_cast<unsigned>(rng() % 2);
            return emulator::UnitAttentionAnswer{rng() % 2 ? uint8_t{0x28} : uint8_t{0x29}, 0x00, std::nullopt};
        case 2: return emulator::CheckAnswer{kSenses[rng() % std::size(kSenses)]};
        case 3: return emulator::MechanicalFault{};
        case 4: return emulator::BusyAnswer{};
        case 5: return emulator::NoAnswer{};
        default: return emulator::NotReadyAnswer{1};
    }
}

// Arms the trial's faults on the unit and says what they are.
std::string arm(std::mt19937_64& rng, emulator::Unit& unit, Trial& trial) {
    std::ostringstream s;
    const unsigned faults = static_cast<unsigned>(rng() % 4);
    for (unsigned i = 0; i < faults; ++i) {
        emulator::Fault f;
        const uint8_t op = kOpcodes[rng() % std::size(kOpcodes)];
        f.match = {op};
        trial.release_faulted = trial.release_faulted || op == 0x17;
        trial.abort_faulted = trial.abort_faulted || op == 0xC0;
        f.nth = 1 + static_cast<unsigned>(rng() % 4);
        f.count = 1 + static_cast<unsigned>(rng() % 3);
        f.action = random_action(rng, f.count);
        s << "[" << std::hex << int{op} << std::dec << " #" << f.nth << " x" << f.count << " " << describe(f.action)
          << "] ";
        unit.add_fault(std::move(f));
    }
    if (rng() % 3 == 0) {
        emulator::ScanFaults sf;
        switch (rng() % 4) {
            case 0:
                sf.end_after_records = rng() % 40;
                s << "[short pass " << *sf.end_after_records << "] ";
                break;
            case 1:
                sf.ili_on_read = 1 + static_cast<unsigned>(rng() % 3);
                sf.ili_missing = static_cast<uint32_t>(rng() % 300000);
                s << "[ili on read " << sf.ili_on_read << " missing " << sf.ili_missing << "] ";
                break;
            case 2:
                sf.extra_lines = 1 + static_cast<uint32_t>(rng() % 12);
                s << "[surplus " << sf.extra_lines << "] ";
                break;
            default:
                sf.ignore_abort = true;
                trial.abort_faulted = true;
                s << "[abort ignored] ";
                break;
        }
        unit.set_scan_faults(sf);
    }
    if (rng() % 4 == 0) {
        unit.set_timing(emulator::Timing::typical());
        s << "[typical timing] ";
    }
    return s.str();
}

// Now and then a fault aimed at the READs of one data page the session reads
// before its passes: a channel's start-up exposure (0x8C) or the CCD curves
// (0x91). Drawn from a generator of its own, so the trial's other draws stay
// as they were.
std::string arm_page_reads(uint64_t seed, emulator::Unit& unit) {
    std::mt19937_64 rng(seed ^ 0x70616765);
    if (rng() % 3 != 0) return {};
    const bool curves = rng() % 2 != 0;
    emulator::Fault f;
    f.match = {0x28, 0x00, curves ? uint8_t{0x91} : uint8_t{0x8C}};
    f.nth = 1 + static_cast<unsigned>(rng() % (curves ? 2 : 6));
    f.count = 1 + static_cast<unsigned>(rng() % 3);
    f.action = random_action(rng, f.count);
    std::ostringstream s;
    s << "[read " << (curves ? "91" : "8c") << " #" << f.nth << " x" << f.count << " " << describe(f.action) << "] ";
    unit.add_fault(std::move(f));
    return s.str();
}

// Faults of stopping a scan: up to three image READs in a row refused or
// unanswered (a read-off asks four times before it leaves a scan to the next
// open), ABORT refused or unanswered, and the user's interrupt during a
// scan's warm-up (with a unit that takes a while to stop after ABORT).
std::string arm_stops(std::mt19937_64& rng, emulator::Unit& unit, Trial& trial) {
    std::ostringstream s;
    bool unanswered_reads = false, unanswered_abort = false;
    if (rng() % 4 == 0) {
        emulator::Fault f;
        f.match = {0x28, 0x00, 0x00};  // image READs only
        f.nth = 1 + static_cast<unsigned>(rng() % 3);
        f.count = 1 + static_cast<unsigned>(rng() % 3);
        if (rng() % 3 == 0) {
            f.action = emulator::NoAnswer{};
            unanswered_reads = true;
        } else {
            f.action = emulator::CheckAnswer{rng() % 2 ? emulator::senses::kHardwareFault
                                                       : emulator::Sense{0x03, 0x11, 0x00, 0x00}};
        }
        s << "[image read #" << f.nth << " x" << f.count << " " << describe(f.action) << "] ";
        unit.add_fault(std::move(f));
    }
    if (rng() % 5 == 0) {
        emulator::Fault f;
        f.match = {0xC0};
        f.nth = 1 + static_cast<unsigned>(rng() % 2);
        f.count = 1 + static_cast<unsigned>(rng() % 2);
        f.action = rng() % 2 ? emulator::FaultAction{emulator::NoAnswer{}}
                             : emulator::FaultAction{emulator::CheckAnswer{emulator::senses::kHardwareFault}};
        unanswered_abort = std::holds_alternative<emulator::NoAnswer>(f.action);
        trial.abort_faulted = true;
        s << "[abort #" << f.nth << " x" << f.count << " " << describe(f.action) << "] ";
        unit.add_fault(std::move(f));
    }
    if (rng() % 5 == 0) {
        trial.interrupted = true;
        emulator::Timing t = unit.timing();
        t.scan_warm_up = std::chrono::milliseconds(1500 + rng() % 2500);
        t.scan_stop = std::chrono::milliseconds(rng() % 1000);
        unit.set_timing(t);
        s << "[interrupted in the warm-up] ";
    }
    // A unit without ABORT whose read-off READ gets no answer, and an
    // interrupted stop whose ABORT gets none, are left to the next open.
    trial.may_leave_scanning =
        (unanswered_reads && trial.model == Model::LS40) || (unanswered_abort && trial.interrupted);
    return s.str();
}

// Now and then the unit stops answering for good from some command on (in
// the open, in a pass, in a stop), and each call of the trial is
// interrupted at a random moment of its own. Drawn from a generator of its
// own, so the trial's other draws stay as they were.
std::string arm_silence(uint64_t seed, emulator::Unit& unit, Trial& trial) {
    std::mt19937_64 rng(seed ^ 0x73696c656e74);
    if (rng() % 5 != 0) return {};
    trial.silenced = true;
    trial.may_leave_scanning = true;
    emulator::Fault f;
    f.match = {};  // every command
    f.nth = 1 + static_cast<unsigned>(rng() % 90);
    f.count = emulator::kEveryTime;
    f.action = emulator::NoAnswer{};
    unit.add_fault(std::move(f));
    std::ostringstream s;
    s << "[silent from command " << f.nth << "] ";
    return s.str();
}

// Now and then the unit takes a command late while it is being stopped: one
// command, or every command from one on (one a stop sends: ABORT, the ready
// wait, RELEASE, an image READ, the check GET WINDOW; or any command), 0.5 to
// 5 s late, counted from where the stop is set up: a pass that ends early
// (an image READ refused, or the progress callable cancelling it), a scan
// an earlier process left running for the open to stop, or RELEASE at
// close. Half of these trials interrupt each call at a random moment. Drawn
// from `rng`, a generator of the trial's late draws alone, so the other
// draws stay as they were; a silenced trial has no late unit.
std::string arm_late(std::mt19937_64& rng, emulator::Unit& unit, Trial& trial) {
    using Stop = Trial::Late::Stop;
    if (rng() % 3 != 0 || trial.silenced) return {};
    static const std::vector<uint8_t> kStopCommands[] = {
        {emulator::opcodes::kAbort},       {emulator::opcodes::kTestUnitReady},
        {emulator::opcodes::kReleaseUnit}, {emulator::opcodes::kRead, 0x00, 0x00},
        {emulator::opcodes::kGetWindow},
    };
    Trial::Late late;
    late.stop = static_cast<Stop>(rng() % 4);
    if (late.stop == Stop::Release) {
        late.fault.match = {emulator::opcodes::kReleaseUnit};
    } else if (rng() % 3 == 0) {
        late.fault.match = {kOpcodes[rng() % std::size(kOpcodes)]};
    } else {
        late.fault.match = kStopCommands[rng() % std::size(kStopCommands)];
    }
    // RELEASE goes out once, at close.
    late.fault.nth = late.stop == Stop::Release ? 1 : 1 + static_cast<unsigned>(rng() % 3);
    late.fault.count = rng() % 2 ? 1u : emulator::kEveryTime;
    late.fault.action = emulator::LateTake{std::chrono::milliseconds(500 + rng() % 4501)};
    late.cancel_after = static_cast<unsigned>(rng() % 8);
    late.timed_interrupt = rng() % 2 != 0;
    std::ostringstream s;
    s << "[late" << std::hex;
    for (uint8_t b : late.fault.match) s << " " << int{b};
    s << std::dec << " #" << late.fault.nth << (late.fault.count == emulator::kEveryTime ? " on" : " once") << " "
      << describe(late.fault.action) << " in ";
    switch (late.stop) {
        case Stop::ReadRefused: s << "a pass whose READ is refused"; break;
        case Stop::Cancelled: s << "a pass cancelled after " << late.cancel_after << " reports"; break;
        case Stop::Stale: s << "the open's stop of a scan left running"; break;
        case Stop::Release: s << "the close"; break;
    }
    s << (late.timed_interrupt ? ", interrupted" : "") << "] ";
    if (late.stop == Stop::Stale) {
        // A small pass an earlier process left, without this trial's scan
        // faults.
        std::vector<emulator::UnitWindow> windows = emulator::Unit::power_on_windows(unit.model());
        for (auto& w : windows) {
            w.width = 120;
            w.length = 60;
        }
        unit.set_windows(windows);
        const emulator::ScanFaults faults = unit.scan_faults();
        unit.set_scan_faults({});
        unit.leave_scan_running();
        unit.set_scan_faults(faults);
        unit.add_fault(late.fault);
    }
    trial.late = std::move(late);
    // With the user's interrupt a stop is hurried, and a late unit may be
    // left to the next open.
    if (trial.user_interrupted()) trial.may_leave_scanning = true;
    return s.str();
}

// Now and then, on a silent or late unit, the session ends as a Python
// program's may: a `with` block left by a Ctrl-C (the last call interrupted
// at a random moment, the close at once, the faults still armed), or a
// close interrupted once or twice (the second Ctrl-C 0.1 to 1 s after the
// first) while RELEASE gets no answer (a silent unit) or is taken 0.5 to 5 s
// late (a late one). A unit late at RELEASE at close is only interrupted
// there: a `with` block's close after a call that answered keeps the full
// limits. Drawn from a generator of their own, so the other draws stay as
// they were.
std::string arm_end(uint64_t seed, Trial& trial) {
    std::mt19937_64 rng(seed ^ 0x656e64);
    if (!trial.silenced && !trial.late) return {};
    const bool late_release = trial.late && trial.late->stop == Trial::Late::Stop::Release;
    const unsigned kind = static_cast<unsigned>(rng() % 3);
    if (kind == 0 || (kind == 1 && late_release)) return {};
    if (kind == 1) {
        Trial::WithBlock block;
        block.at = std::chrono::milliseconds(rng() % 6000);
        block.nth = 1 + static_cast<std::size_t>(rng() % 30);
        trial.with_block = block;
        // Its last call is interrupted even where the trial's others are not.
        trial.may_leave_scanning = true;
        std::ostringstream s;
        s << "[a with block left by a Ctrl-C at its last call's command " << block.nth << " or "
          << duration_string(block.at) << " into it] ";
        return s.str();
    }
    Trial::InterruptedClose close;
    close.first = std::chrono::milliseconds(rng() % 6000);
    if (rng() % 2 != 0) close.second = close.first + std::chrono::milliseconds(100 + rng() % 901);
    std::ostringstream s;
    s << "[close interrupted at " << duration_string(close.first);
    if (close.second) s << " and " << duration_string(*close.second);
    if (!late_release) {
        emulator::Fault f;
        f.match = {emulator::opcodes::kReleaseUnit};
        if (trial.silenced) {
            f.action = emulator::NoAnswer{};
        } else {
            f.action = emulator::LateTake{std::chrono::milliseconds(500 + rng() % 4501)};
        }
        s << ", RELEASE " << describe(f.action);
        close.release = std::move(f);
    }
    s << "] ";
    trial.interrupted_close = std::move(close);
    return s.str();
}

// The unit's own pace in a stop, which the stop waits out while the unit
// answers NOT READY: its time to stop after ABORT and, where ABORT may leave
// the scan running, the rest of the warm-up before the pass can be read off.
Duration unit_pace(const Trial& trial, const emulator::Unit& unit) {
    const emulator::Timing timing = unit.timing();
    return timing.scan_stop + (trial.abort_faulted ? timing.scan_warm_up : Duration::zero());
}

// How long after the Ctrl-C a call on a silenced or late unit may go on:
// the check's poll and a stop's command that meets no answer or takes it
// late (half a second on USB, also for a take already in flight), with
// room, and the unit's pace; on the pass-through the command in flight runs
// out the driver's own time-out first (a late one returns within it); the
// LS-40 has no ABORT and its stop reads the pass off at the unit's pace.
Duration interrupt_bound(const LinkedUnit& linked, const Trial& trial) {
    Duration bound = 1500ms + unit_pace(trial, linked.unit());
    if (std::string(linked.link()) != "USB") bound += emulator::still_image::kDriverTimeOut;
    if (trial.model == Model::LS40) bound += 20s;
    return bound;
}

// How long after the Ctrl-C that ended a `with` block's last call the block
// may be left, its close included: over USB the call's stop and the close's
// one hurried RELEASE, each half a second, with room, and the unit's pace
// (the LS-40's stop reads the pass off at the unit's pace); through the
// pass-through the call's own bound, the close sending nothing to a unit
// that went quiet.
Duration with_block_bound(const LinkedUnit& linked, const Trial& trial) {
    if (std::string(linked.link()) != "USB") return interrupt_bound(linked, trial);
    return (trial.model == Model::LS40 ? 22s : 2s) + unit_pace(trial, linked.unit());
}

// How long an interrupted close may go on after its first Ctrl-C (the
// RELEASE hurried) and after its second (given up at once); through the
// pass-through the RELEASE in flight runs out the driver's time-out first.
Duration close_bound(const LinkedUnit& linked, bool second) {
    const Duration in_flight =
        std::string(linked.link()) != "USB" ? Duration(emulator::still_image::kDriverTimeOut) : Duration::zero();
    return (second ? Duration(1s) : Duration(1500ms)) + in_flight;
}

// Counts the session's note that the unit left a command unanswered (or
// answered it only late) in a call the user interrupted, so that the call
// sends it nothing more and the close after it asks it at most once,
// briefly. Only the session's info events are asked for.
class QuietNotes final : public log::Subscriber {
public:
    log::Level max_level(std::string_view target) const override {
        return target == "kestro::session" ? log::Level::Info : log::Level::Off;
    }
    void on_event(const log::Event& event) override {
        if (event.message ==
                "interrupted while the unit did not answer, so it is sent nothing more - the next open recovers it" ||
            event.message ==
                "interrupted while the unit answered late, so it is sent nothing more - the next open recovers it")
            count_.fetch_add(1, std::memory_order_relaxed);
    }
    unsigned count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<unsigned> count_{0};
};

// Whether the last command the unit received (since its record was last
// cleared) got no answer: a call that left the unit quiet sends nothing
// after that one.
bool last_unanswered(const emulator::Unit& unit) {
    const auto received = unit.received();
    return !received.empty() && received.back().status == emulator::kStatusNoAnswer;
}

// The RELEASEs the unit received (since its record was last cleared), and
// whether one of them got no answer.
std::size_t releases(const emulator::Unit& unit) { return count_commands(unit, emulator::opcodes::kReleaseUnit); }
bool release_unanswered(const emulator::Unit& unit) {
    for (const auto& r : unit.received())
        if (!r.cdb.empty() && r.cdb[0] == emulator::opcodes::kReleaseUnit && r.status == emulator::kStatusNoAnswer)
            return true;
    return false;
}

// Whether a command the close sent before RELEASE (its stop of a scan the
// session left open) got no answer: the close then sends nothing more.
bool close_stop_unanswered(const emulator::Unit& unit) {
    for (const auto& r : unit.received())
        if (!r.cdb.empty() && r.cdb[0] != emulator::opcodes::kReleaseUnit && r.status == emulator::kStatusNoAnswer)
            return true;
    return false;
}

// An operation of an interrupted trial runs under a check of its own: the
// user's interrupt the first time it is asked while the unit warms a scan
// up, or, on a silenced unit, at a random moment within six seconds.
class MaybeInterrupted {
public:
    MaybeInterrupted(const Trial& trial, const LinkedUnit& linked, std::mt19937_64& rng)
        : warm_up_(linked.unit(), linked.clock()),
          timed_(linked.clock(), linked.clock().now() + std::chrono::milliseconds(rng() % 6000)),
          clock_(linked.clock()),
          timed_in_force_(trial.silenced || (trial.late && trial.late->timed_interrupt)),
          check_(timed_in_force_     ? static_cast<InterruptCheck*>(&timed_)
                 : trial.interrupted ? static_cast<InterruptCheck*>(&warm_up_)
                                     : nullptr),
          scope_(check_) {}

    InterruptCheck* check() const { return check_; }
    // Whether the Ctrl-C at a random moment is in force.
    bool timed() const { return timed_in_force_; }
    // Whether the user's interrupt came before now.
    bool interrupted() const { return check_ != nullptr && check_->interrupts() > 0; }

    // How long the call went on after the Ctrl-C came (zero when it ended
    // before).
    Duration overran() const {
        if (!timed_in_force_) return Duration::zero();
        const TimePoint now = clock_.now();
        return now > timed_.at() ? std::chrono::duration_cast<Duration>(now - timed_.at()) : Duration::zero();
    }

private:
    WarmUpInterrupt warm_up_;
    TimedInterrupt timed_;
    Clock& clock_;
    bool timed_in_force_;
    InterruptCheck* check_;
    InterruptScope scope_;
};

// The Ctrl-C that ends a `with` block's last call, at a random moment of it:
// as the unit receives the call's `nth` command (its record cleared as the
// call starts) or at `at`, whichever comes first; a call may take no time on
// the virtual clock. Any thread may ask it, as a pass's reader does.
class CtrlCInCall final : public InterruptCheck {
public:
    CtrlCInCall(const emulator::Unit& unit, Clock& clock, TimePoint at, std::size_t nth)
        : unit_(unit), clock_(clock), at_(at), nth_(nth) {}

    unsigned interrupts() override {
        const std::lock_guard lock(mutex_);
        if (!came_) {
            const TimePoint now = clock_.now();
            if (now >= at_) {
                came_ = at_;
            } else if (unit_.received().size() >= nth_) {
                came_ = now;
            }
        }
        return came_ ? 1 : 0;
    }
    bool any_thread() const override { return true; }
    // When the Ctrl-C came, for a call that ended at `end`: where the call
    // heard it, or at `at` when that was before `end`; none when it comes
    // after the call.
    std::optional<TimePoint> came(TimePoint end) const {
        const std::lock_guard lock(mutex_);
        if (came_) return came_;
        return at_ <= end ? std::optional<TimePoint>(at_) : std::nullopt;
    }
    TimePoint at() const { return at_; }

private:
    const emulator::Unit& unit_;
    Clock& clock_;
    const TimePoint at_;
    const std::size_t nth_;
    mutable std::mutex mutex_;
    std::optional<TimePoint> came_;
};

// The unit's reading of a window the session sent: the fields a pass is
// laid out and exposed by.
emulator::UnitWindow as_sent(const Window& w) {
    emulator::UnitWindow u;
    u.id = w.id;
    u.x_dpi = w.resolution.x;
    u.y_dpi = w.resolution.y;
    u.x = w.origin.x;
    u.y = w.origin.y;
    u.width = w.size.width;
    u.length = w.size.length;
    u.bits = w.bits_per_pixel;
    u.byte40 = static_cast<uint8_t>(w.readings_minus_one << 4 | w.color_ordering);
    u.kind = w.scan_kind.bits();
    u.interleaving = w.interleaving.bits();
    u.exposure = w.exposure;
    return u;
}

// Whether the planes are what a perfect scan of the windows gives (the
// planes hold a line per column, its first pixel in the last row). A pass
// that reads several CCD rows at once must have been corrected: uncorrected,
// every row but the middle one is up to 2 % off the film.
bool equals_truth(const emulator::Unit& unit, std::span<const Window> windows, const Planes& planes,
                  const PassResult& pass) {
    std::vector<emulator::UnitWindow> sent;
    for (const Window& w : windows) sent.push_back(as_sent(w));
    const auto truth = emulator::ground_truth(unit, sent);
    if (!truth || truth->pixels != pass.pixels || truth->lines != pass.lines) return false;
    const std::size_t count = planes.color.size() + (planes.infrared ? 1 : 0);
    if (count != truth->planes.size()) return false;
    const uint32_t P = truth->pixels, N = truth->lines;
    for (std::size_t k = 0; k < count; ++k) {
        const auto& plane = k < planes.color.size() ? planes.color[k] : *planes.infrared;
        if (plane.size() != std::size_t{P} * N) return false;
        for (uint32_t y = 0; y < N; ++y) {
            for (uint32_t p = 0; p < P; ++p) {
                if (plane[std::size_t{P - 1 - p} * N + y] != truth->planes[k][std::size_t{y} * P + p]) return false;
            }
        }
    }
    return true;
}

// A random frame pass the unit offers (every unit takes 8 bits; the
// multi-row units read all rows at once when asked).
std::optional<std::vector<Window>> random_frame_windows(std::mt19937_64& rng, const Session& session) {
    const UnitCapabilities& caps = session.caps();
    ScanRecipe recipe;
    const uint16_t optical = caps.mechanics.x.optical_dpi;
    recipe.dpi = rng() % 2 ? optical : static_cast<uint16_t>(optical / 2);
    recipe.samples = rng() % 3 == 0 ? 2 : 1;
    recipe.interleave = caps.mechanics.lines_at_once > 1 && rng() % 2 ? 0x40 : 0x02;
    recipe.infrared = rng() % 2;
    auto ws = windows_for_frame(recipe, caps, kFrame);
    if (!ws && recipe.samples > 1) {
        // A unit that reads each line once.
        recipe.samples = 1;
        ws = windows_for_frame(recipe, caps, kFrame);
    }
    if (!ws) return std::nullopt;
    const uint32_t exposure = rng() % 2 ? 0u : static_cast<uint32_t>(8000 + rng() % 30000);
    for (Window& w : *ws) w.exposure = exposure;
    return *ws;
}

class Campaign {
public:
    Campaign(Tally& tally, Trial& trial, emulator::Unit& unit) : tally_(tally), trial_(trial), unit_(unit) {}

    // One call's outcome: success, or an error that the report counts.
    template <typename T>
    bool note(const char* call, const Result<T, ScannerError>& r) {
        ++tally_.calls;
        if (r) {
            ++tally_.succeeded;
            return true;
        }
        ++tally_.failed;
        ++tally_.errors[std::string(call) + ": " + kind_name(r.error())];
        if (display_string(r.error()).empty()) violation(std::string(call) + " answered an error without a text");
        return false;
    }

    void violation(const std::string& what) {
        std::ostringstream s;
        s << "trial " << trial_.seed - kSeedBase << " (seed " << trial_.seed << ") "
          << emulator::model_name(trial_.model) << ": " << what << " with " << trial_.faults;
        tally_.violations.push_back(s.str());
    }

    // A frame pass: complete planes must be the truth.
    void frame_pass(Session& session, std::span<const Window> windows, const char* call, bool must_succeed,
                    const ProgressCallback& progress = {}) {
        Planes planes;
        auto r = scan_pass(session, windows, 1800s, planes, progress);
        if (!note(call, r)) {
            if (must_succeed) violation(std::string(call) + " failed: " + display_string(r.error()));
            return;
        }
        if (!r->complete) {
            ++tally_.incomplete;
            if (must_succeed) violation(std::string(call) + " was incomplete");
            return;
        }
        ++tally_.compared;
        if (!equals_truth(unit_, windows, planes, *r))
            violation(std::string(call) + " answered planes that are not the film's");
    }

    // Host metering that succeeded ran its passes at the unit's start-up
    // exposures or at exposures it measured, never at 0 (which the unit
    // takes as its own and metering would scale into nothing).
    void metering(Session& session, bool lock_white_balance, const Result<Exposures, ScannerError>& r) {
        if (!r) return;
        const auto mechanism = choose_metering(session.caps(), lock_white_balance);
        if (!mechanism || mechanism->host_metering() == nullptr) return;
        for (const auto& w : unit_.windows()) {
            if (r->contains(Channel::from_code(w.id)) && w.exposure == 0)
                violation("host metering ran a pass at exposure 0 for window " + std::to_string(w.id));
        }
    }

private:
    static std::string kind_name(const ScannerError& e) {
        const std::string text = debug_string(e);
        return text.substr(0, text.find_first_of("({ "));
    }

    Tally& tally_;
    Trial& trial_;
    emulator::Unit& unit_;
};

void run_trial(unsigned n, Tally& tally) {
    Trial trial;
    trial.seed = kSeedBase + n;
    trial.model = kModels[n % std::size(kModels)];
    std::mt19937_64 rng(trial.seed);
    LinkedUnit linked(trial.model);
    emulator::Unit& unit = linked.unit();
    // A strip of two clean frames seen by a noise-free sensor: passes over
    // the whole holder read little film, and the film model has no dust or
    // noise to work out.
    emulator::FilmSpec film;
    film.frames = 2;
    film.dust = false;
    unit.set_film(film);
    emulator::ScanSettings settings = unit.scan_settings();
    settings.exposure.noise = {0, 0};
    unit.set_scan_settings(settings);
    trial.faults = arm(rng, unit, trial);
    trial.faults += arm_page_reads(trial.seed, unit);
    trial.faults += arm_stops(rng, unit, trial);
    trial.faults += arm_silence(trial.seed, unit, trial);
    trial.other_faults = !trial.faults.empty();
    // The late unit's draws, from a generator of their own.
    std::mt19937_64 late_rng(trial.seed ^ 0x6c617465);
    trial.faults += arm_late(late_rng, unit, trial);
    trial.faults += arm_end(trial.seed, trial);
    using LateStop = Trial::Late::Stop;
    const auto late_in = [&](LateStop stop) { return trial.late && trial.late->stop == stop; };
    Campaign c(tally, trial, unit);
    ++tally.trials;
    // The moments of a silenced or late trial's interrupts, from a generator
    // of their own.
    std::mt19937_64 moments(trial.seed ^ 0x6d6f6d656e74);
    const Duration bound = interrupt_bound(linked, trial);
    const bool usb = std::string(linked.link()) == "USB";
    Clock& clock = linked.clock();
    tally.silenced += trial.silenced;
    if (trial.late) ++(trial.user_interrupted() ? tally.late_interrupted : tally.late);
    // How long a call went on after the user's Ctrl-C.
    const auto heard = [&](const char* call, Duration overran) {
        if (trial.late) {
            tally.late_longest = std::max(tally.late_longest, overran);
        } else if (overran > Duration::zero()) {
            ++tally.overran;
            Duration& longest = tally.longest[emulator::model_name(trial.model)];
            longest = std::max(longest, overran);
        }
        if (overran > bound)
            c.violation(std::string(call) + " went on " + duration_string(overran) + " after the interrupt");
    };

    // Whether the last call left the unit quiet: the user interrupted it and
    // the unit left a command unanswered (or took a command late), so the
    // call sent it nothing more.
    const auto notes = std::make_shared<QuietNotes>();
    const log::ScopedSubscriber listening(notes);
    bool last_quiet = false;
    // Whether a late take is aimed at the next RELEASE.
    const auto late_at_release = [](const emulator::Fault& f) {
        return f.match == std::vector<uint8_t>{emulator::opcodes::kReleaseUnit} && f.nth == 1 &&
               std::holds_alternative<emulator::LateTake>(f.action);
    };
    bool release_late = late_in(LateStop::Stale) && late_at_release(trial.late->fault);
    const auto clear_faults = [&] {
        unit.clear_faults();
        unit.set_scan_faults({});
        release_late = false;
    };
    // Whether the unit may be left reserved: RELEASE was faulted, or the
    // session's end (session_ended) sent none or got no timely answer where
    // the rules allow it.
    bool may_leave_reserved = trial.release_faulted;
    // The session's end (its close, or a failed open within the open's own
    // call): nothing goes out where `sends_nothing` (a call that left the
    // unit quiet; the close after one through the pass-through), and a
    // RELEASE that gets no answer, or is taken late in a hurried stop, leaves
    // the unit reserved too, as does a stop of the close that gets none.
    const auto session_ended = [&](bool sends_nothing, bool hurried) {
        if (sends_nothing || release_unanswered(unit) || close_stop_unanswered(unit) || (hurried && release_late))
            may_leave_reserved = true;
    };

    // One call, as the Python layer makes it: a call of its own (the open is
    // one already), under the trial's interrupt or, as the last call of a
    // `with` block left by a Ctrl-C, under one at a random moment of it. The
    // unit's record says whether the call left it quiet: an interrupted call
    // whose last command the unit left unanswered must count it so, and a
    // call that counts it so sent nothing after the command it left
    // unanswered (a unit that took a command late leaves no such record).
    struct WithBlockCall {
        TimePoint ctrl_c, end;
        bool spent = false;  // the Ctrl-C came in the call, not in the close
    };
    std::optional<WithBlockCall> with_block_call;
    const auto call = [&](const char* name, Session* session, bool last, const auto& body) {
        if (session != nullptr) session->begin_call();
        unit.clear_received();
        const unsigned before = notes->count();
        bool timed = true, interrupted = false;
        Duration overran{};
        if (trial.with_block && last) {
            CtrlCInCall ctrl_c(unit, clock, clock.now() + trial.with_block->at, trial.with_block->nth);
            {
                const InterruptScope scope(&ctrl_c);
                body();
            }
            const TimePoint end = clock.now();
            const std::optional<TimePoint> came = ctrl_c.came(end);
            interrupted = came.has_value();
            if (came) overran = end - *came;
            with_block_call = WithBlockCall{came.value_or(ctrl_c.at()), end, interrupted};
        } else {
            const MaybeInterrupted interrupt(trial, linked, moments);
            body();
            timed = interrupt.timed();
            interrupted = interrupt.interrupted();
            overran = interrupt.overran();
        }
        heard(name, overran);
        last_quiet = notes->count() != before;
        if (timed && interrupted && last_unanswered(unit) && !last_quiet) {
            c.violation(std::string(name) +
                        " was interrupted and the unit left its last command unanswered, yet the call did not count "
                        "the unit as quiet");
        }
        if (last_quiet && !trial.late && !last_unanswered(unit))
            c.violation(std::string(name) + " counted the unit as quiet, yet the unit answered its last command");
        return interrupted;
    };
    // The close, a call of its own: the session dropped under `check`. After
    // a call that left the unit quiet it asks the unit at most once, briefly:
    // over USB one RELEASE, not resent; through the pass-through nothing.
    const auto close = [&](Session& session, InterruptCheck* check) {
        unit.clear_received();
        {
            const InterruptScope scope(check);
            session.begin_call();
            const Session closing(std::move(session));
        }
        const std::size_t asked = releases(unit);
        if (last_quiet && asked > (usb ? 1u : 0u)) {
            c.violation("the close after a call that left the unit quiet sent " + std::to_string(asked) + " RELEASE");
        }
        if (close_stop_unanswered(unit) && asked > 0)
            c.violation("the close sent RELEASE after its stop of the scan left open met no answer");
    };

    {
        std::optional<Result<Session, ScannerError>> opened;
        const bool open_interrupted =
            call("open", nullptr, false, [&] { opened.emplace(Session::open(linked.open(), linked.address())); });
        // A unit that is late and nothing else opens: its stop of a scan
        // left running has every limit. Where the open failed otherwise, the
        // scan is the next open's to stop, and the open's own call released
        // the unit.
        if (!*opened && trial.late && !trial.user_interrupted() && !trial.other_faults)
            c.violation("open failed: " + display_string(opened->error()));
        if (!*opened && late_in(LateStop::Stale)) trial.may_leave_scanning = true;
        if (!*opened) session_ended(last_quiet, last_quiet || open_interrupted);
        if (c.note("open", *opened)) {
            Session& session = **opened;
            const unsigned ops = 1 + static_cast<unsigned>(rng() % 4);
            // Discovery and the thumbnail pass read the whole holder: every
            // twenty-fifth trial takes one of them (discovery on each model
            // in turn, then the thumbnail pass), which keeps the campaign
            // quick.
            const bool holder_pass = n % 25 == 0;
            // A pass ended early by a refused image READ or by its progress
            // callable, with the late take counted from there.
            const bool late_pass = late_in(LateStop::ReadRefused) || late_in(LateStop::Cancelled);
            for (unsigned i = 0; i < ops; ++i) {
                call("an operation", &session, i + 1 == ops && !holder_pass && !late_pass, [&] {
                    const unsigned pick = static_cast<unsigned>(rng() % 14);
                    if (pick < 2) {
                        c.note("media_loaded", session.media_loaded());
                    } else if (pick < 4) {
                        c.note("stage", session.stage());
                    } else if (pick < 5) {
                        c.note("focus_position", session.focus_position());
                    } else if (pick < 8) {
                        ScanRecipe recipe;
                        recipe.dpi = session.caps().mechanics.x.optical_dpi;
                        recipe.infrared = rng() % 2;
                        const bool lock = rng() % 2;
                        const auto metered = auto_expose(session, kFrame, recipe, lock, {});
                        c.note("meter", metered);
                        c.metering(session, lock, metered);
                    } else if (auto ws = random_frame_windows(rng, session)) {
                        c.frame_pass(session, *ws, "scan", false);
                    }
                });
            }
            if (holder_pass) {
                call("a pass over the holder", &session, !late_pass, [&] {
                    Planes planes;
                    if (n / 25 % 12 < 6) {
                        c.note("discover", run_frame_discovery(session, std::nullopt, planes, {}));
                    } else {
                        c.note("thumbnail", thumbnail_pass(session, planes, {}));
                    }
                });
            }
            // The late take counted from where the pass ends: a late image
            // READ from the one after the refused one; on being cancelled,
            // from the cancel on.
            if (late_pass) {
                call("a pass ended early", &session, true, [&] {
                    auto ws = random_frame_windows(late_rng, session);
                    if (!ws) return;
                    Trial::Late& late = *trial.late;
                    ProgressCallback progress;
                    unsigned reports = 0;
                    bool cancelled = false;
                    if (late.stop == LateStop::ReadRefused) {
                        const unsigned refused = 1 + static_cast<unsigned>(late_rng() % 3);
                        unit.add_fault(emulator::Fault{{emulator::opcodes::kRead, 0x00, 0x00},
                                                       refused,
                                                       1,
                                                       emulator::CheckAnswer{emulator::senses::kHardwareFault}});
                        emulator::Fault f = late.fault;
                        if (f.match.front() == emulator::opcodes::kRead) f.nth += refused;
                        release_late = late_at_release(f);
                        unit.add_fault(std::move(f));
                    } else {
                        progress = [&](std::string_view, uint64_t, uint64_t, uint64_t) {
                            if (reports++ < late.cancel_after) return false;
                            if (!cancelled) {
                                unit.add_fault(late.fault);
                                release_late = late_at_release(late.fault);
                            }
                            cancelled = true;
                            return true;
                        };
                    }
                    c.frame_pass(session, *ws, "a pass ended early", false, progress);
                });
            }
            // Drawn in every trial, so that the new open's pass stays as it was.
            auto ws = random_frame_windows(rng, session);
            if (trial.with_block) {
                // The block is left at once, the faults still armed. The
                // close is a call of its own: a Ctrl-C its last call heard
                // is spent, one that came after that call ended comes in the
                // close. From the Ctrl-C to the end of the close the block is
                // bounded, unless the close was any other close (after a
                // call that answered) and its RELEASE got no timely answer:
                // that one keeps the full limits.
                const auto [ctrl_c, call_end, spent] = *with_block_call;
                TimedInterrupt in_close(clock, ctrl_c);
                close(session, spent ? nullptr : &in_close);
                const TimePoint end = clock.now();
                session_ended(last_quiet && !usb, last_quiet || (!spent && ctrl_c <= end));
                ++tally.with_blocks;
                tally.with_blocks_quiet += last_quiet;
                const Duration overran = end > ctrl_c ? end - ctrl_c : Duration::zero();
                if (spent && !last_quiet && (release_unanswered(unit) || release_late || trial.release_faulted)) {
                    ++tally.with_blocks_full_close;
                } else {
                    tally.with_block_longest = std::max(tally.with_block_longest, overran);
                    if (overran > with_block_bound(linked, trial))
                        c.violation("the with block was left " + duration_string(overran) + " after the Ctrl-C");
                }
            } else {
                // The faults spent or taken away (the unit answering again),
                // the session takes a whole pass, unless it left the unit
                // scanning where it may: then the next open stops the scan.
                clear_faults();
                const bool left_scanning = trial.may_leave_scanning && unit.scanning();
                if (ws && !left_scanning) {
                    session.begin_call();
                    c.frame_pass(session, *ws, "scan after the faults", true);
                    last_quiet = false;
                }
                // RELEASE taken late at close, or the draw's RELEASE fault.
                if (late_in(LateStop::Release)) {
                    unit.add_fault(trial.late->fault);
                    release_late = late_at_release(trial.late->fault);
                }
                if (trial.interrupted_close) {
                    const Trial::InterruptedClose& drawn = *trial.interrupted_close;
                    if (drawn.release) {
                        unit.add_fault(*drawn.release);
                        release_late = late_at_release(*drawn.release);
                    }
                    const TimePoint start = clock.now();
                    const TimePoint first = start + drawn.first;
                    const std::optional<TimePoint> second =
                        drawn.second ? std::optional<TimePoint>(start + *drawn.second) : std::nullopt;
                    TimedInterrupt ctrl_c(clock, first, second);
                    close(session, &ctrl_c);
                    const TimePoint end = clock.now();
                    session_ended(last_quiet && !usb, last_quiet || first <= end);
                    const auto past = [&](TimePoint at) { return end > at ? end - at : Duration::zero(); };
                    ++tally.closes_interrupted;
                    tally.close_longest_first = std::max(tally.close_longest_first, past(first));
                    if (past(first) > close_bound(linked, false))
                        c.violation("the close went on " + duration_string(past(first)) + " after its first Ctrl-C");
                    if (second) {
                        ++tally.closes_interrupted_twice;
                        tally.close_longest_second = std::max(tally.close_longest_second, past(*second));
                        if (past(*second) > close_bound(linked, true)) {
                            c.violation("the close went on " + duration_string(past(*second)) +
                                        " after its second Ctrl-C");
                        }
                    }
                } else if (late_in(LateStop::Release)) {
                    MaybeInterrupted interrupt(trial, linked, moments);
                    close(session, interrupt.check());
                    heard("close", interrupt.overran());
                    session_ended(last_quiet && !usb, last_quiet || interrupt.interrupted());
                } else {
                    close(session, nullptr);
                    session_ended(last_quiet && !usb, last_quiet);
                }
            }
        }
    }
    // Closed: nothing left reserved or running (a unit that took ABORT and
    // scanned on included), unless the trial may leave the scan to the next
    // open, or its end left the unit reserved where the rules allow it; and
    // the unit opens again and takes a whole pass.
    clear_faults();
    if (unit.scanning() && !trial.may_leave_scanning) c.violation("the unit was left scanning");
    if (unit.reserved_by() && !may_leave_reserved) c.violation("the unit was left reserved");
    const bool late_hurried = trial.late && trial.user_interrupted();
    if (trial.late && (unit.scanning() || unit.reserved_by()))
        ++(late_hurried ? tally.late_interrupted_left : tally.late_left);
    {
        auto again = Session::open(linked.open(), linked.address());
        if (!again) {
            c.violation("the unit would not open again: " + display_string(again.error()));
        } else {
            if (auto ws = random_frame_windows(rng, *again)) {
                again->begin_call();
                c.frame_pass(*again, *ws, "scan after a new open", true);
            }
            again->begin_call();
        }
    }
    if (unit.scanning()) c.violation("the unit was left scanning after a new open");
}

TEST(FaultCampaign, EveryCallSucceedsWithTheTruthOrFailsAndNoUnitIsLeftStuck) {
    Tally tally;
    // KESTRO_CAMPAIGN_TRIAL=n runs trial n alone (seed kSeedBase + n).
    if (const char* one = std::getenv("KESTRO_CAMPAIGN_TRIAL")) {
        if (std::getenv("KESTRO_LOG")) log::init_logging("debug");
        run_trial(static_cast<unsigned>(std::strtoul(one, nullptr, 10)), tally);
        EXPECT_TRUE(tally.violations.empty()) << tally.violations.front();
        return;
    }
    for (unsigned n = 0; n < kTrials; ++n) run_trial(n, tally);

    std::ostringstream summary;
    summary << tally.trials << " trials, " << tally.calls << " calls: " << tally.succeeded << " succeeded ("
            << tally.compared << " passes compared with the film, " << tally.incomplete << " incomplete), "
            << tally.failed << " failed";
    for (const auto& [kind, count] : tally.errors) summary << "\n  " << count << " x " << kind;
    summary << "\n"
            << tally.silenced << " trials on a unit that stopped answering: " << tally.overran
            << " calls went on past the interrupt";
    for (const auto& [link, longest] : tally.longest)
        summary << ", " << link << " at most " << duration_string(longest);
    summary << "\n"
            << tally.late + tally.late_interrupted
            << " trials on a unit that took a command late in a stop: " << tally.late << " without an interrupt ("
            << tally.late_left << " left scanning or reserved, as their other faults allow), " << tally.late_interrupted
            << " interrupted (" << tally.late_interrupted_left << " left to the next open); calls went on at most "
            << duration_string(tally.late_longest) << " past the interrupt";
    summary << "\n"
            << tally.with_blocks << " with blocks left by a Ctrl-C (" << tally.with_blocks_quiet
            << " closed after a call that left the unit quiet, " << tally.with_blocks_full_close
            << " by any other close on a RELEASE with no timely answer), the others left at most "
            << duration_string(tally.with_block_longest) << " after the Ctrl-C; " << tally.closes_interrupted
            << " closes interrupted (" << tally.closes_interrupted_twice << " twice), ended at most "
            << duration_string(tally.close_longest_first) << " after the first Ctrl-C and "
            << duration_string(tally.close_longest_second) << " after the second";
    std::cout << summary.str() << "\n";
    EXPECT_EQ(tally.trials, kTrials);
    EXPECT_GT(tally.compared, kTrials / 4);
    EXPECT_TRUE(tally.violations.empty()) << tally.violations.size() << " violations:\n"
                                          << [&] {
                                                 std::string all;
                                                 for (const auto& v : tally.violations) all += "  " + v + "\n";
                                                 return all;
                                             }();
}

}  // namespace
}  // namespace kestro::testing
