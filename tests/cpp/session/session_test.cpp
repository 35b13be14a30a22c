// Opening and releasing a session, and the record it keeps.
#include <gtest/gtest.h>

#include <chrono>

#include "cpp/session/scripted_session.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

using Bytes = std::vector<uint8_t>;

// Operation codes as they appear in the first CDB byte, compared against the lists from
// ScriptedUnit::opcodes(), which records 0xFF for an empty CDB.
constexpr uint8_t kInquiry = 0x12, kTur = 0x00, kGetWindow = 0x25, kReserve = 0x16, kRelease = 0x17, kModeSelect = 0x15,
                  kAbort = 0xC0, kGetParameter = 0xE1;

// Keeps the unit next to the session so a test can still read `sent` and `closed` after the
// session, and with it the transport, is gone; the unit is shared with the transport.
struct Opened {
    std::shared_ptr<ScriptedUnit> unit;
    Result<Session, ScannerError> session;
};

// `setup` runs before Session::open, so the answers it scripts and the handlers it installs
// already apply to the first commands the session sends.
Opened open_with(Model model, const std::function<void(ScriptedUnit&)>& setup = {}) {
    auto unit = std::make_shared<ScriptedUnit>(model);
    if (setup) setup(*unit);
    // The session takes the transport; when the open fails, every failure case expects the
    // transport dropped, which sets `closed` on the unit.
    auto session = Session::open(std::make_unique<ScriptedTransport>(unit));
    return Opened{unit, std::move(session)};
}

// The operation codes sent after the probe's INQUIRY commands.
Bytes after_probe(const ScriptedUnit& unit) {
    // Only the leading run of INQUIRY commands is cut; an INQUIRY sent later stays in the list,
    // and a list of nothing but INQUIRY gives an empty result.
    Bytes ops = unit.opcodes();
    std::size_t i = 0;
    while (i < ops.size() && ops[i] == kInquiry) ++i;
    return Bytes(ops.begin() + static_cast<std::ptrdiff_t>(i), ops.end());
}

// Trace level, so the "mode select" trace record is captured with its fields.
TEST(SessionOpen, BringsTheUnitToAKnownState) {
    log::Capture capture(log::Level::Trace);
    auto opened = open_with(Model::LS50);
    ASSERT_TRUE(opened.session.ok()) << display_string(opened.session.error());
    Session& s = *opened.session;
    // Ready wait, power-on windows, reservation, measurement units, media
    // check; loaded, so staged: windows again and the lens.
    EXPECT_EQ(after_probe(*opened.unit), (Bytes{kTur, kGetWindow, kGetWindow, kReserve, kModeSelect, kTur, kGetWindow,
                                                kGetWindow, kGetParameter}));
    // The first MODE SELECT: its allocation byte 0x0C matches the twelve data-out bytes, and bytes
    // 8 and 9, 0x0F 0xA0, are 4000, the divisor the trace and the session report.
    const auto mode = opened.unit->with_opcode(kModeSelect)[0];
    EXPECT_EQ(mode.cdb, (Bytes{0x15, 0x10, 0x00, 0x00, 0x0C, 0x00}));
    EXPECT_EQ(mode.out, (Bytes{0x00, 0x00, 0x00, 0x00, 0x03, 0x06, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00}));
    EXPECT_EQ(mode.limit, 30s);
    EXPECT_EQ(opened.unit->with_opcode(kReserve)[0].cdb, (Bytes{0x16, 0, 0, 0, 0, 0}));
    // The first TEST UNIT READY is the ready wait, sent with a 180 s limit.
    EXPECT_EQ(opened.unit->with_opcode(kTur)[0].limit, 180s);

    const auto trace = capture.with_message("mode select");
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].field("divisor"), "4000");
    EXPECT_EQ(trace[0].field("bytes"), "00 00 00 00 03 06 00 00 0F A0 00 00");

    EXPECT_EQ(s.divisor(), 4000);
    EXPECT_TRUE(s.reservation());
    EXPECT_TRUE(s.frame_table().is_none());
    EXPECT_EQ(s.ccd_correction(), nullptr);
    // The transport is still held by the open session, so it has not been dropped.
    EXPECT_FALSE(opened.unit->closed);
}

// The LS-8000 publishes three frames in its capabilities, yet the session's frame table stays
// empty.
TEST(SessionOpen, AUnitThatPublishesItsFramesStillStartsWithNoTable) {
    auto opened = open_with(Model::LS8000);
    ASSERT_TRUE(opened.session.ok()) << display_string(opened.session.error());
    EXPECT_TRUE(opened.session->frame_table().is_none());
    EXPECT_EQ(opened.session->caps().published_frames->size(), 3u);
    // The media check reads page 0xC8 instead of asking TEST UNIT READY.
    EXPECT_EQ(opened.unit->count(kTur), 1u);
}

// A handler, not a queue, so every TEST UNIT READY answers no medium; the list then ends at the
// media check, with no staging GET WINDOWs and no GET PARAMETER.
TEST(SessionOpen, NothingLoaded) {
    log::Capture capture(log::Level::Debug);
    auto opened = open_with(
        Model::LS50, [](ScriptedUnit& u) { u.on(kTur, [](const SentCommand&) { return answers::no_medium(); }); });
    ASSERT_TRUE(opened.session.ok()) << display_string(opened.session.error());
    EXPECT_EQ(after_probe(*opened.unit), (Bytes{kTur, kGetWindow, kGetWindow, kReserve, kModeSelect, kTur}));
    EXPECT_EQ(capture.count("nothing is loaded"), 1u);
    EXPECT_EQ(capture.count("nothing is loaded, so the mechanism is left alone"), 1u);
}

// Each block queues a single refusal, so only the first command of that code is refused and later
// ones fall back to the scripted unit's default answers.
TEST(SessionOpen, StopsAScanLeftByAnEarlierProcess) {
    {
        SCOPED_TRACE("refused out of sequence at the ready wait");
        log::Capture capture(log::Level::Debug);
        auto opened = open_with(Model::LS50, [](ScriptedUnit& u) { u.script(kTur, {answers::out_of_sequence()}); });
        ASSERT_TRUE(opened.session.ok()) << display_string(opened.session.error());
        // ABORT, its ready wait, GET WINDOW to see that the scan is gone,
        // then the ready wait again.
        EXPECT_EQ(after_probe(*opened.unit),
                  (Bytes{kTur, kAbort, kTur, kGetWindow, kTur, kGetWindow, kGetWindow, kReserve, kModeSelect, kTur,
                         kGetWindow, kGetWindow, kGetParameter}));
        EXPECT_EQ(capture.count("a scan was still valid from the last process, stopping it"), 1u);
    }
    {
        // Here the ready wait passes and the first GET WINDOW is refused; after ABORT and its
        // ready wait, only one GET WINDOW follows before RESERVE.
        SCOPED_TRACE("refused out of sequence at GET WINDOW: no second read");
        log::Capture capture(log::Level::Debug);
        auto opened =
            open_with(Model::LS50, [](ScriptedUnit& u) { u.script(kGetWindow, {answers::out_of_sequence()}); });
        ASSERT_TRUE(opened.session.ok()) << display_string(opened.session.error());
        EXPECT_EQ(after_probe(*opened.unit), (Bytes{kTur, kGetWindow, kAbort, kTur, kGetWindow, kReserve, kModeSelect,
                                                    kTur, kGetWindow, kGetWindow, kGetParameter}));
        EXPECT_EQ(capture.count("a scan was still valid from earlier, stopping it"), 1u);
    }
}

// Each case names the failure, the prefix its error message must start with, and the commands
// expected after the probe; the transport must be closed in every case.
TEST(SessionOpen, FailuresAndTheReleaseTheyOwe) {
    const struct {
        const char* name;
        std::function<void(ScriptedUnit&)> setup;
        const char* error;
        Bytes sent;  // after the probe
    } cases[] = {
        // clang-format off
        {"the ready wait fails before the reservation",
         [](ScriptedUnit& u) { u.script(kTur, {answers::hardware()}); }, "scanner fault: hardware error (", {kTur}},
        {"ABORT fails", [](ScriptedUnit& u) {
             // The first TEST UNIT READY is refused out of sequence so ABORT is sent, and ABORT
             // itself then fails.
             u.script(kTur, {answers::out_of_sequence()});
             u.script(kAbort, {answers::hardware()});
         },
         "scanner fault: hardware error (", {kTur, kAbort}},
        {"the power-on windows cannot be read", [](ScriptedUnit& u) { u.script(kGetWindow, {answers::hardware()}); },
         "scanner fault: hardware error (", {kTur, kGetWindow}},
        {"MODE SELECT fails after the reservation: RELEASE UNIT follows",
         [](ScriptedUnit& u) { u.script(kModeSelect, {answers::bad_cdb_field()}); },
         "scanner rejected the command: invalid field in CDB (",
         {kTur, kGetWindow, kGetWindow, kReserve, kModeSelect, kRelease}},
        {"the media check fails after the reservation",
         [](ScriptedUnit& u) { u.script(kTur, {Answer::good(), answers::hardware()}); },
         "scanner fault: hardware error (",
         {kTur, kGetWindow, kGetWindow, kReserve, kModeSelect, kTur, kRelease}},
        {"staging fails after the reservation",
         [](ScriptedUnit& u) { u.script(kGetWindow, {Answer::good({0, 6, 0, 0, 0, 0, 0, 0x32}),
                                                    Answer::good({0, 6, 0, 0, 0, 0, 0, 0x32}), answers::hardware()}); },
         "scanner fault: hardware error (",
         {kTur, kGetWindow, kGetWindow, kReserve, kModeSelect, kTur, kGetWindow, kRelease}},
        {"no RESERVE UNIT: nothing to release",
         [](ScriptedUnit& u) {
             // RESERVE UNIT is refused as an unknown opcode, so no reservation is held and no
             // RELEASE UNIT follows the failed MODE SELECT.
             u.script(kReserve, {answers::unknown_opcode()});
             u.script(kModeSelect, {answers::bad_cdb_field()});
         },
         "scanner rejected the command: invalid field in CDB (", {kTur, kGetWindow, kGetWindow, kReserve, kModeSelect}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_with(Model::LS50, c.setup);
        ASSERT_FALSE(opened.session.ok());
        // rfind with position 0 only matches at the start, so this is a prefix test of the
        // displayed error.
        EXPECT_EQ(display_string(opened.session.error()).rfind(c.error, 0), 0u)
            << display_string(opened.session.error());
        EXPECT_EQ(after_probe(*opened.unit), c.sent);
        EXPECT_TRUE(opened.unit->closed);
    }
}

// Changing the first byte of the standard INQUIRY data makes the probe fail with NotFound after a
// single INQUIRY.
TEST(SessionOpen, AFailedProbeClosesTheTransportAndSendsNothingElse) {
    auto opened = open_with(Model::LS50, [](ScriptedUnit& u) { u.standard[0] = 0x03; });
    ASSERT_FALSE(opened.session.ok());
    EXPECT_EQ(opened.session.error().kind(), ScannerError::Kind::NotFound);
    EXPECT_EQ(opened.unit->opcodes(), (Bytes{kInquiry}));
    EXPECT_TRUE(opened.unit->closed);
}

TEST(SessionOpen, ReadsTheCcdCurvesOfAUnitThatMeasuresThem) {
    // Sixty big-endian 16-bit words cycling 1000 to 5000; for example i = 7 gives (7 % 5 + 1) *
    // 1000 = 3000, stored as 0x0B 0xB8.
    Bytes words;
    for (int i = 0; i < 60; ++i) {
        const auto w = static_cast<uint16_t>(1000 * (i % 5 + 1));
        words.push_back(static_cast<uint8_t>(w >> 8));
        words.push_back(static_cast<uint8_t>(w));
    }
    auto opened = open_with(Model::LS8000, [&](ScriptedUnit& u) {
        // Every READ(10) is answered with the words wrapped in a data-type reply with a six-byte
        // header and default code and bits.
        u.on(0x28, [words](const SentCommand&) { return Answer::good(data_page(words)); });
    });
    ASSERT_TRUE(opened.session.ok()) << display_string(opened.session.error());
    ASSERT_NE(opened.session->ccd_correction(), nullptr);
    EXPECT_EQ(opened.session->ccd_correction()->tables.size(), 3u);
}

TEST(SessionRelease, OnlyAReservedUnitIsReleasedAndOnlyOnce) {
    {
        SCOPED_TRACE("a reserved unit");
        auto opened = open_with(Model::LS50);
        ASSERT_TRUE(opened.session.ok());
        // Clearing the record leaves only what dropping the session sends.
        opened.unit->sent.clear();
        // Only the first RELEASE UNIT answers BUSY; the next one falls back to GOOD, so the
        // release is polled once.
        opened.unit->script(kRelease, {Answer::busy()});
        {
            // Moves the Session out of the Result; the second move leaves `moved` without a unit
            // to release, so only `again` releases when the scope ends.
            Session moved(std::move(opened.session).value());
            Session again(std::move(moved));
            EXPECT_TRUE(again.reservation());
        }
        EXPECT_EQ(opened.unit->opcodes(), (Bytes{kRelease, kRelease}));  // one RELEASE UNIT, polled once
        EXPECT_EQ(opened.unit->sent[0].cdb, (Bytes{0x17, 0, 0, 0, 0, 0}));
        EXPECT_EQ(opened.unit->sent[0].limit, 30s);
        EXPECT_TRUE(opened.unit->closed);
    }
    {
        SCOPED_TRACE("a unit without RESERVE UNIT");
        log::Capture capture(log::Level::Debug);
        // Without a reservation the session sends nothing when dropped, but still closes the
        // transport.
        auto opened = open_with(Model::LS50, [](ScriptedUnit& u) { u.script(kReserve, {answers::unknown_opcode()}); });
        ASSERT_TRUE(opened.session.ok());
        EXPECT_FALSE(opened.session->reservation());
        EXPECT_EQ(capture.count("this unit has no RESERVE UNIT"), 1u);
        opened.unit->sent.clear();
        {
            Session dropped(std::move(opened.session).value());
        }
        EXPECT_TRUE(opened.unit->sent.empty());
        EXPECT_TRUE(opened.unit->closed);
    }
    {
        SCOPED_TRACE("a failed release is logged");
        auto opened = open_with(Model::LS50);
        ASSERT_TRUE(opened.session.ok());
        opened.unit->script(kRelease, {answers::hardware()});
        // The capture starts after the open, so only warnings from dropping the session are
        // counted; the warning carries the release's error in field "e".
        log::Capture capture(log::Level::Warn);
        {
            Session dropped(std::move(opened.session).value());
        }
        const auto warn = capture.with_message("could not release the scanner");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].field("e").rfind("scanner fault: hardware error", 0), 0u);
        EXPECT_TRUE(opened.unit->closed);
    }
}

TEST(SessionRelease, AssigningASessionReleasesTheOneItReplaces) {
    auto first = open_with(Model::LS50);
    auto second = open_with(Model::LS50);
    ASSERT_TRUE(first.session.ok());
    ASSERT_TRUE(second.session.ok());
    first.unit->sent.clear();
    second.unit->sent.clear();
    {
        Session a(std::move(first.session).value());
        Session b(std::move(second.session).value());
        // Move assignment releases the unit `a` held right away, while `b` is left without a unit
        // and sends nothing when it goes out of scope.
        a = std::move(b);
        EXPECT_EQ(first.unit->opcodes(), (Bytes{kRelease}));
        EXPECT_TRUE(first.unit->closed);
        EXPECT_TRUE(second.unit->sent.empty());
    }
    // At scope end `a`, now holding the second unit, releases it once; the first unit gets no
    // second RELEASE UNIT.
    EXPECT_EQ(second.unit->opcodes(), (Bytes{kRelease}));
    EXPECT_EQ(first.unit->opcodes(), (Bytes{kRelease}));
}

}  // namespace
}  // namespace kestro::testing
