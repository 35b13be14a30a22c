// A seeded random fault campaign over every model on its own link. Each
// trial arms a few faults aimed at random commands (NOT READY, unit
// attentions up to a run of seventeen, BUSY, CHECK CONDITION with senses the
// units give, mechanical failures, a unit that stops answering), maybe one
// aimed at the READs of the start-up exposures or the CCD curves, and maybe a
// fault of the image data (a short pass, an ILI answer, more data than
// promised, an ABORT ignored until the data is read off) and of stopping a
// scan (image READs refused or unanswered, the read-off's among them, ABORT
// refused or unanswered, the user's interrupt during a scan's warm-up), or a
// unit that takes one command, or every command from one on, late while it
// is being stopped (a pass ended early, a scan an earlier process left,
// RELEASE at close), with or without the user's interrupt at a random
// moment, then opens a session and runs a few random operations: the media
// check, staging, the lens, frame discovery, metering, frame passes and the
// thumbnail pass.
//
// Every call must either succeed, with planes equal to what a perfect scan
// of the windows the session asked for gives when it calls the pass
// complete (on the units that read several CCD rows at once, corrected with
// the unit's curves) and with host metering never run from an exposure of 0,
// or answer an error. Once the faults are spent, the same session
// must still take a whole pass; after it is closed the unit must be neither
// reserved nor scanning (reserved is allowed when RELEASE itself was
// faulted, or the user interrupted a call on a unit that went quiet or took
// a command late), and a new session must open on it, stop what was left
// and take a whole pass. The test prints its counts; each violation names
// its trial, which KESTRO_CAMPAIGN_TRIAL=n runs alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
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
#include "session/autoexpose.h"
#include "session/frame_windows.h"
#include "session/pass.h"
#include "support/timed_interrupt.h"
#include "util/text.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

constexpr unsigned kTrials = 300;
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
std::string arm(std::mt19937_64& rng, emulator::Unit& unit, bool& release_faulted) {
    std::ostringstream s;
    const unsigned faults = static_cast<unsigned>(rng() % 4);
    for (unsigned i = 0; i < faults; ++i) {
        emulator::Fault f;
        const uint8_t op = kOpcodes[rng() % std::size(kOpcodes)];
        f.match = {op};
        release_faulted = release_faulted || op == 0x17;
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

// How long after the Ctrl-C a call on a silenced or late unit may go on:
// the check's poll and a stop's command that meets no answer or takes it
// late (half a second on USB, also for a take already in flight), with
// room; on the pass-through the command in flight runs out the driver's own
// time-out first (a late one returns within it); the LS-40 has no ABORT and
// its stop reads the pass off at the unit's pace.
Duration interrupt_bound(const LinkedUnit& linked, Model model) {
    Duration bound = 1500ms;
    if (std::string(linked.link()) != "USB") bound += emulator::still_image::kDriverTimeOut;
    if (model == Model::LS40) bound += 20s;
    return bound;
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
          scope_(timed_in_force_     ? static_cast<InterruptCheck*>(&timed_)
                 : trial.interrupted ? static_cast<InterruptCheck*>(&warm_up_)
                                     : nullptr) {}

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
    InterruptScope scope_;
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
    trial.faults = arm(rng, unit, trial.release_faulted);
    trial.faults += arm_page_reads(trial.seed, unit);
    trial.faults += arm_stops(rng, unit, trial);
    trial.faults += arm_silence(trial.seed, unit, trial);
    trial.other_faults = !trial.faults.empty();
    // The late unit's draws, from a generator of their own.
    std::mt19937_64 late_rng(trial.seed ^ 0x6c617465);
    trial.faults += arm_late(late_rng, unit, trial);
    using LateStop = Trial::Late::Stop;
    const auto late_in = [&](LateStop stop) { return trial.late && trial.late->stop == stop; };
    Campaign c(tally, trial, unit);
    ++tally.trials;
    // The moments of a silenced or late trial's interrupts, from a generator
    // of their own.
    std::mt19937_64 moments(trial.seed ^ 0x6d6f6d656e74);
    const Duration bound = interrupt_bound(linked, trial.model);
    tally.silenced += trial.silenced;
    if (trial.late) ++(trial.user_interrupted() ? tally.late_interrupted : tally.late);
    const auto heard = [&](const char* call, const MaybeInterrupted& interrupt) {
        if (trial.late) {
            tally.late_longest = std::max(tally.late_longest, interrupt.overran());
        } else if (interrupt.overran() > Duration::zero()) {
            ++tally.overran;
            Duration& longest = tally.longest[emulator::model_name(trial.model)];
            longest = std::max(longest, interrupt.overran());
        }
        if (interrupt.overran() > bound) {
            c.violation(std::string(call) + " went on " + duration_string(interrupt.overran()) +
                        " after the interrupt");
        }
    };
    {
        auto opened = [&] {
            MaybeInterrupted interrupt(trial, linked, moments);
            auto r = Session::open(linked.open(), linked.address());
            heard("open", interrupt);
            return r;
        }();
        // A unit that is late and nothing else opens: its stop of a scan
        // left running has every limit. Where the open failed otherwise, the
        // scan is the next open's to stop.
        if (!opened && trial.late && !trial.user_interrupted() && !trial.other_faults)
            c.violation("open failed: " + display_string(opened.error()));
        if (!opened && late_in(LateStop::Stale)) trial.may_leave_scanning = true;
        if (c.note("open", opened)) {
            Session& session = *opened;
            const unsigned ops = 1 + static_cast<unsigned>(rng() % 4);
            for (unsigned i = 0; i < ops; ++i) {
                MaybeInterrupted interrupt(trial, linked, moments);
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
                heard("an operation", interrupt);
            }
            // Discovery and the thumbnail pass read the whole holder: every
            // twenty-fifth trial takes one of them (discovery on each model
            // in turn, then the thumbnail pass), which keeps the campaign
            // quick.
            if (n % 25 == 0) {
                MaybeInterrupted interrupt(trial, linked, moments);
                Planes planes;
                if (n / 25 % 12 < 6) {
                    c.note("discover", run_frame_discovery(session, std::nullopt, planes, {}));
                } else {
                    c.note("thumbnail", thumbnail_pass(session, planes, {}));
                }
                heard("a pass over the holder", interrupt);
            }
            // A pass ended early by a refused image READ or by its progress
            // callable, with the late take counted from there (a late image
            // READ from the one after the refused one; on being cancelled,
            // from the cancel on).
            if (late_in(LateStop::ReadRefused) || late_in(LateStop::Cancelled)) {
                MaybeInterrupted interrupt(trial, linked, moments);
                if (auto ws = random_frame_windows(late_rng, session)) {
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
                        unit.add_fault(std::move(f));
                    } else {
                        progress = [&](std::string_view, uint64_t, uint64_t, uint64_t) {
                            if (reports++ < late.cancel_after) return false;
                            if (!cancelled) unit.add_fault(late.fault);
                            cancelled = true;
                            return true;
                        };
                    }
                    c.frame_pass(session, *ws, "a pass ended early", false, progress);
                }
                heard("a pass ended early", interrupt);
            }
            // The faults spent or taken away (the unit answering again), the
            // session takes a whole pass, unless it left the unit scanning
            // where it may: then the next open stops the scan.
            unit.clear_faults();
            unit.set_scan_faults({});
            const bool left_scanning = trial.may_leave_scanning && unit.scanning();
            if (auto ws = random_frame_windows(rng, session); ws && !left_scanning)
                c.frame_pass(session, *ws, "scan after the faults", true);
            // RELEASE taken late at close.
            if (late_in(LateStop::Release)) {
                unit.add_fault(trial.late->fault);
                MaybeInterrupted interrupt(trial, linked, moments);
                {
                    Session closing(std::move(session));
                }
                heard("close", interrupt);
            }
        }
    }
    // Closed: nothing left reserved or running (a unit that took ABORT and
    // scanned on included), unless the trial may leave the scan to the next
    // open; and the unit opens again and takes a whole pass.
    unit.clear_faults();
    unit.set_scan_faults({});
    if (unit.scanning() && !trial.may_leave_scanning) c.violation("the unit was left scanning");
    // A unit that will not answer RELEASE stays reserved, and so may a
    // silenced one; a new session of the same host opens all the same.
    // So may a late one whose stop was hurried by the user's interrupt.
    const bool late_hurried = trial.late && trial.user_interrupted();
    if (unit.reserved_by() && !trial.release_faulted && !trial.silenced && !late_hurried)
        c.violation("the unit was left reserved");
    if (trial.late && (unit.scanning() || unit.reserved_by()))
        ++(late_hurried ? tally.late_interrupted_left : tally.late_left);
    {
        auto again = Session::open(linked.open(), linked.address());
        if (!again) {
            c.violation("the unit would not open again: " + display_string(again.error()));
        } else if (auto ws = random_frame_windows(rng, *again)) {
            c.frame_pass(*again, *ws, "scan after a new open", true);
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
