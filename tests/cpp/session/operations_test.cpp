// Media, operations and focus: the operation sequence and its diagnostic,
// load, eject, the media check, staging, the lens and autofocus.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "cpp/session/scripted_session.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

using Bytes = std::vector<uint8_t>;

// The 9-byte parameter block of the last set-operation command.
Bytes last_block(const ScriptedUnit& unit) {
    // with_opcode(0xE0) lists set-operation commands in the order sent. When there are none, an
    // empty Bytes is returned, so a comparison fails instead of indexing past the end.
    const auto sets = unit.with_opcode(0xE0);
    return sets.empty() ? Bytes{} : sets.back().out;
}

// An autofocus parameter block: no flags, then X and Y big-endian.
Bytes autofocus_block(uint32_t x, uint32_t y) {
    // Byte 0 holds flags, and is the channel for colour autofocus (0x02 in the colour test). X and
    // Y follow as four big-endian bytes each; for example, (100, 2000) gives 0,0,0,100 and
    // 0,0,0x07,0xD0.
    return {0x00,
            static_cast<uint8_t>(x >> 24),
            static_cast<uint8_t>(x >> 16),
            static_cast<uint8_t>(x >> 8),
            static_cast<uint8_t>(x),
            static_cast<uint8_t>(y >> 24),
            static_cast<uint8_t>(y >> 16),
            static_cast<uint8_t>(y >> 8),
            static_cast<uint8_t>(y)};
}

// A nine-byte good GET PARAMETER reply, with the position big-endian in bytes 1 to 4. For example,
// 420 gives 0,0,0x01,0xA4.
Answer lens_at(uint32_t position) {
    return Answer::good({0x00, static_cast<uint8_t>(position >> 24), static_cast<uint8_t>(position >> 16),
                         static_cast<uint8_t>(position >> 8), static_cast<uint8_t>(position), 0, 0, 0, 0});
}

// Load sends three commands: a set-operation with nine zero parameter bytes (operation 0xD1 in
// byte 2), an execute (0xC1) limited to 30 s, and the all-zero ready wait limited to 180 s.
TEST(SessionOperations, SetExecuteAndWait) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    log::Capture capture(log::Level::Debug);
    auto loaded = s->load();
    ASSERT_TRUE(loaded.ok()) << display_string(loaded.error());
    EXPECT_TRUE(*loaded);
    const auto& sent = s.unit().sent;
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].cdb, (Bytes{0xE0, 0x00, 0xD1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00}));
    EXPECT_EQ(sent[0].out, Bytes(9, 0));
    EXPECT_EQ(sent[0].limit, 30s);
    EXPECT_EQ(sent[1].cdb, (Bytes{0xC1, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(sent[1].limit, 30s);
    EXPECT_EQ(sent[2].cdb, Bytes(6, 0));
    EXPECT_EQ(sent[2].limit, 180s);
    // The execute step logs one debug event under kestro::session::data, naming the operation and
    // its all-zero parameters.
    const auto executing = capture.with_message("executing");
    ASSERT_EQ(executing.size(), 1u);
    EXPECT_EQ(executing[0].target, "kestro::session::data");
    EXPECT_EQ(executing[0].field("operation"), "Load");
    EXPECT_EQ(executing[0].field("params"), "Operation { color: 0, first: 0, second: 0 }");
}

TEST(SessionOperations, LoadAndEjectTurnOneMediaReasonIntoAnAnswer) {
    const struct {
        const char* name;
        Model model;
        bool eject;
        std::vector<Answer> ready;  // answers to the ready wait
        std::optional<bool> answer;  // nothing: an error
        const char* event;
    } cases[] = {
        // clang-format off
        {"load", Model::LS50, false, {}, true, nullptr},
        {"load, adapter empty", Model::LS50, false, {answers::nothing_to_load()}, false,
         "the adapter has nothing left to take in"},
        {"load, no medium is an error", Model::LS50, false, {answers::no_medium()}, std::nullopt, nullptr},
        {"load on a unit without Load", Model::LS8000, false, {}, false, "this unit has no LOAD"},
        {"eject", Model::LS50, true, {}, true, nullptr},
        {"eject with nothing loaded", Model::LS50, true, {answers::no_medium()}, true, nullptr},
        {"eject, adapter empty is an error", Model::LS50, true, {answers::nothing_to_load()}, std::nullopt, nullptr},
        // clang-format on
    };
    // Each case uses a fresh session. `ready` scripts answers to the ready wait, opcode 0x00. With
    // no answers scripted, as in "load" and "eject", the operation answers true.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s(c.model);
        ASSERT_TRUE(s.ok());
        s.unit().script(0x00, c.ready);
        log::Capture capture(log::Level::Debug);
        auto r = c.eject ? s->eject() : s->load();
        // A missing expected answer means a Media error: no medium fails Load, and an empty
        // adapter fails Eject. The opposite pairings turn into a plain false or true.
        if (!c.answer) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), ScannerError::Kind::Media);
            continue;
        }
        ASSERT_TRUE(r.ok()) << display_string(r.error());
        EXPECT_EQ(*r, *c.answer);
        // Only the cases whose answer comes from a logged reason check that one debug event was
        // emitted.
        if (c.event) {
            EXPECT_EQ(capture.count(c.event), 1u);
        }
    }

    // With operation 0xD0 withdrawn from the unit's offer, eject() answers false, logs once and
    // sends nothing. Calling execute_operation with Unload directly is instead an error naming the
    // missing operation.
    ScriptedSession s(Model::LS50, [](ScriptedUnit& u) { offer_operation(u, 0xD0, false); });
    ASSERT_TRUE(s.ok());
    log::Capture capture(log::Level::Debug);
    auto r = s->eject();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_EQ(capture.count("this unit has no UNLOAD"), 1u);
    EXPECT_TRUE(s.unit().sent.empty());
    auto direct = s->execute_operation(OperationCode::Unload, Operation{}, 180s);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().op(), "execute operation");
    EXPECT_EQ(direct.error().reason(), "this unit does not offer Unload");
}

// The ready wait reports a mechanism fault, and the session then sends one SEND DIAGNOSTIC (0x1D,
// 0x04, limit 30 s). A sense from it replaces the error's kind and key. A good answer with no
// sense, or a diagnostic that itself fails, leaves the wait's own fault, whose key here is 0x2.
TEST(SessionOperations, AMechanicalFaultIsRefinedByTheDiagnostic) {
    const struct {
        const char* name;
        Answer diagnostic;
        SenseKind::Code kind;
        uint8_t sense_key;  // of the sense the error carries
    } cases[] = {
        {"out of focus", answers::out_of_focus(), SenseKind::Code::OutOfFocus, 0x1},
        {"another sense", answers::hardware(), SenseKind::Code::Mechanism, 0x4},
        {"no sense: the wait's own fault", Answer::good(), SenseKind::Code::Mechanism, 0x2},
        {"the diagnostic fails: the wait's own fault", Answer::link_failure(LinkError::timeout(30s)),
         SenseKind::Code::Mechanism, 0x2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0x00, {answers::mechanism()});
        s.unit().script(0x1D, {c.diagnostic});
        log::Capture capture(log::Level::Debug);
        auto r = s->load();
        ASSERT_FALSE(r.ok());
        ASSERT_EQ(r.error().kind(), ScannerError::Kind::Device);
        const auto* reported = r.error().fault().reported();
        ASSERT_NE(reported, nullptr);
        EXPECT_EQ(reported->kind.code(), c.kind);
        ASSERT_TRUE(reported->sense.has_value());
        EXPECT_EQ(reported->sense->key, c.sense_key);
        const auto diagnostics = s.unit().with_opcode(0x1D);
        ASSERT_EQ(diagnostics.size(), 1u);
        EXPECT_EQ(diagnostics[0].cdb, (Bytes{0x1D, 0x04, 0x00, 0x00, 0x00, 0x00}));
        EXPECT_EQ(diagnostics[0].limit, 30s);
        // A link failure has no status to log, so the logged diagnostic status is checked only
        // when the diagnostic got an answer.
        if (!c.diagnostic.link) {
            const auto logged = capture.with_message("diagnostic");
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].field("status"), debug_string(c.diagnostic.status));
        }
    }
    // When the ready wait reports out-of-focus itself, no SEND DIAGNOSTIC is sent: the count of
    // 0x1D stays zero.
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    s.unit().script(0x00, {answers::out_of_focus()});
    auto r = s->load();
    ASSERT_FALSE(r.ok());
    // rfind at position 0 equal to 0 is a prefix check.
    EXPECT_EQ(display_string(r.error()).rfind("scanner fault: autofocus did not reach focus (Some(01h-61h-02h", 0), 0u);
    EXPECT_EQ(s.unit().count(0x1D), 0u);
}

TEST(SessionMedia, PublishedFramesOrTheReadyWait) {
    {
        // Three ready waits, each limited to 180 s. Good answers true, no medium answers false,
        // and any other sense is an error.
        SCOPED_TRACE("a unit without a published table asks TEST UNIT READY");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0x00, {Answer::good(), answers::no_medium(), answers::hardware()});
        auto loaded = s->media_loaded();
        ASSERT_TRUE(loaded.ok());
        EXPECT_TRUE(*loaded);
        EXPECT_EQ(s.unit().sent.back().limit, 180s);
        auto empty = s->media_loaded();
        ASSERT_TRUE(empty.ok());
        EXPECT_FALSE(*empty);
        EXPECT_FALSE(s->media_loaded().ok());
    }
    {
        // The LS8000 opens with three published frames. media_loaded asks only INQUIRY page 0xC8,
        // sending no ready wait, and a page listing no frames both answers false and empties the
        // cached table.
        SCOPED_TRACE("a unit that publishes its frames is asked for page 0xC8");
        ScriptedSession s(Model::LS8000);
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(s->caps().published_frames->size(), 3u);
        s.unit().pages[0xC8] = Bytes{0x06, 0xC8, 0x00, 0x01, 0x00};
        auto loaded = s->media_loaded();
        ASSERT_TRUE(loaded.ok());
        EXPECT_FALSE(*loaded);
        EXPECT_TRUE(s->caps().published_frames->empty());
        EXPECT_EQ(s.unit().opcodes(), (Bytes{0x12}));
        EXPECT_EQ(s.unit().sent[0].cdb, (Bytes{0x12, 0x01, 0xC8, 0x00, 0xFF, 0x80}));

        // This page fails to parse, giving a caps fault, and the cached table stays empty rather
        // than keeping older frames.
        s.unit().pages[0xC8] = Bytes{0x06, 0xC8, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x64};
        auto broken = s->media_loaded();
        ASSERT_FALSE(broken.ok());
        EXPECT_NE(broken.error().fault().caps(), nullptr);
        EXPECT_TRUE(s->caps().published_frames->empty());
    }
}

TEST(SessionFocus, LensPositionIsReadAndMovedWithinTheRange) {
    ScriptedSession s;  // LS-50: focus 0 to 1000
    ASSERT_TRUE(s.ok());
    // Three reads: 640; then 70000, which is answered as 65535 (clamped, not wrapped to 4464);
    // then a five-byte reply, which is an I/O error.
    s.unit().script(0xE1, {lens_at(640), lens_at(70000), Answer::good({0, 0, 0, 0, 5})});
    log::Capture capture(log::Level::Debug);
    auto at = s->focus_position();
    ASSERT_TRUE(at.ok()) << display_string(at.error());
    EXPECT_EQ(*at, 640);
    // FocusMove is read through page 0xC1 with nine bytes expected. The debug log shows the
    // position as the operation's `first` field.
    EXPECT_EQ(s.unit().sent[0].cdb, (Bytes{0xE1, 0x00, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00}));
    EXPECT_EQ(s.unit().sent[0].in, 9u);
    const auto params = capture.with_message("read parameters");
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].field("operation"), "FocusMove");
    EXPECT_EQ(params[0].field("params"), "Operation { color: 0, first: 640, second: 0 }");

    auto high = s->focus_position();
    ASSERT_TRUE(high.ok());
    EXPECT_EQ(*high, 65535);
    auto short_reply = s->focus_position();
    ASSERT_FALSE(short_reply.ok());
    EXPECT_EQ(display_string(short_reply.error()), "io error: FocusMove was 5 bytes");

    s.unit().sent.clear();
    ASSERT_TRUE(s->move_focus(1000).ok());
    // 1000 is 0x03E8, placed in bytes 3 and 4 of the block. The lens move waits up to 60 s.
    EXPECT_EQ(s.unit().sent[0].cdb, (Bytes{0xE0, 0x00, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00}));
    EXPECT_EQ(s.unit().sent[0].out, (Bytes{0x00, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(s.unit().sent.back().limit, 60s);

    s.unit().sent.clear();
    // The range 0 to 1000 is checked before anything is sent, so 1001 fails with an empty command
    // log.
    auto past = s->move_focus(1001);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().op(), "focus position");
    EXPECT_EQ(past.error().reason(), "1001 is outside 0 to 1000");
    EXPECT_TRUE(s.unit().sent.empty());
}

TEST(SessionFocus, WithoutFocusMove) {
    // With FocusMove (0xC1) withdrawn, both reading and moving fail before any command, each
    // naming its own step.
    ScriptedSession s(Model::LS50, [](ScriptedUnit& u) { offer_operation(u, 0xC1, false); });
    ASSERT_TRUE(s.ok());
    auto at = s->focus_position();
    ASSERT_FALSE(at.ok());
    EXPECT_EQ(at.error().op(), "get parameter");
    EXPECT_EQ(at.error().reason(), "this unit does not offer FocusMove");
    auto move = s->move_focus(10);
    ASSERT_FALSE(move.ok());
    EXPECT_EQ(move.error().op(), "execute operation");
    EXPECT_EQ(move.error().reason(), "this unit does not offer FocusMove");
    EXPECT_TRUE(s.unit().sent.empty());
}

TEST(SessionFocus, AutofocusChecks) {
    // LS-50: X origins 0 to 80, Y origins 0 to 35904; AutoFocus but no
    // ColorAutoFocus.
    const Rect frame{1000, 0, 6000, 80};
    const struct {
        const char* name;
        uint32_t x, y;
        std::optional<uint8_t> channel;
        bool boundary;   // a Boundary table holding `frame` was sent
        const char* op;  // nullptr: sent
        const char* reason;
    } cases[] = {
        {"at the X axis's last origin", 80, 2000, std::nullopt, false, nullptr, nullptr},
        {"past the X axis", 81, 2000, std::nullopt, false, "autofocus address", "X 81 is outside 0 to 80"},
        {"past the Y axis", 10, 35905, std::nullopt, false, "autofocus address", "Y 35905 is outside 0 to 35904"},
        {"inside a sent frame", 79, 5999, std::nullopt, true, nullptr, nullptr},
        {"on a frame's right edge", 80, 2000, std::nullopt, true, "autofocus address",
         "(80, 2000) is in none of the [Rect { top: 1000, left: 0, bottom: 6000, right: 80 }]"},
        {"with a channel the unit cannot focus on", 10, 2000, uint8_t{2}, false, "execute operation",
         "this unit does not offer ColorAutoFocus"},
    };
    // The command log is cleared after the optional frame table, so each check sees only what
    // autofocus sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        if (c.boundary) {
            ASSERT_TRUE(s->send_frame_table(std::span(&frame, 1)).ok());
        }
        s.unit().sent.clear();
        auto r = s->autofocus(c.x, c.y, c.channel);
        // On success, CDB byte 2 is 0xA0 (operation AutoFocus, not ColorAutoFocus). The block
        // carries the point, and the wait allows 180 s.
        if (!c.op) {
            ASSERT_TRUE(r.ok()) << display_string(r.error());
            EXPECT_EQ(s.unit().sent[0].cdb[2], 0xA0);
            EXPECT_EQ(last_block(s.unit()), autofocus_block(c.x, c.y));
            EXPECT_EQ(s.unit().sent.back().limit, 180s);
            continue;
        }
        // Every refusal is decided locally: the address, the frame and the offer are checked
        // before any command. For example, x = 80 fails against the frame because its right edge
        // is exclusive, while (79, 5999) is accepted.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().op(), c.op);
        EXPECT_EQ(r.error().reason(), c.reason);
        EXPECT_TRUE(s.unit().sent.empty());
    }
}

// After a cached Boundary2 table, the frame check is skipped. (70, 30000) lies outside the frame's
// rows 1000 to 5999, yet autofocus is accepted.
TEST(SessionFocus, AutofocusAfterBoundary2SkipsTheFrameCheck) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    const Rect frame{1000, 0, 6000, 40};
    ASSERT_TRUE(s->send_frame_table(std::span(&frame, 1)).ok());
    const FramePosition position{1000, 1, 0, 0};
    ASSERT_TRUE(s->send_boundary2_cached(std::span(&position, 1)).ok());
    EXPECT_TRUE(s->autofocus(70, 30000, std::nullopt).ok());
}

TEST(SessionFocus, AUnitThatLeavesFocusingToTheDriver) {
    // With the cooperation byte set to 0x20, autofocus is refused before anything is sent.
    ScriptedSession s(Model::LS50, [](ScriptedUnit& u) { set_cooperation_byte(u, 0x20); });
    ASSERT_TRUE(s.ok());
    auto r = s->autofocus(10, 2000, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().op(), "autofocus");
    EXPECT_EQ(r.error().reason(), "this unit leaves focusing to the driver");
}

TEST(SessionFocus, ColourAutofocusCarriesTheChannel) {
    ScriptedSession s(Model::LS8000);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->autofocus(100, 2000, uint8_t{2}).ok());
    // Colour autofocus uses 0xA1, with the channel in block byte 0; 2000 is 0x07D0.
    EXPECT_EQ(s.unit().sent[0].cdb[2], 0xA1);
    EXPECT_EQ(last_block(s.unit()), (Bytes{0x02, 0, 0, 0, 100, 0, 0, 0x07, 0xD0}));
}

// Each coordinate is near edge + f × span, kept inside the frame's last address and then the axis.
// For example, the centre is 10 + 0.5 × 60 = 40 and 1000 + 0.5 × 5000 = 3500. An fx of 1.7 gives
// 69, NaN gives the near edge, and a frame to 500 is cut to the axis end at 80.
TEST(SessionFocus, PointRequestsAreClampedIntoTheFrameAndTheAxis) {
    // LS-50: X origins 0 to 80, Y 0 to 35904.
    const auto point = [](float x, float y) { return FocusRequest{FocusRequest::Point{x, y, std::nullopt}}; };
    const struct {
        const char* name;
        Rect rect;
        FocusRequest request;
        uint32_t x, y;
    } cases[] = {
        {"the centre", {1000, 10, 6000, 70}, point(0.5f, 0.5f), 40, 3500},
        {"fx 1.7 is the frame's last address across", {1000, 10, 6000, 70}, point(1.7f, 0.0f), 69, 1000},
        {"fx -0.2 is the left edge, fy 1 the last line", {1000, 10, 6000, 70}, point(-0.2f, 1.0f), 10, 5999},
        {"+inf is the last address", {1000, 10, 6000, 70}, point(INFINITY, INFINITY), 69, 5999},
        {"a frame one address wide", {1000, 10, 1001, 11}, point(1.0f, 1.0f), 10, 1000},
        {"NaN is the near edge", {1000, 10, 6000, 70}, point(std::nanf(""), std::nanf("")), 10, 1000},
        {"a frame wider than the axis", {1000, 10, 6000, 500}, point(1.0f, 0.5f), 80, 3500},
        {"an inverted frame is its near edge", {6000, 70, 1000, 10}, point(0.7f, 0.7f), 70, 6000},
        {"past the Y axis", {30000, 0, 40000, 80}, point(0.0f, 1.0f), 0, 35904},
        // The span rounds up to 2^32 in single precision: the offset still
        // stays inside the frame.
        {"past every address", {1, 0, 0xFFFFFFFFu, 80}, point(0.0f, 1.0f), 0, 35904},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        log::Capture capture(log::Level::Debug);
        // Each point autofocuses successfully and logs one "focusing" debug event with the clamped
        // x and y.
        auto r = s->autofocus_at(c.rect, c.request);
        ASSERT_TRUE(r.ok()) << display_string(r.error());
        EXPECT_EQ(*r, FocusOutcome::Focused);
        EXPECT_EQ(last_block(s.unit()), autofocus_block(c.x, c.y));
        const auto focusing = capture.with_message("focusing");
        ASSERT_EQ(focusing.size(), 1u);
        EXPECT_EQ(focusing[0].target, "kestro::session::focus");
        EXPECT_EQ(focusing[0].field("x"), std::to_string(c.x));
        EXPECT_EQ(focusing[0].field("y"), std::to_string(c.y));
    }
}

TEST(SessionFocus, APointOnTheFarEdgesFocusesInsideTheFrameSent) {
    // The frame's right and bottom are exclusive: the far edges are 69 and
    // 5999, which the frame check of the sent table accepts.
    const Rect frame{1000, 10, 6000, 70};
    // 1.0, 1.7 and infinity all land on 69 and 5999. 5999 is 0x176F, the last row inside the
    // exclusive bottom edge.
    for (const float f : {1.0f, 1.7f, INFINITY}) {
        SCOPED_TRACE(f);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s->send_frame_table(std::span(&frame, 1)).ok());
        auto r = s->autofocus_at(frame, FocusRequest{FocusRequest::Point{f, f, std::nullopt}});
        ASSERT_TRUE(r.ok()) << display_string(r.error());
        EXPECT_EQ(*r, FocusOutcome::Focused);
        EXPECT_EQ(last_block(s.unit()), (Bytes{0x00, 0, 0, 0, 69, 0, 0, 0x17, 0x6F}));
    }
}

TEST(SessionFocus, AutofocusAtByRequestKind) {
    const Rect frame{1000, 10, 6000, 70};
    {
        SCOPED_TRACE("Hold sends nothing");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        // Hold answers Skipped and sends no command at all.
        auto r = s->autofocus_at(frame, FocusRequest{FocusRequest::Hold{}});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, FocusOutcome::Skipped);
        EXPECT_TRUE(s.unit().sent.empty());
    }
    {
        SCOPED_TRACE("a lens position moves the lens, never autofocus");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        // A lens position moves the lens through page 0xC1, and is range-checked like move_focus.
        auto r = s->autofocus_at(frame, FocusRequest{FocusRequest::LensPosition{300}});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, FocusOutcome::Focused);
        EXPECT_EQ(s.unit().sent[0].cdb[2], 0xC1);
        auto bad = s->autofocus_at(frame, FocusRequest{FocusRequest::LensPosition{1001}});
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().op(), "focus position");
    }
    {
        SCOPED_TRACE("out of focus is an answer");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        // Out-of-focus on the ready wait becomes NotReached after one set-operation, with a
        // warning. A default Point lands on (40, 3500), the same as the centre case above.
        s.unit().script(0x00, {answers::out_of_focus()});
        log::Capture capture(log::Level::Warn);
        auto r = s->autofocus_at(frame, FocusRequest{FocusRequest::Point{}});
        ASSERT_TRUE(r.ok()) << display_string(r.error());
        EXPECT_EQ(*r, FocusOutcome::NotReached);
        EXPECT_EQ(s.unit().count(0xE0), 1u);
        const auto warn = capture.with_message("autofocus did not reach focus");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].target, "kestro::session::focus");
        EXPECT_EQ(warn[0].field("x"), "40");
        EXPECT_EQ(warn[0].field("y"), "3500");
    }
    {
        SCOPED_TRACE("other errors are answered");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        // Device faults other than out-of-focus stay errors.
        s.unit().script(0x00, {answers::hardware()});
        auto r = s->autofocus_at(frame, FocusRequest{FocusRequest::Point{}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ScannerError::Kind::Device);
    }
    EXPECT_STREQ(to_string(FocusOutcome::Focused), "focused");
    EXPECT_STREQ(to_string(FocusOutcome::NotReached), "not_reached");
    EXPECT_STREQ(to_string(FocusOutcome::Skipped), "skipped");
}

TEST(SessionStage, WritesTheWindowsBackAndStagesTheLens) {
    // GET WINDOW (0x25) returns three windows. Length 5984 fits the Y extent and is written back.
    // 5985 is skipped as stale, and 9 bits a pixel is refused, so one SET WINDOW carries window 1.
    // The lens read of 420 (0x01A4) is then written back as the staged focus.
    ScriptedSession s;  // LS-50: Y extent 5984
    ASSERT_TRUE(s.ok());
    Window fits = image_window(1);
    fits.size.length = 5984;
    Window stale = image_window(2);
    stale.size.length = 5985;
    Window refused = image_window(3);
    refused.bits_per_pixel = 9;
    s.unit().on(0x25, [&](const SentCommand&) { return Answer::good(get_window_reply({fits, stale, refused})); });
    s.unit().script(0xE1, {lens_at(420)});
    log::Capture capture(log::Level::Debug);
    ASSERT_TRUE(s->stage().ok());

    const auto set = s.unit().with_opcode(0x24);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].out[8], 1);  // the first window's identifier
    const auto skipped = capture.with_message("skipping stale power-on window");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field("id"), "2");
    EXPECT_EQ(skipped[0].field("size"), "5985");
    const auto refusedLog = capture.with_message("this window would not go back");
    ASSERT_EQ(refusedLog.size(), 1u);
    EXPECT_EQ(refusedLog[0].field("id"), "3");
    EXPECT_EQ(refusedLog[0].field("e").rfind("pixel composition is not supported", 0), 0u) << refusedLog[0].field("e");
    const auto staged = capture.with_message("staged the focus");
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].field("at"), "420");
    EXPECT_EQ(last_block(s.unit()), (Bytes{0, 0, 0, 0x01, 0xA4, 0, 0, 0, 0}));
}

// Staging fails only when GET WINDOW fails. A failed lens read ends staging with success and no
// set-operation. On the second call the lens reads 5000, past the 0 to 1000 range, so the move is
// refused and logged, yet stage() still succeeds.
TEST(SessionStage, FailsOnlyWhenTheWindowsCannotBeRead) {
    {
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0x25, {answers::hardware()});
        EXPECT_FALSE(s->stage().ok());
    }
    {
        SCOPED_TRACE("a failed lens read ends staging quietly; a failed move is logged");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0xE1, {answers::hardware(), lens_at(5000)});
        log::Capture capture(log::Level::Debug);
        EXPECT_TRUE(s->stage().ok());
        EXPECT_EQ(s.unit().count(0xE0), 0u);
        EXPECT_TRUE(s->stage().ok());
        const auto failed = capture.with_message("could not stage the focus");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].field("at"), "5000");
        EXPECT_EQ(failed[0].field("e"), "focus position is not supported: 5000 is outside 0 to 1000");
    }
}

}  // namespace
}  // namespace kestro::testing
