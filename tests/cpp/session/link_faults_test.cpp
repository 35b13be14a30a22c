// A unit's transient states and faults as they reach a session through the
// real transports: an LS-50 on the emulated USB bus and an LS-4000 behind an
// emulated still-image port, both on a virtual clock. Whatever the fault,
// the session is dropped afterwards without hanging and the unit released.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "cpp/session/linked_unit.h"
#include "cpp/session/scripted_session.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

// Opcodes that the cases count in the unit's received commands. After every case, the test body
// checks that the last command the unit received is kRelease.
constexpr uint8_t kGetParameter = 0xE1, kInquiry = 0x12, kScan = 0x1B, kSendDiagnostic = 0x1D, kRelease = 0x17;

// A fault aimed at every command starting with `match`, from the next one on.
emulator::Fault fault(std::vector<uint8_t> match, emulator::FaultAction action, unsigned times = 1) {
    // The Fault is built from the prefix, the constant 1, the repeat count and the action, in that
    // order. `times` defaults to one answer, so a case that wants the fault to persist passes a
    // count such as 5, or emulator::kEveryTime.
    return emulator::Fault{std::move(match), 1, times, std::move(action)};
}

// The Cooperation page body of a thumbnail geometry: kind 1, four unread
// bytes, 16 bytes a line, 32 lines, 8 bits, 48 lines an image, one reading,
// no gap.
const std::vector<uint8_t> kThumbnailRecord = {0x01, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x20, 8, 0x00, 0x30, 1, 0, 0};

// One named scenario. `run` gets the unit, to arm faults and read back what it received. It gets
// the freshly opened session, to drive. It gets the virtual clock, to check the sleeps and elapsed
// time that the session's waits produced.
struct Case {
    const char* name;
    std::function<void(emulator::Unit&, Session&, emulator::VirtualClock&)> run;
};

// Each case runs once per model on a new LinkedUnit, so a fault armed in one case never reaches
// the next.
const Case kCases[] = {
    // clang-format off
    {"not ready five times, then ready",
     [](emulator::Unit& unit, Session& s, emulator::VirtualClock& clock) {
         // Five not-ready answers, then the unit's own answer. That makes six GET PARAMETER
         // commands, with one 100 ms sleep before each of the five retries. The virtual clock
         // records the sleeps instead of waiting them out.
         unit.add_fault(fault({kGetParameter}, emulator::NotReadyAnswer{1}, 5));
         auto at = s.focus_position();
         ASSERT_TRUE(at.ok()) << display_string(at.error());
         EXPECT_EQ(*at, unit.lens());
         EXPECT_EQ(count_commands(unit, kGetParameter), 6u);
         EXPECT_EQ(clock.sleeps(), std::vector<Duration>(5, 100ms));
     }},
    {"a unit attention with a new holder",
     [](emulator::Unit& unit, Session& s, emulator::VirtualClock&) {
         // The frame table is sent before the fault, so the checks below can show that the
         // re-probe keeps it.
         const Rect frame{1000, 0, 6000, 3900};
         ASSERT_TRUE(s.send_frame_table(std::span(&frame, 1)).ok());
         EXPECT_FALSE(s.caps().mechanics.holder_code.has_value());  // no holder yet
         emulator::Media holder = unit.media();
         holder.holder = 0x32;  // strip holder
         // One unit-attention answer whose media now reports holder 0x32. The session must probe
         // again and then reissue the same GET PARAMETER, which gives two in total.
         unit.add_fault(fault({kGetParameter}, emulator::UnitAttentionAnswer{0x28, 0x00, holder}));
         // The inquiry count is taken here, so the comparison below sees only the inquiries that
         // the attention caused.
         const std::size_t inquiries = count_commands(unit, kInquiry);
         auto at = s.focus_position();
         ASSERT_TRUE(at.ok()) << display_string(at.error());
         EXPECT_GT(count_commands(unit, kInquiry), inquiries);  // re-probed
         EXPECT_EQ(count_commands(unit, kGetParameter), 2u);    // and issued again
         EXPECT_EQ(s.caps().mechanics.holder_code, std::optional<uint8_t>(0x32));
         // What open established must survive the re-probe: the divisor, the reservation and the
         // Boundary frame table.
         EXPECT_EQ(s.divisor(), 4000);
         EXPECT_TRUE(s.reservation());
         ASSERT_NE(s.frame_table().boundary(), nullptr);
         EXPECT_EQ(*s.frame_table().boundary(), std::vector<Rect>{frame});
     }},
    {"a cooperation request during SCAN",
     [](emulator::Unit& unit, Session& s, emulator::VirtualClock&) {
         // The first SCAN gets a cooperation request carrying kThumbnailRecord. The session
         // answers it and sends SCAN again, hence two SCANs and one recorded cooperation.
         unit.add_fault(fault({kScan}, emulator::CooperationRequest{0x01, kThumbnailRecord}));
         const std::vector<Window> windows = {image_window(1), image_window(2), image_window(3)};
         auto started = s.start_scan(windows, 30s);
         ASSERT_TRUE(started.ok()) << display_string(started.error());
         EXPECT_EQ(count_commands(unit, kScan), 2u);
         ASSERT_EQ(started->cooperations.size(), 1u);
         // geometry() gives a pointer, so it is checked for null before its fields are read.
         const auto* g = started->cooperations[0].geometry();
         ASSERT_NE(g, nullptr);
         EXPECT_EQ(g->adjustment, Adjustment(Adjustment::Code::Thumbnail));
         // These values are the fields of kThumbnailRecord as its comment lists them, decoded by
         // the session.
         EXPECT_EQ(g->geometry.bytes_per_line, 16);
         EXPECT_EQ(g->geometry.entire_lines, 32);
         EXPECT_EQ(g->geometry.bits_per_color, 8);
         EXPECT_EQ(g->geometry.lines_per_image, 48);
         EXPECT_EQ(g->geometry.readings_per_line, 1);
         EXPECT_TRUE(unit.scanning());
         // The scan is stopped and checked before the session is dropped, so the release check in
         // the test body sees a unit that is no longer scanning.
         s.stop_scan();
         EXPECT_FALSE(unit.scanning());
     }},
    {"a command rejected with a sense",
     [](emulator::Unit& unit, Session& s, emulator::VirtualClock&) {
         // One check-condition answer with an invalid-CDB-field sense. It reaches the caller as a
         // Device error, and is not retried.
         unit.add_fault(fault({kGetParameter}, emulator::CheckAnswer{emulator::senses::kInvalidCdbField}));
         auto at = s.focus_position();
         ASSERT_FALSE(at.ok());
         ASSERT_EQ(at.error().kind(), ScannerError::Kind::Device);
         // rejected() is non-null only for an illegal-request fault, so it is asserted before the
         // sense is read.
         const auto* rejected = at.error().fault().rejected();
         ASSERT_NE(rejected, nullptr);
         EXPECT_EQ(rejected->reason, IllegalRequest::BadCdbField);
         ASSERT_TRUE(rejected->sense.has_value());
         EXPECT_EQ(rejected->sense->key, 0x05);
         EXPECT_EQ(rejected->sense->asc, 0x24);
         // Only the prefix is fixed. The text after "(Some(" formats the sense and is left
         // unpinned.
         EXPECT_TRUE(display_string(at.error()).starts_with("scanner rejected the command: invalid field in CDB (Some("))
             << display_string(at.error());
         EXPECT_EQ(count_commands(unit, kGetParameter), 1u);
     }},
    {"a mechanical fault on Load, refined by the diagnostic",
     [](emulator::Unit& unit, Session& s, emulator::VirtualClock&) {
         // Matches the three-byte prefix of the Load set-operation command. The wait reports a
         // mechanical fault; one SEND DIAGNOSTIC follows, and its out-of-focus sense, key 0x01,
         // becomes the reported kind.
         unit.add_fault(fault({0xE0, 0x00, 0xD1}, emulator::MechanicalFault{emulator::senses::kOutOfFocus}));
         auto load = s.load();
         ASSERT_FALSE(load.ok());
         ASSERT_EQ(load.error().kind(), ScannerError::Kind::Device);
         const auto* reported = load.error().fault().reported();
         ASSERT_NE(reported, nullptr);
         EXPECT_EQ(reported->kind.code(), SenseKind::Code::OutOfFocus);
         ASSERT_TRUE(reported->sense.has_value());
         EXPECT_EQ(reported->sense->key, 0x01);
         EXPECT_EQ(reported->sense->asc, 0x61);
         EXPECT_EQ(reported->sense->ascq, 0x02);
         EXPECT_TRUE(display_string(load.error()).starts_with("scanner fault: autofocus did not reach focus (Some("));
         EXPECT_EQ(count_commands(unit, kSendDiagnostic), 1u);
     }},
    {"BUSY status until the deadline",
     [](emulator::Unit& unit, Session& s, emulator::VirtualClock& clock) {
         // BUSY on every GET PARAMETER. The session polls every 100 ms until its 30 s limit: 30 s
         // / 100 ms = 300 commands, and the virtual clock advances exactly 30 s.
         unit.add_fault(fault({kGetParameter}, emulator::BusyAnswer{}, emulator::kEveryTime));
         const TimePoint start = clock.now();
         auto at = s.focus_position();
         ASSERT_FALSE(at.ok());
         ASSERT_EQ(at.error().kind(), ScannerError::Kind::Transport);
         ASSERT_TRUE(at.error().link_error().is_timeout());
         EXPECT_EQ(at.error().link_error().timeout_limit(), 30s);
         EXPECT_EQ(display_string(at.error()), "timed out after 30s");
         // Polled every 100 ms for the whole 30 s.
         EXPECT_EQ(clock.now() - start, 30s);
         EXPECT_EQ(count_commands(unit, kGetParameter), 300u);
         // The fault is armed every time, so it is removed before the session is dropped.
         unit.clear_faults();
     }},
    {"a unit that stops answering in the middle of a command",
     [](emulator::Unit& unit, Session& s, emulator::VirtualClock& clock) {
         // The unit never completes the next GET PARAMETER. Which time-out error arrives depends
         // on the transport, so both forms are accepted below.
         unit.add_fault(fault({kGetParameter}, emulator::NoAnswer{}));
         const TimePoint start = clock.now();
         auto at = s.focus_position();
         ASSERT_FALSE(at.ok());
         ASSERT_EQ(at.error().kind(), ScannerError::Kind::Transport);
         // The USB transport's own time-out, or the still-image driver's.
         const LinkError& e = at.error().link_error();
         EXPECT_TRUE(e.is_timeout() || (e.is_io() && e.io_error().kind == IoErrorKind::TimedOut))
             << display_string(e);
         // Some virtual time must pass, but no more than the 30 s command limit.
         EXPECT_LE(clock.now() - start, 30s);
         EXPECT_GT(clock.now() - start, 0s);
     }},
    // clang-format on
};

TEST(SessionLinkFaults, EndInTheirAnswerOrErrorAndTheUnitIsReleased) {
    // LS50 gets the USB transport and LS4000 the still-image pass-through, by LinkedUnit's on_usb
    // choice, so every case is run over both links.
    for (const Model model : {Model::LS50, Model::LS4000}) {
        for (const Case& c : kCases) {
            LinkedUnit linked(model);
            emulator::Unit& unit = linked.unit();
            SCOPED_TRACE(std::string(c.name) + " on " + linked.link());
            {
                // The session lives only in this block, so its destructor, and the release it
                // sends, run before the checks after the block.
                auto opened = Session::open(linked.open());
                ASSERT_TRUE(opened.ok()) << display_string(opened.error());
                ASSERT_EQ(unit.reserved_by(), emulator::kLinkHost);
                // The commands and sleeps from open are cleared, so each case's counts and sleep
                // lists start at zero.
                unit.clear_received();
                linked.clock().clear_sleeps();
                c.run(unit, *opened, linked.clock());
            }  // drops the session
            // Whatever the case left behind, the last command must be a release that succeeded,
            // and the unit must hold no reservation.
            const auto commands = unit.received();
            ASSERT_FALSE(commands.empty());
            EXPECT_EQ(commands.back().cdb.at(0), kRelease);
            EXPECT_EQ(commands.back().status, emulator::kStatusGood);
            EXPECT_FALSE(unit.reserved_by().has_value());
        }
    }
}

}  // namespace
}  // namespace kestro::testing
