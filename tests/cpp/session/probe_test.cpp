// The capability probe, straight over a scripted transport.
#include <gtest/gtest.h>

#include <chrono>

#include "cpp/session/scripted_transport.h"
#include "session/probe.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

// The probe sending straight to `transport`, a link failure as the
// Transport kind.
Result<UnitCapabilities, ScannerError> probe_unit(Transport& transport) {
    // The lambda is the probe's only route to the unit: every INQUIRY it issues goes to
    // `transport.execute` with the command block, data phase and limit the probe chose, and a
    // successful outcome is handed back unchanged.
    return kestro::probe_unit(
        [&](std::span<const uint8_t> cdb, DataPhase data, Duration limit) -> Result<CommandOutcome, ScannerError> {
            auto issued = transport.execute(cdb, data, limit);
            if (!issued) return err(ScannerError::transport(std::move(issued).error()));
            return std::move(issued).value();
        });
}

// The page code (byte 2) of each INQUIRY sent, standard INQUIRY as -1.
std::vector<int> pages_asked(const ScriptedUnit& unit) {
    std::vector<int> out;
    // Bit 0 of byte 1 marks a vital product data request, whose page code sits in byte 2. For
    // example, {0x12, 0x01, 0xC1, …} records 0xC1, while {0x12, 0x00, …} records -1.
    for (const auto& c : unit.with_opcode(0x12)) out.push_back((c.cdb[1] & 1) ? c.cdb[2] : -1);
    return out;
}

TEST(SessionProbe, AsksForThePagesInOrderWithTheirCommandBlocksAndLimits) {
    ScriptedUnit unit(Model::LS50);
    // The no-op deleter lets the transport share this stack unit without deleting it. `unit` is
    // declared first, so it outlives `transport`.
    ScriptedTransport transport(std::shared_ptr<ScriptedUnit>(&unit, [](ScriptedUnit*) {}));
    auto caps = probe_unit(transport);
    ASSERT_TRUE(caps.ok()) << display_string(caps.error());
    // No published-frame flag: page 0xC8 is never asked for.
    EXPECT_EQ(pages_asked(unit), (std::vector<int>{-1, 0xC1, 0xE1, 0xD1, 0xE3}));
    EXPECT_FALSE(caps->published_frames.has_value());
    EXPECT_FALSE(caps->ccd_measurement.has_value());
    // Five commands in all, the standard INQUIRY and four pages, so no page is asked twice.
    ASSERT_EQ(unit.sent.size(), 5u);
    // Byte 4 asks for 0x24 = 36 bytes, the length the "short standard data" case below says the
    // probe needs.
    EXPECT_EQ(unit.sent[0].cdb, (std::vector<uint8_t>{0x12, 0x00, 0x00, 0x00, 0x24, 0x00}));
    EXPECT_EQ(unit.sent[0].limit, 180s);
    EXPECT_EQ(unit.sent[1].cdb, (std::vector<uint8_t>{0x12, 0x01, 0xC1, 0x00, 0xFF, 0x80}));
    // The vendor pages get a 30 s limit; the standard INQUIRY gets 180 s.
    EXPECT_EQ(unit.sent[1].limit, 30s);
    EXPECT_EQ(caps->mechanics.x.max_dpi, 4000);

    ScriptedUnit medium(Model::LS8000);
    ScriptedTransport t8000(std::shared_ptr<ScriptedUnit>(&medium, [](ScriptedUnit*) {}));
    auto caps8000 = probe_unit(t8000);
    ASSERT_TRUE(caps8000.ok()) << display_string(caps8000.error());
    // The LS8000 differs only by page C8h, asked between C1h and E1h, which yields its three
    // published frames.
    EXPECT_EQ(pages_asked(medium), (std::vector<int>{-1, 0xC1, 0xC8, 0xE1, 0xD1, 0xE3}));
    ASSERT_TRUE(caps8000->published_frames.has_value());
    EXPECT_EQ(caps8000->published_frames->size(), 3u);
    EXPECT_TRUE(caps8000->ccd_measurement.has_value());
}

TEST(SessionProbe, Failures) {
    const struct {
        const char* name;
        std::function<void(ScriptedUnit&)> setup;
        ScannerError::Kind kind;
        const char* text;
        // The number of commands sent before the probe gives up. For example, the D1h case sends 4
        // (standard, C1h, E1h, D1h) and never reaches E3h, so the probe stops at the first failing
        // page.
        std::size_t commands;
    } cases[] = {
        {"device type 3", [](ScriptedUnit& u) { u.standard[0] = 0x03; }, ScannerError::Kind::NotFound,
         "no such scanner", 1},
        {"qualifier 1", [](ScriptedUnit& u) { u.standard[0] = 0x26; }, ScannerError::Kind::NotFound, "no such scanner",
         1},
        {"short standard data", [](ScriptedUnit& u) { u.standard.resize(20); }, ScannerError::Kind::Device,
         "page 00h truncated: need 36 bytes, got 20", 1},
        {"a vendor page of 3 bytes", [](ScriptedUnit& u) { u.pages[0xC1]->resize(3); }, ScannerError::Kind::Device,
         "page C1h truncated: need 4 bytes, got 3", 2},
        {"page D1h answered as D0h", [](ScriptedUnit& u) { u.pages[0xD1]->at(1) = 0xD0; }, ScannerError::Kind::Device,
         "page D1h byte 1: page code = 0xd0", 4},
        {"page E3h with a hardware error", [](ScriptedUnit& u) { u.page_answers[0xE3] = answers::hardware(); },
         ScannerError::Kind::Device, "scanner fault: hardware error (", 5},
        {"a unit not ready at INQUIRY", [](ScriptedUnit& u) { u.script(0x12, {answers::initializing()}); },
         ScannerError::Kind::Device, "scanner fault: unrecognized sense (", 1},
        {"a link failure", [](ScriptedUnit& u) { u.script(0x12, {Answer::link_failure(LinkError::timeout(180s))}); },
         ScannerError::Kind::Transport, "timed out after 180s", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh unit per case keeps each setup's edits and the sent log from carrying into the
        // next case.
        auto unit = std::make_shared<ScriptedUnit>(Model::LS50);
        c.setup(*unit);
        ScriptedTransport transport(unit);
        auto caps = probe_unit(transport);
        ASSERT_FALSE(caps.ok());
        EXPECT_EQ(caps.error().kind(), c.kind);
        // `rfind(text, 0) == 0` checks that the message starts with `text`, so messages that go on
        // with sense detail after "(" still match.
        EXPECT_EQ(display_string(caps.error()).rfind(c.text, 0), 0u) << display_string(caps.error());
        EXPECT_EQ(unit->sent.size(), c.commands);
    }
}

TEST(SessionProbe, PageCodeErrorCarriesTheFieldAndValue) {
    auto unit = std::make_shared<ScriptedUnit>(Model::LS50);
    unit->pages[0xD1]->at(1) = 0xD0;
    ScriptedTransport transport(unit);
    auto caps = probe_unit(transport);
    ASSERT_FALSE(caps.ok());
    // The decode detail is reached through the fault; `nullptr` would mean the failure carried no
    // capability fault.
    const auto* fault = caps.error().fault().caps();
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->error, DecodeError::bad_field(0xD1, 1, "page code", 0xD0));
}

TEST(SessionProbe, RejectedCcdPageIsNoError) {
    auto unit = std::make_shared<ScriptedUnit>(Model::LS8000);
    // A bad CDB field answer to E3h is taken as the page being absent: the probe still succeeds,
    // with no CCD measurement and a single Debug event.
    unit->page_answers[0xE3] = answers::bad_cdb_field();
    ScriptedTransport transport(unit);
    log::Capture capture(log::Level::Debug);
    auto caps = probe_unit(transport);
    ASSERT_TRUE(caps.ok()) << display_string(caps.error());
    EXPECT_FALSE(caps->ccd_measurement.has_value());
    const auto events = capture.with_message("this unit has no CCD measurement page");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "kestro::session::probe");
    EXPECT_EQ(events[0].level, log::Level::Debug);
}

TEST(SessionProbe, LogsFeaturesAndEveryPageBeforeItsChecks) {
    auto unit = std::make_shared<ScriptedUnit>(Model::LS50);
    // With D1h corrupted the probe fails at D1h, yet it has already logged C1h, E1h and D1h as
    // three Trace "vpd" events. D1h's bytes show the bad 0xD0 at byte 1, so each page is logged
    // before it is checked.
    unit->pages[0xD1]->at(1) = 0xD0;
    ScriptedTransport transport(unit);
    log::Capture capture(log::Level::Trace);
    ASSERT_FALSE(probe_unit(transport).ok());
    const auto vpd = capture.with_message("vpd");
    ASSERT_EQ(vpd.size(), 3u);
    EXPECT_EQ(vpd[0].level, log::Level::Trace);
    EXPECT_EQ(vpd[0].field("page"), "C1h");
    EXPECT_EQ(vpd[2].field("page"), "D1h");
    EXPECT_EQ(vpd[2].field("bytes").rfind("06 D0 00 1A 0B", 0), 0u) << vpd[2].field("bytes");

    const auto features = capture.with_message("features");
    ASSERT_EQ(features.size(), 1u);
    // The features event is logged once, before the failure, with its page length and cooperation
    // field.
    EXPECT_EQ(features[0].field("page_length"), "34");
    EXPECT_EQ(features[0].field("cooperation"), "HostCooperation(0x0)");
    EXPECT_EQ(features[0].field("execute").front(), '[');
}

TEST(SessionProbe, VpdTraceIsNotBuiltWhenOff) {
    auto unit = std::make_shared<ScriptedUnit>(Model::LS50);
    ScriptedTransport transport(unit);
    // At Debug level no "vpd" event appears at all, since those events are only emitted at Trace.
    log::Capture capture(log::Level::Debug);
    ASSERT_TRUE(probe_unit(transport).ok());
    EXPECT_EQ(capture.count("vpd"), 0u);
}

}  // namespace
}  // namespace kestro::testing
