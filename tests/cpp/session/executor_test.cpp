// The command executor: not-ready polling against one deadline, unit
// attentions with re-probes, cooperation cycles, and the data-page READs
// and small commands built on it.
#include <gtest/gtest.h>

#include <chrono>

#include "cpp/session/scripted_session.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

// A six-byte CDB with operation code 0x00, which the scripted unit counts as TEST UNIT READY. The
// executor's polls re-send this same command, so every count of 0x00 below includes them.
constexpr std::array<uint8_t, 6> kTur = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Operation code 0x16 (RESERVE) is used where a command other than the ready polls' own is needed.
// It is logged as opcode "22", its decimal value.
constexpr std::array<uint8_t, 6> kReserve = {0x16, 0x00, 0x00, 0x00, 0x00, 0x00};

// Probes of an LS-50: standard INQUIRY, 0xC1, 0xE1, 0xD1, 0xE3.
constexpr std::size_t kLs50ProbeInquiries = 5;

// The sleeps that a run of n polls should leave on the scripted clock, each of length d, for
// comparing with clock.sleeps().
std::vector<Duration> sleeps_of(std::size_t n, Duration d) { return std::vector<Duration>(n, d); }

// Cooperation pages, one per READ pair (header, then header and body).
// Each record is of kind 3, which no Part names, so it is kept whole.
struct CooperationPages {
    // Record bodies, handed out in order; once next passes the end, the last body is served again.
    std::vector<std::vector<uint8_t>> bodies;
    // Index of the body for the current READ pair; only the pair's second READ moves it on.
    std::size_t next = 0;
    // Serves the unit's READ (0x28) commands. Byte 2 of the READ CDB names the data type, and 0x87
    // is the one the executor's cooperation READs carry, as the CDBs checked in
    // CooperationRequestsAreReadRecordedAndBounded show.
    Answer operator()(const SentCommand& c) {
        // READs of any other data type get GOOD with no data, so cooperation records reach only
        // cooperation READs.
        if (c.cdb[2] != 0x87) return Answer::good();
        // std::min clamps the index, so a handler with two bodies serves the second to every pair
        // after the first.
        const auto& body = bodies.at(std::min(next, bodies.size() - 1));
        // The second READ of a pair asks for more than the header.
        if (c.in > 6) ++next;
        return Answer::good(data_page(body));
    }
};

// Each case scripts answers to TEST UNIT READY, and after the script runs out the unit answers
// GOOD. A "waiting" event is logged only when the reason differs from the previous poll's: in the
// second case the two activating answers give one event, and BUSY logs as TargetBusy.
TEST(SessionExecutor, NotReadyPollsEveryHundredMillisecondsAndLogsEachChangeOfReason) {
    const struct {
        const char* name;
        std::vector<Answer> answers;
        std::vector<std::string> waiting;  // the activity of each "waiting" event
    } cases[] = {
        {"same reason",
         {answers::not_ready_moving(), answers::not_ready_moving(), answers::not_ready_moving(),
          answers::not_ready_moving(), answers::not_ready_moving()},
         {"MovingMechanism"}},
        {"changing reason",
         {answers::not_ready_moving(), answers::not_ready_activating(), answers::not_ready_activating(),
          answers::not_ready_moving(), Answer::busy()},
         {"MovingMechanism", "ActivatingOperation", "MovingMechanism", "TargetBusy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        // The answers go to successive TEST UNIT READYs in order; the one after the last scripted
        // answer succeeds.
        s.unit().script(0x00, c.answers);
        // Debug level, so that the "waiting" events are caught.
        log::Capture capture(log::Level::Debug);
        auto r = s->execute_command(kTur, DataPhase::none(), 30s);
        ASSERT_TRUE(r.ok()) << display_string(r.error());
        EXPECT_TRUE(r->cooperations.empty());
        // Each scripted answer takes one issue and the closing GOOD one more, so five answers give
        // six commands.
        EXPECT_EQ(s.unit().count(0x00), c.answers.size() + 1);
        // One 100 ms sleep follows each not-ready or busy answer and none follows the GOOD, so
        // five answers leave five sleeps.
        EXPECT_EQ(s.unit().clock.sleeps(), sleeps_of(c.answers.size(), 100ms));
        std::vector<std::string> waiting;
        // Only the "waiting" events are kept, in the order they were logged, each with its
        // activity field.
        for (const auto& e : capture.with_message("waiting")) {
            EXPECT_EQ(e.target, "kestro::session");
            waiting.push_back(e.field("activity"));
        }
        EXPECT_EQ(waiting, c.waiting);
    }
}

// An interrupt check that answers true from its `from`-th question on.
struct CountingInterrupt final : InterruptCheck {
    // first is the number of the question from which the check answers true.
    explicit CountingInterrupt(unsigned first) : from(first) {}
    // Counts every question. With from = 6, questions 1 to 5 answer 0 and every later one answers
    // 1.
    unsigned interrupts() override { return ++asked >= from ? 1 : 0; }
    unsigned from;
    // How many times the executor has asked; the test reads it after the command ends.
    unsigned asked = 0;
};

// The unit answers NOT READY forever, so only the interrupt can end the command. It must end as
// Cancelled after exactly one ABORT (0xC0).
TEST(SessionExecutor, AnInterruptedPollSendsAbortAndCancelsWithoutWaitingForTheUnit) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    s.unit().on(0x00, [](const SentCommand&) { return answers::not_ready_moving(); });
    // Each TEST UNIT READY brings two questions, one before it and one after its poll. That makes
    // the sixth question the one after the third poll, so three commands go out before the
    // interrupt is heard.
    CountingInterrupt check(6);
    // The scope lives only inside this lambda, so the check is removed from the thread before the
    // assertions below run.
    auto r = [&] {
        // Installs check as this thread's interrupt check for the scope's lifetime.
        InterruptScope scope(&check);
        return s->execute_command(kTur, DataPhase::none(), 30s);
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Cancelled);
    // Asked before each of the three TEST UNIT READYs went out and after
    // each of their polls, and once before ABORT went out, which only a
    // second interrupt would have held back; the unit still moving is not
    // waited for.
    EXPECT_EQ(check.asked, 7u);
    EXPECT_EQ(s.unit().count(0x00), 3u);
    EXPECT_EQ(s.unit().count(0xC0), 1u);
    // ABORT is the last command the unit saw: after it the executor neither polls nor waits for
    // the unit to stop.
    EXPECT_EQ(s.unit().sent.back().cdb[0], 0xC0);
    // Three sleeps: the interrupt is heard after the third, before a fourth TEST UNIT READY.
    EXPECT_EQ(s.unit().clock.sleeps(), sleeps_of(3, 100ms));
    // Without the scope the thread has no check again.
    EXPECT_FALSE(interrupt_requested());
}

// With BUSY on every issue the executor keeps polling until the 30 s deadline. The error then
// reports the whole limit, not the time left when it gave up.
TEST(SessionExecutor, BusyUntilTheDeadlineTimesOutWithTheWholeLimit) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    s.unit().on(0x00, [](const SentCommand&) { return Answer::busy(); });
    auto r = s->execute_command(kTur, DataPhase::none(), 30s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Transport);
    EXPECT_EQ(display_string(r.error()), "timed out after 30s");
    // Issues take no time on the scripted clock, so one issue per 100 ms sleep fits in 30 s: 30 s
    // / 100 ms = 300.
    EXPECT_EQ(s.unit().count(0x00), 300u);
}

// Trace with a 250 ms limit: the first issue gets 250 ms. A 100 ms sleep leaves 150 ms for the
// second, and another leaves 50 ms for the third. The third sleep reaches 300 ms, past the
// deadline, so no fourth issue goes out.
TEST(SessionExecutor, EachIssueGetsTheTimeLeftAndTheLastSleepIsNotShortened) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    s.unit().on(0x00, [](const SentCommand&) { return Answer::busy(); });
    auto r = s->execute_command(kTur, DataPhase::none(), 250ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(display_string(r.error()), "timed out after 250ms");
    const auto sent = s.unit().with_opcode(0x00);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].limit, 250ms);
    EXPECT_EQ(sent[1].limit, 150ms);
    EXPECT_EQ(sent[2].limit, 50ms);
    // The third sleep runs 50 ms past the deadline: it is never cut short.
    EXPECT_EQ(s.unit().clock.sleeps(), sleeps_of(3, 100ms));
}

// With no time left at the start, the executor answers a link time-out without sending anything.
TEST(SessionExecutor, ZeroLimitSendsNothing) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    auto r = s->execute_command(kTur, DataPhase::none(), 0s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().link_error().is_timeout());
    EXPECT_TRUE(s.unit().sent.empty());
}

// A link failure is not retried: the command ends after one issue, and the error text is the
// link's own.
TEST(SessionExecutor, LinkFailureEndsTheCommandAtOnce) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    s.unit().script(0x00, {Answer::link_failure(LinkError::io(IoErrorKind::BrokenPipe, "pipe gone"))});
    auto r = s->execute_command(kTur, DataPhase::none(), 30s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(display_string(r.error()), "io error: pipe gone");
    EXPECT_EQ(s.unit().count(0x00), 1u);
}

// Each unit attention makes the session re-probe the unit (five INQUIRYs on the default LS-50) and
// issue the command again. A run of 16 in one cycle ends the command. NOT READY answers do not
// restart the run, while a cooperation cycle does.
TEST(SessionExecutor, UnitAttentionsReprobeUntilTheSixteenthOfACycle) {
    // answers::reset gives the unit attention that the error and the warning name as "Reset".
    const Answer ua = answers::reset();
    const Answer nr = answers::not_ready_moving();
    const Answer coop = answers::cooperation(0x06);
    const auto repeat = [](const Answer& a, std::size_t n) { return std::vector<Answer>(n, a); };
    const auto concat = [](std::vector<std::vector<Answer>> parts) {
        std::vector<Answer> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Sixteen unit attentions, each followed by a NOT READY: 32 answers in all.
    std::vector<Answer> interleaved;
    for (int i = 0; i < 16; ++i) {
        interleaved.push_back(ua);
        interleaved.push_back(nr);
    }
    const struct {
        const char* name;
        std::vector<Answer> answers;
        bool succeeds;
        // Expected number of re-probes: one per unit attention, the sixteenth of a failing run
        // included.
        std::size_t probes;
    } cases[] = {
        {"fifteen, then GOOD", repeat(ua, 15), true, 15},
        {"sixteen in a row", repeat(ua, 16), false, 16},
        {"not-ready answers between them do not reset the count", interleaved, false, 16},
        {"a cooperation cycle starts the count again", concat({repeat(ua, 15), {coop}, repeat(ua, 15)}), true, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0x00, c.answers);
        // The cooperation answer of the last case reads one record of kind 3 before the command is
        // issued again.
        s.unit().on(0x28, CooperationPages{{{0x03, 0x01}}});
        log::Capture capture(log::Level::Debug);
        auto r = s->execute_command(kTur, DataPhase::none(), 30s);
        // For example, the failing cases make 16 probes × 5 INQUIRYs = 80.
        EXPECT_EQ(s.unit().inquiries(), c.probes * kLs50ProbeInquiries);
        EXPECT_EQ(capture.count("device state changed under us, re-issuing"), c.probes);
        if (c.succeeds) {
            EXPECT_TRUE(r.ok());
            EXPECT_EQ(capture.count("giving up on a device that will not settle"), 0u);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ScannerError::Kind::Unsupported);
        EXPECT_EQ(r.error().op(), "command");
        // The reason gives the run's length and the last change the unit reported.
        EXPECT_EQ(r.error().reason(), "the unit raised 16 unit attentions without running it, last Reset");
        const auto warn = capture.with_message("giving up on a device that will not settle");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].level, log::Level::Warn);
        EXPECT_EQ(warn[0].field("change"), "Reset");
        EXPECT_EQ(warn[0].field("changes"), "16");
    }
}

// After setup, a unit attention's re-probe must refresh the capabilities but leave the session's
// own state alone: the divisor, the reservation, the CCD curves and the frame table. Nothing may
// be read again.
TEST(SessionExecutor, UnitAttentionReplacesCapsAndNothingElse) {
    // An LS-8000 that measures its CCD, so that every field of the record is
    // set: 60 curve words (three rows, four channels, five points).
    std::vector<uint8_t> words;
    // Each word is 1000 × (i mod 5 + 1), stored big-endian. For example, i = 0 gives 1000 =
    // 0x03E8, bytes 0x03 and 0xE8, and i = 4 gives 5000.
    for (int i = 0; i < 60; ++i) {
        const auto w = static_cast<uint16_t>(1000 * (i % 5 + 1));
        words.push_back(static_cast<uint8_t>(w >> 8));
        words.push_back(static_cast<uint8_t>(w));
    }
    ScriptedSession s(Model::LS8000, [&](ScriptedUnit& u) {
        // Every READ is answered with the curve page, so the CCD correction read during setup gets
        // these words.
        u.on(0x28, [words](const SentCommand&) { return Answer::good(data_page(words)); });
    });
    ASSERT_TRUE(s.ok());
    const Rect frame{1000, 0, 6000, 3900};
    // One frame, whose boundary is checked again after the re-probe.
    ASSERT_TRUE(s->send_frame_table(std::span(&frame, 1)).ok());
    // Held for comparison after the re-probe, to show that the session kept the curves it had
    // read.
    const auto curves = s->ccd_correction();
    ASSERT_NE(curves, nullptr);
    ASSERT_TRUE(s->reservation());
    ASSERT_EQ(s->divisor(), 4000);
    // The unit now reports another firmware revision (INQUIRY bytes 32-35)
    // and the mechanics of a unit whose largest resolution is 2900 dpi.
    std::copy_n("9.99", 4, s.unit().standard.begin() + 32);
    // Vendor page 0xC1, one of the probe's inquiries, now comes from the emulator's LS-40 model.
    s.unit().pages[0xC1] = emulator::vendor_page(Model::LS40, 0xC1);
    // A single medium-changed unit attention on the next TEST UNIT READY starts the re-probe; the
    // GOOD after it ends the wait.
    s.unit().script(0x00, {answers::medium_changed()});
    ASSERT_TRUE(s->wait_ready(30s).ok());
    EXPECT_EQ(s->caps().identity.revision, "9.99");
    EXPECT_EQ(s->caps().mechanics.x.max_dpi, 2900);
    EXPECT_EQ(s->divisor(), 4000);
    EXPECT_TRUE(s->reservation());
    EXPECT_EQ(s->ccd_correction(), curves);
    ASSERT_NE(s->frame_table().boundary(), nullptr);
    EXPECT_EQ(*s->frame_table().boundary(), std::vector<Rect>{frame});
    // Nothing but the probe and the command itself was sent.
    EXPECT_EQ(s.unit().count(0x28), 0u);
}

// The re-probe's INQUIRY (0x12) fails with a 180 s link time-out. The command ends with that
// error, and the capabilities read at the open stay unchanged.
TEST(SessionExecutor, FailedReprobeEndsTheCommandAndKeepsTheOldCaps) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    // A copy, since the session's capabilities may be replaced by a re-probe.
    const UnitCapabilities before = s->caps();
    s.unit().script(0x00, {answers::reset()});
    s.unit().script(0x12, {Answer::link_failure(LinkError::timeout(180s))});
    auto r = s->wait_ready(30s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(display_string(r.error()), "timed out after 180s");
    EXPECT_EQ(s->caps(), before);
}

// The four blocks share one session. Each block clears the unit's record of sent commands and
// installs a fresh page handler in place of the last.
TEST(SessionExecutor, CooperationRequestsAreReadRecordedAndBounded) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());

    {
        SCOPED_TRACE("one request: the command is issued again and lists the record");
        // The first RESERVE asks for cooperation 0x06, and the re-issued one gets GOOD.
        s.unit().script(0x16, {answers::cooperation(0x06)});
        s.unit().on(0x28, CooperationPages{{{0x03, 0xAA}}});
        log::Capture capture(log::Level::Debug);
        auto r = s->execute_command(kReserve, DataPhase::none(), 30s);
        ASSERT_TRUE(r.ok()) << display_string(r.error());
        ASSERT_EQ(r->cooperations.size(), 1u);
        // Unknown holds the kind, 3, and every byte of the body, the kind byte included.
        EXPECT_EQ(r->cooperations[0], (CooperationRecord{CooperationRecord::Unknown{3, {0x03, 0xAA}}}));
        // The first RESERVE, plus its re-issue after the cooperation page was read.
        EXPECT_EQ(s.unit().count(0x16), 2u);
        const auto cdbs = s.unit().with_opcode(0x28);
        ASSERT_EQ(cdbs.size(), 2u);
        // Byte 2 is the data type 0x87 and byte 8 the length asked for: 6 for the header, then 8
        // for the header plus the two-byte body.
        EXPECT_EQ(cdbs[0].cdb, (std::vector<uint8_t>{0x28, 0x00, 0x87, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x80}));
        EXPECT_EQ(cdbs[1].cdb, (std::vector<uint8_t>{0x28, 0x00, 0x87, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x80}));
        const auto wants = capture.with_message("the unit wants something doing");
        ASSERT_EQ(wants.size(), 1u);
        // Request 0x06 is logged by name, as Truncate.
        EXPECT_EQ(wants[0].field("coop"), "Truncate");
        EXPECT_EQ(wants[0].field("record"), debug_string(r->cooperations[0]));
    }
    {
        // A second request equal in kind and record to one already met in the same command ends it
        // with an error instead of a loop.
        SCOPED_TRACE("the same request with an equal record twice");
        s.unit().sent.clear();
        s.unit().script(0x16, {answers::cooperation(0x06), answers::cooperation(0x06)});
        s.unit().on(0x28, CooperationPages{{{0x03, 0xAA}}});
        auto r = s->execute_command(kReserve, DataPhase::none(), 30s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().op(), "host cooperation");
        EXPECT_EQ(r.error().reason(), "the unit asked for Truncate twice over");
    }
    {
        // With two bodies the second request's record differs from the first, so both are accepted
        // and listed.
        SCOPED_TRACE("the same request with another record is a new one");
        s.unit().sent.clear();
        s.unit().script(0x16, {answers::cooperation(0x06), answers::cooperation(0x06)});
        s.unit().on(0x28, CooperationPages{{{0x03, 0x01}, {0x03, 0x02}}});
        auto r = s->execute_command(kReserve, DataPhase::none(), 30s);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->cooperations.size(), 2u);
    }
    {
        // Seventeen requests with distinct records ({0x03, 0}, {0x03, 1}, ...); the executor stops
        // at the seventeenth.
        SCOPED_TRACE("seventeen different requests");
        s.unit().sent.clear();
        CooperationPages pages;
        // Distinct second bytes keep any two records from being equal, so the duplicate check
        // never fires here.
        for (uint8_t i = 0; i < 17; ++i) pages.bodies.push_back({0x03, i});
        s.unit().script(0x16, std::vector<Answer>(17, answers::cooperation(0x07)));
        s.unit().on(0x28, pages);
        auto r = s->execute_command(kReserve, DataPhase::none(), 30s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().op(), "host cooperation");
        const std::string reason = r.error().reason();
        // Only a prefix is checked, since the reason goes on to list every record. Request 0x07 is
        // named CcdData.
        EXPECT_EQ(reason.rfind("the unit asked for 17 things and was still going: [(CcdData, Unknown(3, ", 0), 0u)
            << reason;
        // 17 issues: sixteen requests are met and re-issued, and the seventeenth ends the command.
        EXPECT_EQ(s.unit().count(0x16), 17u);
    }
}

// A cooperation request is served by reading the Cooperation data type. If the unit does not offer
// that type, the command fails before any READ, and a page with an empty body is invalid data.
TEST(SessionExecutor, CooperationNeedsTheCooperationPageAndABody) {
    {
        SCOPED_TRACE("not offered for reading");
        // Switches data-type bit 20 off before the open; by the error below, this is the bit for
        // Cooperation.
        ScriptedSession s(Model::LS50, [](ScriptedUnit& u) { offer_data_type(u, 20, false); });
        ASSERT_TRUE(s.ok());
        s.unit().script(0x00, {answers::cooperation(0x01)});
        auto r = s->wait_ready(30s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().op(), "read data type");
        EXPECT_EQ(r.error().reason(), "this unit does not offer Cooperation");
    }
    {
        SCOPED_TRACE("an empty body");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0x00, {answers::cooperation(0x01)});
        // One empty body, so the page announces 0 bytes after its header.
        s.unit().on(0x28, CooperationPages{{{}}});
        auto r = s->wait_ready(30s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ScannerError::Kind::Transport);
        EXPECT_EQ(r.error().link_error().io_error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(display_string(r.error()), "io error: Cooperation was 0 bytes");
    }
}

// A cooperation request may meet one more while the Cooperation page is being read, but a request
// at that inner level ends the command.
TEST(SessionExecutor, CooperationMetWhileReadingTheCooperationPageNestsOnceOnly) {
    {
        SCOPED_TRACE("one nested request is handled");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0x00, {answers::cooperation(0x06)});
        s.unit().script(0x28, {answers::cooperation(0x07)});
        // Trace: the scripted answer comes first, so the first READ requests 0x07. The nested read
        // then takes {0x03, 0x01} over its READ pair, and the outer READ, re-issued, takes {0x03,
        // 0x02} because the handler has moved on.
        s.unit().on(0x28, CooperationPages{{{0x03, 0x01}, {0x03, 0x02}}});
        auto r = s->execute_command(kTur, DataPhase::none(), 30s);
        ASSERT_TRUE(r.ok()) << display_string(r.error());
        // The nested read's record belongs to the Cooperation READ; the
        // command lists the record its own request was answered with.
        ASSERT_EQ(r->cooperations.size(), 1u);
        EXPECT_EQ(r->cooperations[0], (CooperationRecord{CooperationRecord::Unknown{3, {0x03, 0x02}}}));
    }
    {
        SCOPED_TRACE("a request at every level ends with a clear error");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0x00, {answers::cooperation(0x06)});
        // Every READ requests cooperation, so the nested read meets a request too: two READs, then
        // the error.
        s.unit().on(0x28, [](const SentCommand&) { return answers::cooperation(0x07); });
        auto r = s->execute_command(kTur, DataPhase::none(), 30s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().op(), "host cooperation");
        EXPECT_EQ(r.error().reason(), "the unit asked for CcdData while its Cooperation page was being read");
        EXPECT_EQ(s.unit().count(0x28), 2u);
    }
}

// An answer the unit recovered on (a rounded resolution) counts as success. RESERVE is not issued
// again, and one Info note records the adjustment.
TEST(SessionExecutor, RecoveredIsSuccessWithOneNote) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    s.unit().script(0x16, {answers::resolution_rounded()});
    log::Capture capture(log::Level::Info);
    auto r = s->execute_command(kReserve, DataPhase::none(), 30s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(s.unit().count(0x16), 1u);
    const auto notes = capture.with_message("the scanner had a note about that");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].level, log::Level::Info);
    EXPECT_EQ(notes[0].field("adjustment"), "ResolutionRounded");
    // 22 is 0x16 in decimal.
    EXPECT_EQ(notes[0].field("opcode"), "22");
    // Only the start of the sense is fixed: key 01h, codes 37h and 00h, then the raw bytes.
    EXPECT_EQ(notes[0].field("sense").rfind("Some(01h-37h-00h-00h raw=[", 0), 0u) << notes[0].field("sense");
}

// Each of these answers ends the wait after one TEST UNIT READY, with no retry, and maps to its
// own error kind.
TEST(SessionExecutor, OtherClassesEndTheCommandWithTheirError) {
    const struct {
        Answer answer;
        ScannerError::Kind kind;
        const char* text;
    } cases[] = {
        // clang-format off
        {answers::no_medium(), ScannerError::Kind::Media, "No film or holder is loaded"},
        {answers::hardware(), ScannerError::Kind::Device, "scanner fault: hardware error ("},
        {answers::out_of_sequence(), ScannerError::Kind::Device, "scanner rejected the command: command sequence error ("},
        {[] {
             // A bare answer carrying only the RESERVATION CONFLICT status.
             Answer a;
             a.status = ScsiStatus::reservation_conflict();
             return a;
         }(),
         ScannerError::Kind::Busy, "another initiator holds the scanner"},
        // clang-format on
    };
    for (const auto& c : cases) {
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0x00, {c.answer});
        auto r = s->wait_ready(30s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind);
        // rfind(text, 0) == 0 tests that text is a prefix. The texts that end in "(" leave out the
        // sense details that follow.
        EXPECT_EQ(display_string(r.error()).rfind(c.text, 0), 0u) << display_string(r.error());
        EXPECT_EQ(s.unit().count(0x00), 1u);
    }
}

// Setup's page is read in two READs, with window 3 in byte 4. The first READ takes the header and
// part of the body; the second takes the whole page, its length taken from the header.
TEST(SessionReadDataType, ReadsTheHeaderThenTheWholePage) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    std::vector<uint8_t> body(30);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
    s.unit().on(0x28, [&](const SentCommand&) { return Answer::good(data_page(body, 0x8D, 8)); });
    log::Capture capture(log::Level::Debug);
    auto page = s->read_data_type(DataType::Setup, 3);
    ASSERT_TRUE(page.ok()) << display_string(page.error());
    const auto sent = s.unit().with_opcode(0x28);
    ASSERT_EQ(sent.size(), 2u);
    // For this type the first READ asks for 0x14 = 20 bytes. The received log shows the 6-byte
    // header (length 00 00 00 1e = 30) followed by 14 body bytes.
    EXPECT_EQ(sent[0].cdb, (std::vector<uint8_t>{0x28, 0x00, 0x8D, 0x00, 0x03, 0x00, 0x00, 0x00, 0x14, 0x80}));
    // 0x24 = 36 = 6 header bytes + 30 body bytes.
    EXPECT_EQ(sent[1].cdb, (std::vector<uint8_t>{0x28, 0x00, 0x8D, 0x00, 0x03, 0x00, 0x00, 0x00, 0x24, 0x80}));
    EXPECT_EQ(page->header, (Header{0x8D, 8, 30}));
    EXPECT_EQ(page->body, body);

    EXPECT_EQ(capture.count("cdb for read 8d [28, 00, 8d, 00, 03, 00, 00, 00, 14, 80]"), 1u);
    EXPECT_EQ(capture.count("cdb for read 8d [28, 00, 8d, 00, 03, 00, 00, 00, 24, 80]"), 1u);
    EXPECT_EQ(capture.count("recv [8d, 08, 00, 00, 00, 1e, 00, 01, 02, 03, 04, 05, 06, 07, 08, 09, 0a, 0b, 0c, 0d]"),
              1u);
    const auto read = capture.with_message("read data");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].target, "kestro::session::data");
    // Code 141 is 0x8D.
    EXPECT_EQ(read[0].field("header"), "Header { code: 141, bits: 8, length: 30 }");
    EXPECT_EQ(read[0].field("bytes"), "30");
}

// In each first READ, byte 2 is the type's code and byte 5 a qualifier. Byte 4 is the window id
// for the types that carry it; Boundary2's window 7 does not appear. A type not offered, Image,
// and types with no qualifier are refused with nothing sent.
TEST(SessionReadDataType, AddressingAndOffers) {
    const struct {
        const char* name;
        Model model;
        DataType type;
        uint8_t window_id;
        std::vector<unsigned> offer;  // data-type bits to switch on first
        std::vector<uint8_t> first_cdb;  // empty: refused before any READ
        const char* error;               // "" for success
    } cases[] = {
        // clang-format off
        {"Boundary2", Model::LS50, DataType::Boundary2, 7, {}, {0x28, 0, 0x8F, 0, 0, 3, 0, 0, 10, 0x80}, ""},
        {"Perforation", Model::LS50, DataType::Perforation, 0, {}, {0x28, 0, 0x8E, 0, 0, 0, 0, 0, 10, 0x80}, ""},
        {"WhiteBalanceExposure", Model::LS50, DataType::WhiteBalanceExposure, 2, {},
         {0x28, 0, 0x8C, 0, 2, 3, 0, 0, 6, 0x80}, ""},
        {"AnalogGain", Model::LS4000, DataType::AnalogGain, 0, {}, {0x28, 0, 0x8A, 0, 0, 3, 0, 0, 6, 0x80}, ""},
        {"CcdData", Model::LS8000, DataType::CcdData, 0, {}, {0x28, 0, 0x91, 0, 0, 1, 0, 0, 6, 0x80}, ""},
        {"not offered", Model::LS40, DataType::Perforation, 0, {}, {}, "this unit does not offer Perforation"},
        {"never a page", Model::LS50, DataType::Image, 0, {}, {}, "this unit does not offer Image"},
        {"AnalogGamma", Model::LS50, DataType::AnalogGamma, 0, {24}, {}, "AnalogGamma has no addressing qualifier"},
        {"DigitalGain", Model::LS50, DataType::DigitalGain, 0, {26}, {},
         "DigitalGain has no addressing qualifier"},
        {"ShipmentWhiteBalance", Model::LS5000, DataType::ShipmentWhiteBalance, 0, {}, {},
         "ShipmentWhiteBalance has no addressing qualifier"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The offers are switched on in the unit's setup, before the open.
        ScriptedSession s(c.model, [&](ScriptedUnit& u) {
            for (unsigned bit : c.offer) offer_data_type(u, bit, true);
        });
        ASSERT_TRUE(s.ok());
        // Every READ gets the same page with a 10-byte body; the kept size below shows the types
        // that keep only part of it.
        s.unit().on(0x28, [](const SentCommand&) { return Answer::good(data_page({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})); });
        auto page = s->read_data_type(c.type, c.window_id);
        if (c.first_cdb.empty()) {
            ASSERT_FALSE(page.ok());
            EXPECT_EQ(page.error().op(), "read data type");
            EXPECT_EQ(page.error().reason(), c.error);
            // Refusals come before any command is sent.
            EXPECT_TRUE(s.unit().sent.empty());
            continue;
        }
        ASSERT_TRUE(page.ok()) << display_string(page.error());
        ASSERT_FALSE(s.unit().sent.empty());
        EXPECT_EQ(s.unit().sent[0].cdb, c.first_cdb);
        // AnalogGain keeps 8 bytes of the body, WhiteBalanceExposure 4.
        const std::size_t kept = c.type == DataType::AnalogGain ? 8 : c.type == DataType::WhiteBalanceExposure ? 4 : 10;
        EXPECT_EQ(page->body.size(), kept);
    }
}

TEST(SessionReadDataType, ShortAndOversizedReplies) {
    const struct {
        const char* name;
        std::vector<Answer> replies;
        const char* text;
        // READs sent before the failure: a bad first reply stops after one. A length of 16777210
        // plus the 6-byte header is 16777216, one past 0xFFFFFF, so it is refused without a second
        // READ.
        std::size_t reads;
    } cases[] = {
        // clang-format off
        {"first reply of 4 bytes", {Answer::good({0, 0, 0, 0})}, "io error: Boundary2 header was 4 bytes", 1},
        {"second reply of 5 bytes", {Answer::good(data_page({1, 2, 3, 4})), Answer::good({0, 0, 0, 0, 4})},
         "io error: Boundary2 header was 5 bytes", 2},
        {"a length past 24 bits",
         {Answer::good({0, 0, 0x00, 0xFF, 0xFF, 0xFA})},
         "io error: Boundary2 announced 16777210 bytes, more than one READ can carry (16777215)", 1},
        {"a length past 32 bits with the header",
         {Answer::good({0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
         "io error: Boundary2 announced 4294967295 bytes, more than one READ can carry (16777215)", 1},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0x28, c.replies);
        auto page = s->read_data_type(DataType::Boundary2);
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(page.error().kind(), ScannerError::Kind::Transport);
        EXPECT_EQ(display_string(page.error()), c.text);
        EXPECT_EQ(s.unit().count(0x28), c.reads);
    }
}

// The largest announced length that fits: 16777209 + 6 header bytes = 16777215, one below the
// length refused above.
TEST(SessionReadDataType, TheLargestPageOneReadCarriesIsAskedFor) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    // 16777209 bytes after the header: the second READ asks for 0xFFFFFF.
    s.unit().script(0x28, {Answer::good({0, 0, 0x00, 0xFF, 0xFF, 0xF9}), Answer::good(data_page({1, 2}))});
    auto page = s->read_data_type(DataType::Boundary2);
    ASSERT_TRUE(page.ok());
    const auto sent = s.unit().with_opcode(0x28);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].cdb, (std::vector<uint8_t>{0x28, 0, 0x8F, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0x80}));
    // The body is the two bytes that actually came back, not the length the header announced.
    EXPECT_EQ(page->body, (std::vector<uint8_t>{1, 2}));
}

// simple_command answers false for an unknown operation code and an error for other rejections.
// abort() uses that answer to report a unit with no ABORT, and otherwise waits for readiness after
// it. stop_scan only logs a failed ABORT.
TEST(SessionSmallCommands, SimpleCommandAbortAndStopScan) {
    {
        SCOPED_TRACE("an unknown operation code is false, other rejections are errors");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0x16, {answers::unknown_opcode(), answers::bad_cdb_field()});
        // The first scripted answer, an unknown opcode, gives success with the value false.
        auto r = s->simple_command(kReserve);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(*r);
        auto r2 = s->simple_command(kReserve);
        ASSERT_FALSE(r2.ok());
        EXPECT_EQ(r2.error().fault().rejected()->reason, IllegalRequest::BadCdbField);
    }
    {
        SCOPED_TRACE("a unit without ABORT");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0xC0, {answers::unknown_opcode()});
        log::Capture capture(log::Level::Debug);
        auto r = s->abort();
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(*r);
        EXPECT_EQ(capture.count("this unit has no ABORT"), 1u);
        // Only the ABORT went out; no ready wait follows a missing ABORT.
        EXPECT_EQ(s.unit().opcodes(), (std::vector<uint8_t>{0xC0}));
    }
    {
        SCOPED_TRACE("ABORT, then the ready wait");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0x00, {answers::not_ready_moving()});
        auto r = s->abort();
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(*r);
        // ABORT, then the ready wait: a NOT READY and the GOOD after it.
        EXPECT_EQ(s.unit().opcodes(), (std::vector<uint8_t>{0xC0, 0x00, 0x00}));
        // ABORT goes out with a 30 s limit, and the ready wait's TEST UNIT READY with 180 s.
        EXPECT_EQ(s.unit().sent[0].limit, 30s);
        EXPECT_EQ(s.unit().sent[1].limit, 180s);
    }
    {
        SCOPED_TRACE("stop_scan logs a failed ABORT and goes on");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0xC0, {answers::hardware()});
        log::Capture capture(log::Level::Warn);
        // stop_scan returns nothing, so its failure shows only in the warning.
        s->stop_scan();
        const auto warn = capture.with_message(
            "could not stop the scan, so it is left open - the session's next call or the next open stops it");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].field("e").rfind("scanner fault: hardware error", 0), 0u);
    }
}

}  // namespace
}  // namespace kestro::testing
