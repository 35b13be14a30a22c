// Data pages of frames, exposures and set-up: what each operation sends or
// reads, what it keeps in the session and how it fails.
#include <gtest/gtest.h>

#include <chrono>

#include "cpp/session/scripted_session.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

// Each frame is 5000 wide and 3900 high, spaced 6000 apart. Sent as a frame table, each frame
// takes 16 bytes after a 4-byte header, so three frames make the 52 bytes checked below.
const std::vector<Rect> kThreeFrames = {
    {1000, 0, 6000, 3900},
    {7000, 0, 12000, 3900},
    {13000, 0, 18000, 3900},
};

// A Boundary2 body: length 8n + 2, count, a byte, then top, perforation
// number, decimal and pulse of each position.
std::vector<uint8_t> boundary2_body(const std::vector<FramePosition>& positions) {
    // The length field counts what follows it, so it is 8n + 2 rather than the body's full 8n + 4.
    // With two positions it is 18, sent as 00 12.
    const auto n = positions.size();
    std::vector<uint8_t> body = {static_cast<uint8_t>((8 * n + 2) >> 8), static_cast<uint8_t>(8 * n + 2),
                                 static_cast<uint8_t>(n), 0};
    for (const auto& p : positions) {
        // Every value goes out big-endian: four bytes of top, two of perforation number, then one
        // byte each of decimal and pulse.
        body.insert(body.end(), {static_cast<uint8_t>(p.top >> 24), static_cast<uint8_t>(p.top >> 16),
                                 static_cast<uint8_t>(p.top >> 8), static_cast<uint8_t>(p.top),
                                 static_cast<uint8_t>(p.perf_number >> 8), static_cast<uint8_t>(p.perf_number),
                                 p.perf_decimal, p.pulse_number});
    }
    return body;
}

// Wraps a body as a successful data-page answer for a scripted READ.
Answer page_for(std::vector<uint8_t> body) { return Answer::good(data_page(std::move(body))); }

// Types 29 and 33 are registered with false, and the loop expects those two refused as well as the
// two never registered.
TEST(SessionSendData, OnlyOfferedTypesAreSent) {
    ScriptedSession s(Model::LS50, [](ScriptedUnit& u) {
        offer_data_type(u, 29, false);  // Setup
        offer_data_type(u, 33, false);  // Boundary2
    });
    ASSERT_TRUE(s.ok());
    // The page content does not matter, since every send is refused before it is used.
    const std::vector<uint8_t> page(20);
    for (DataType type : {DataType::Setup, DataType::Boundary2, DataType::Image, DataType::CcdData}) {
        auto r = s->send_data(type, page);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().op(), "send data type");
        EXPECT_EQ(r.error().reason(), "this unit does not offer " + debug_string(type));
    }
    // A refusal happens before any command reaches the unit.
    EXPECT_TRUE(s.unit().sent.empty());
}

TEST(SessionSendData, ThreeFramesAsABoundaryTable) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    // Debug level is needed so that the cdb trace of the send is recorded.
    log::Capture capture(log::Level::Debug);
    ASSERT_TRUE(s->send_frame_table(kThreeFrames).ok());
    ASSERT_EQ(s.unit().sent.size(), 1u);
    const auto& sent = s.unit().sent[0];
    // Opcode 0x2A is SEND with data type 0x88, and bytes 6 to 8 hold the transfer length, here
    // 0x34 = 52, matching the outgoing data.
    EXPECT_EQ(sent.cdb, (std::vector<uint8_t>{0x2A, 0x00, 0x88, 0x00, 0x00, 0x03, 0x00, 0x00, 0x34, 0x00}));
    EXPECT_EQ(sent.out.size(), 52u);
    EXPECT_EQ(sent.limit, 30s);
    // A successful send is kept in the session as its boundary frame table.
    ASSERT_NE(s->frame_table().boundary(), nullptr);
    EXPECT_EQ(*s->frame_table().boundary(), kThreeFrames);

    const auto events = capture.events();
    // rfind with position 0 only matches at the start, so this finds the first event whose message
    // begins "cdb for send ".
    const auto trace = std::find_if(events.begin(), events.end(),
                                    [](const auto& e) { return e.message.rfind("cdb for send ", 0) == 0; });
    ASSERT_NE(trace, events.end());
    EXPECT_EQ(trace->target, "kestro::session::data");
    // Only a prefix is checked. The data opens with 00 34 (52 bytes), 03 (three frames) and 00,
    // then 00 00 03 e8, which is 1000, the first value of the first frame.
    EXPECT_EQ(trace->message.rfind("cdb for send 88 [2a, 00, 88, 00, 00, 03, 00, 00, 34, 00] data [00, 34, 03, 00, "
                                   "00, 00, 03, e8, ",
                                   0),
              0u)
        << trace->message;
}

// A one-frame table is sent first, so each failure below can be checked against it.
TEST(SessionSendData, RejectedFrameTableKeepsThePreviousOne) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    const std::vector<Rect> first = {kThreeFrames[0]};
    ASSERT_TRUE(s->send_frame_table(first).ok());

    // Scripted answers are used up one per 0x2A command, in order: the next send is refused for a
    // bad CDB field and the one after fails with a hardware error.
    s.unit().script(0x2A, {answers::bad_cdb_field(), answers::hardware()});
    auto r = s->send_frame_table(kThreeFrames);
    ASSERT_FALSE(r.ok());
    // A bad-CDB-field refusal of a frame table becomes Unsupported, and its reason carries the
    // frame count and byte size.
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Unsupported);
    EXPECT_EQ(r.error().op(), "frame table");
    EXPECT_EQ(r.error().reason(), "this unit would not take a 3-frame table of 52 bytes");
    EXPECT_EQ(*s->frame_table().boundary(), first);

    auto other = s->send_frame_table(kThreeFrames);
    ASSERT_FALSE(other.ok());
    // A hardware failure stays a Device error. Neither kind of failure replaces the stored table.
    EXPECT_EQ(other.error().kind(), ScannerError::Kind::Device);
    EXPECT_EQ(*s->frame_table().boundary(), first);

    // An empty list is refused before anything is sent.
    auto empty = s->send_frame_table({});
    ASSERT_FALSE(empty.ok());
    // Three sends in all: the accepted first table and the two failed ones. The empty list added
    // none.
    EXPECT_EQ(s.unit().count(0x2A), 3u);
}

TEST(SessionBoundary2, CachedReadsAndSendsReplaceTheTable) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    const std::vector<FramePosition> positions = {{1200, 3, 40, 2}, {7200, 9, 0, 1}};

    // Opcode 0x28 is READ; every READ the session sends here gets the two-position page.
    s.unit().on(0x28, [&](const SentCommand&) { return page_for(boundary2_body(positions)); });
    auto read = s->read_boundary2();
    ASSERT_TRUE(read.ok()) << display_string(read.error());
    EXPECT_EQ(*read, positions);
    // A plain read returns the positions but does not store them as the frame table.
    EXPECT_TRUE(s->frame_table().is_none());

    // The cached read now gets an empty page, and stores that empty list as the boundary2 table.
    s.unit().on(0x28, [&](const SentCommand&) { return page_for(boundary2_body({})); });
    auto cached = s->read_boundary2_cached();
    ASSERT_TRUE(cached.ok());
    ASSERT_NE(s->frame_table().boundary2(), nullptr);
    EXPECT_TRUE(s->frame_table().boundary2()->empty());

    ASSERT_TRUE(s->send_boundary2(positions).ok());
    // A plain send leaves the cached table untouched, so it is still the empty list.
    EXPECT_TRUE(s->frame_table().boundary2()->empty());
    ASSERT_TRUE(s->send_boundary2_cached(positions).ok());
    EXPECT_EQ(*s->frame_table().boundary2(), positions);
    const auto sends = s.unit().with_opcode(0x2A);
    ASSERT_EQ(sends.size(), 2u);
    // The cached send uses data type 0x8F with a length of 0x14 = 20, which is 4 + 8 × 2 for the
    // two positions.
    EXPECT_EQ(sends[1].cdb, (std::vector<uint8_t>{0x2A, 0x00, 0x8F, 0x00, 0x00, 0x03, 0x00, 0x00, 0x14, 0x00}));

    // A rejected send is answered as it came, and keeps the table.
    s.unit().script(0x2A, {answers::bad_cdb_field()});
    auto rejected = s->send_boundary2_cached(std::span(positions).first(1));
    ASSERT_FALSE(rejected.ok());
    // Unlike a frame table, a boundary2 send refused for a bad CDB field stays a Device error.
    EXPECT_EQ(rejected.error().kind(), ScannerError::Kind::Device);
    EXPECT_EQ(*s->frame_table().boundary2(), positions);
}

TEST(SessionDataPages, MalformedPagesAreInvalidData) {
    const struct {
        const char* name;
        std::vector<uint8_t> body;
        // Each read is wrapped so the three cases share one signature. The value is dropped and
        // only an error returned through KESTRO_TRY matters.
        std::function<Result<void, ScannerError>(Session&)> read;
        const char* text;
    } cases[] = {
        // clang-format off
        {"Boundary2", {0x00, 0x0A, 0x01, 0x00, 1, 2},
         [](Session& s) -> Result<void, ScannerError> {
             KESTRO_TRY(s.read_boundary2());
             return {};
         },
         "io error: BoundaryType2 was 6 bytes"},
        {"Perforation", {0x00, 0x00, 0x05, 0x03, 1, 2, 3, 4},
         [](Session& s) -> Result<void, ScannerError> {
             KESTRO_TRY(s.read_perforation_info());
             return {};
         },
         "io error: PerfInfo was 8 bytes"},
        {"Setup", std::vector<uint8_t>(13),
         [](Session& s) -> Result<void, ScannerError> {
             KESTRO_TRY(s.read_setup(1));
             return {};
         },
         "io error: Setup was 13 bytes"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        // Capturing c by reference is fine, because the session and its handler do not outlive
        // this loop iteration.
        s.unit().on(0x28, [&](const SentCommand&) { return page_for(c.body); });
        auto r = c.read(s.session());
        ASSERT_FALSE(r.ok());
        // A malformed page is reported as a Transport error whose io error kind is InvalidData.
        // Its text names the page and how many bytes it had.
        EXPECT_EQ(r.error().kind(), ScannerError::Kind::Transport);
        EXPECT_EQ(r.error().link_error().io_error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(display_string(r.error()), c.text);
    }
}

TEST(SessionDataPages, PerforationWaitsHalfASecondForTheUnit) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    // The entry decodes as 00 2A giving 42, 85 giving true and 5, and 07 giving 7.
    s.unit().on(0x28, [](const SentCommand&) { return page_for({0x00, 0x00, 0x05, 0x04, 0x00, 0x2A, 0x85, 0x07}); });
    auto info = s->read_perforation_info();
    ASSERT_TRUE(info.ok()) << display_string(info.error());
    EXPECT_EQ(*info, (std::vector<PerforationInformation>{{42, true, 5, 7}}));
    // The two READs are followed by a TEST UNIT READY (0x00) whose time limit is half a second.
    EXPECT_EQ(s.unit().opcodes(), (std::vector<uint8_t>{0x28, 0x28, 0x00}));
    EXPECT_EQ(s.unit().with_opcode(0x00)[0].limit, 500ms);

    // A unit that stays busy past that limit makes the whole read fail with a timeout, even though
    // the page itself was read.
    s.unit().on(0x00, [](const SentCommand&) { return Answer::busy(); });
    auto busy = s->read_perforation_info();
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(display_string(busy.error()), "timed out after 500ms");
}

TEST(SessionDataPages, StartupExposures) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    // Window 1 answers 8 bytes, window 2 only 2, window 3 is refused.
    s.unit().on(0x28, [](const SentCommand& c) -> Answer {
        // Byte 4 of the READ cdb selects the window, 1 to 3.
        switch (c.cdb[4]) {
            // Only the first four bytes count: 00 01 86 A0 is 100000, and the trailing FF bytes
            // are not used.
            case 1: return page_for({0x00, 0x01, 0x86, 0xA0, 0xFF, 0xFF, 0xFF, 0xFF});
            case 2: return page_for({0x12, 0x34});
            default: return answers::bad_cdb_field();
        }
    });
    // Every window starts with an exposure of its own (555), so a failed read for it just keeps
    // that value.
    std::vector<Window> windows(3);
    for (uint8_t i = 0; i < 3; ++i) {
        windows[i].id = static_cast<uint8_t>(i + 1);
        windows[i].exposure = 555;
    }
    log::Capture capture(log::Level::Debug);
    const auto read = s->read_startup_exposures(windows);
    ASSERT_TRUE(read.ok()) << display_string(read.error());
    ASSERT_EQ(read->size(), 3u);
    EXPECT_EQ((*read)[0].exposure, 100000u);
    EXPECT_EQ((*read)[1].exposure, 555u);
    EXPECT_EQ((*read)[2].exposure, 555u);
    // Ids come back in the order given. The READ count below is two for window 1, two for window 2
    // despite its 2-byte answer, and one for window 3, refused on its first READ.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*read)[i].id, windows[i].id);
    // A window with an exposure of its own is not asked twice.
    EXPECT_EQ(s.unit().with_opcode(0x28).size(), 2u + 2u + 1u);

    const auto found = capture.with_message("start-up exposure");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].field("color"), "1");
    EXPECT_EQ(found[0].field("exposure"), "100000");
    const auto missing = capture.with_message("no start-up exposure for this channel");
    ASSERT_EQ(missing.size(), 2u);
    // Each failure is logged at debug level with the window id and the error text, rather than
    // ending the call.
    EXPECT_EQ(missing[0].target, "kestro::session::autoexpose");
    EXPECT_EQ(missing[0].field("id"), "2");
    EXPECT_EQ(missing[0].field("e"), "io error: WhiteBalanceExposure color 2 was empty");
    EXPECT_EQ(missing[1].field("id"), "3");
    EXPECT_EQ(missing[1].field("e").rfind("scanner rejected the command: invalid field in CDB", 0), 0u);
}

// A window without an exposure of its own (0) is never left at 0: a failed
// read is tried once more, and a second failure ends the call with that
// read's error before the windows after it are read.
TEST(SessionDataPages, AStartupExposureAWindowLacksIsReadOnceMore) {
    const struct {
        const char* what;
        unsigned refusals;  // of window 2's first READ
        bool read;
    } cases[] = {
        {"refused once", 1, true},
        {"refused twice", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        // The counter is reset for each case, so only window 2's first c.refusals READs are
        // refused.
        unsigned refused = 0;
        s.unit().on(0x28, [&](const SentCommand& cmd) -> Answer {
            if (cmd.cdb[4] == 2 && refused < c.refusals) {
                ++refused;
                return answers::bad_cdb_field();
            }
            // 00 00 30 39 is 12345, which every successful read returns.
            return page_for({0x00, 0x00, 0x30, 0x39});  // 12345
        });
        std::vector<Window> windows(3);
        for (uint8_t i = 0; i < 3; ++i) windows[i].id = static_cast<uint8_t>(i + 1);
        log::Capture capture(log::Level::Debug);
        const auto read = s->read_startup_exposures(windows);
        // Indexed by window id from cdb[4]; index 0 stays unused.
        std::size_t reads_of[4] = {};
        for (const auto& cmd : s.unit().with_opcode(0x28)) {
            // Every READ of a start-up exposure uses data type 0x8C.
            ASSERT_EQ(cmd.cdb[2], 0x8C);
            ++reads_of[cmd.cdb[4]];
        }
        // Each refusal is logged once, whether or not the retry that follows succeeds.
        EXPECT_EQ(capture.count("no start-up exposure for this channel"), c.refusals);
        if (c.read) {
            ASSERT_TRUE(read.ok()) << display_string(read.error());
            for (const Window& w : *read) EXPECT_EQ(w.exposure, 12345u) << int{w.id};
            // Header and page of windows 1 and 3; window 2 refused, then both.
            EXPECT_EQ(reads_of[1], 2u);
            // Window 2 gets three READs: the refused one, then the header and page of the retry.
            EXPECT_EQ(reads_of[2], 3u);
            EXPECT_EQ(reads_of[3], 2u);
            continue;
        }
        ASSERT_FALSE(read.ok());
        ASSERT_EQ(read.error().kind(), ScannerError::Kind::Device);
        // The second refusal is returned as it came, a Device error carrying the BadCdbField
        // rejection.
        ASSERT_NE(read.error().fault().rejected(), nullptr);
        EXPECT_EQ(read.error().fault().rejected()->reason, IllegalRequest::BadCdbField);
        // Both of window 2's READs were refused, and window 3 is never asked.
        EXPECT_EQ(reads_of[2], 2u);
        EXPECT_EQ(reads_of[3], 0u);
    }
}

TEST(SessionCcdCurves, AUnitWithoutTheMeasurementPageIsNeverAsked) {
    ScriptedSession s(Model::LS50);
    ASSERT_TRUE(s.ok());
    // Without the measurement page, the read sends nothing and leaves the correction null.
    s->read_ccd_curves();
    EXPECT_TRUE(s.unit().sent.empty());
    EXPECT_EQ(s->ccd_correction(), nullptr);
}

TEST(SessionCcdCurves, FittingCurvesAreSharedAndOthersClearTheCorrection) {
    ScriptedSession s(Model::LS8000);
    ASSERT_TRUE(s.ok());
    // Three rows of four channels of five points (page 0xE3 of the LS-8000):
    // 60 words, each curve rising evenly.
    std::vector<uint8_t> fitting;
    for (int i = 0; i < 60; ++i) {
        // The point index i % 5 gives 1000 to 5000 and the row i / 20 adds 0, 10 or 20. For
        // example, i = 23 gives 4000 + 10 = 4010. That is 120 bytes in all.
        const uint16_t w = static_cast<uint16_t>(1000 * (i % 5 + 1) + 10 * (i / 20));
        fitting.push_back(static_cast<uint8_t>(w >> 8));
        fitting.push_back(static_cast<uint8_t>(w));
    }
    s.unit().on(0x28, [&](const SentCommand&) { return page_for(fitting); });
    s->read_ccd_curves();
    // The correction is held through a pointer, so the identity checks below tell a kept
    // correction from a replaced one.
    const auto first = s->ccd_correction();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->tables.size(), 3u);
    // The curves are read with data type 0x91.
    EXPECT_EQ(s.unit().with_opcode(0x28)[0].cdb,
              (std::vector<uint8_t>{0x28, 0x00, 0x91, 0x00, 0x00, 0x01, 0x00, 0x00, 0x06, 0x80}));

    {
        SCOPED_TRACE("an unreadable page leaves it as it was");
        s.unit().on(0x28, [](const SentCommand&) { return answers::hardware(); });
        log::Capture capture(log::Level::Debug);
        s->read_ccd_curves();
        // An unreadable page keeps the very same correction object and logs that there is nothing
        // to correct with.
        EXPECT_EQ(s->ccd_correction(), first);
        EXPECT_EQ(capture.count("no CCD curves to correct with"), 1u);
    }
    {
        SCOPED_TRACE("curves that do not fit the page clear it");
        s.unit().on(0x28, [&](const SentCommand&) {
            // Dropping the last two bytes leaves 59 words, while 12 curves of 5 points need 60, so
            // the warning below reports curves 12, points 5 and got 59.
            return page_for(std::vector<uint8_t>(fitting.begin(), fitting.end() - 2));
        });
        log::Capture capture(log::Level::Warn);
        s->read_ccd_curves();
        EXPECT_EQ(s->ccd_correction(), nullptr);
        // A pass that took its share keeps its curves.
        EXPECT_EQ(first->tables.size(), 3u);
        const auto warn =
            capture.with_message("the CCD curves do not match the page describing them, scanning uncorrected");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].field("curves"), "12");
        EXPECT_EQ(warn[0].field("points"), "5");
        EXPECT_EQ(warn[0].field("got"), "59");
    }
}

// Curves the unit offers but would not hand over are owed: asked for again
// when a pass needs them, that read's error answered while they still cannot
// be read. A unit that describes curves without offering the page owes none.
TEST(SessionCcdCurves, CurvesThatCouldNotBeReadAreOwedUntilAReadSucceeds) {
    const auto refuse = [](const SentCommand&) { return answers::bad_cdb_field(); };
    {
        SCOPED_TRACE("refused at open");
        // The set-up runs before the session opens, so the refusal hits the curve read made while
        // opening and leaves the curves owed.
        ScriptedSession s(Model::LS8000, [&](ScriptedUnit& u) { u.on(0x28, refuse); });
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s->ccd_correction(), nullptr);
        EXPECT_TRUE(s->ccd_curves_owed());

        log::Capture capture(log::Level::Warn);
        // The owed read is tried again. Its failure becomes Unsupported with the read error folded
        // into the reason, and the curves stay owed.
        auto again = s->read_owed_ccd_curves();
        ASSERT_FALSE(again.ok());
        ASSERT_EQ(again.error().kind(), ScannerError::Kind::Unsupported);
        EXPECT_EQ(again.error().op(), "ccd correction");
        EXPECT_EQ(again.error().reason(),
                  "a pass that reads the CCD rows together needs the unit's CCD curves, which could not be read: "
                  "scanner rejected the command: invalid field in CDB (Some(05h-24h-00h-00h raw=[70, 00, 05, 00, 00, "
                  "24, 00, 00]))");
        EXPECT_TRUE(s->ccd_curves_owed());
        EXPECT_EQ(capture.count("the CCD curves could not be read, so a pass that reads the CCD rows together is "
                                "refused"),
                  1u);

        // 120 bytes of 0x10 are 60 words, which fit 12 curves of 5 points, so this read clears the
        // debt.
        s.unit().on(0x28, [](const SentCommand&) { return page_for(std::vector<uint8_t>(120, 0x10)); });
        ASSERT_TRUE(s->read_owed_ccd_curves().ok());
        EXPECT_NE(s->ccd_correction(), nullptr);
        EXPECT_FALSE(s->ccd_curves_owed());
        // Nothing owed: nothing asked.
        s.unit().sent.clear();
        ASSERT_TRUE(s->read_owed_ccd_curves().ok());
        EXPECT_TRUE(s.unit().sent.empty());
    }
    {
        SCOPED_TRACE("curves that do not fit the page are the unit's own");
        ScriptedSession s(Model::LS8000, [](ScriptedUnit& u) {
            // 118 bytes are 59 words, which do not fit. Such curves are not owed, so they are
            // never asked for again.
            u.on(0x28, [](const SentCommand&) { return page_for(std::vector<uint8_t>(118, 0x10)); });
        });
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s->ccd_correction(), nullptr);
        EXPECT_FALSE(s->ccd_curves_owed());
    }
    {
        SCOPED_TRACE("page 0xE3 without the CcdData offer");
        // With type 35 registered as false, the unit owes no curves and an owed read sends
        // nothing.
        ScriptedSession s(Model::LS8000, [](ScriptedUnit& u) { offer_data_type(u, 35, false); });
        ASSERT_TRUE(s.ok());
        EXPECT_FALSE(s->ccd_curves_owed());
        ASSERT_TRUE(s->read_owed_ccd_curves().ok());
        EXPECT_TRUE(s.unit().sent.empty());
    }
}

}  // namespace
}  // namespace kestro::testing
