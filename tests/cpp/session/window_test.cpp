// Windows and SCAN: SET WINDOW straight to the transport, GET WINDOW replies,
// and the start of a scan with its layout and ready wait.
#include <gtest/gtest.h>

#include <chrono>

#include "cpp/session/scripted_session.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

using Bytes = std::vector<uint8_t>;

// The exact warning set_window logs when no frame holds an image window; the warning test looks it
// up by this message.
constexpr const char* kNoFrame = "no frame holds this window, so the stage will home to reach it";

// Each of the three calls gets a unit answer that reports trouble (a bad CDB field, busy, a
// reset), yet every call returns ok. The answer is not turned into an error here.
TEST(SessionSetWindow, SendsTheParameterListStraightToTheTransport) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    const Window w = image_window(2);
    // The scripted answers are used in order, one per SET WINDOW (opcode 0x24).
    s.unit().script(0x24, {answers::bad_cdb_field(), Answer::busy(), answers::reset()});
    // Trace level, so that the "set window payload" event is captured as well as "setting window".
    log::Capture capture(log::Level::Trace);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(s->set_window(w).ok());
    const auto sent = s.unit().with_opcode(0x24);
    // Three calls and three sends. The busy answer is not retried, and no INQUIRY follows the
    // reset, as inquiries() stays 0.
    ASSERT_EQ(sent.size(), 3u);  // no retry, no re-probe
    EXPECT_EQ(s.unit().inquiries(), 0u);
    // CDB bytes 6 to 8 hold the parameter list length: 0x00 0x00 0x3A is 58, the size checked two
    // lines down.
    EXPECT_EQ(sent[0].cdb, (Bytes{0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3A, 0x80}));
    EXPECT_EQ(sent[0].limit, 180s);
    ASSERT_EQ(sent[0].out.size(), 58u);
    // An 8-byte header whose bytes 6 and 7 give 0x0032 = 50, then the window id 2 in byte 8. 8
    // header bytes plus one 50-byte descriptor make the 58.
    EXPECT_EQ(Bytes(sent[0].out.begin(), sent[0].out.begin() + 9), (Bytes{0, 0, 0, 0, 0, 0, 0x00, 0x32, 0x02}));

    const auto setting = capture.with_message("setting window");
    ASSERT_EQ(setting.size(), 3u);
    EXPECT_EQ(setting[0].target, "kestro::session::window");
    EXPECT_EQ(setting[0].field("id"), "2");
    EXPECT_EQ(setting[0].field("window.origin"), "Origin { x: 0, y: 1000 }");
    EXPECT_EQ(setting[0].field("window.size"), "Size { width: 3900, length: 5900 }");
    const auto payload = capture.with_message("set window payload");
    ASSERT_EQ(payload.size(), 3u);
    EXPECT_EQ(payload[0].level, log::Level::Trace);
    // rfind at position 0 tests only that the logged hex starts with these bytes. The rest of the
    // dump is not compared.
    EXPECT_EQ(payload[0].field("bytes").rfind("00 00 00 00 00 00 00 32 02 00 03 E8 03 E8", 0), 0u)
        << payload[0].field("bytes");
}

// set_window fails in only two ways: its own check of the window before anything is sent, or a
// failure of the link.
TEST(SessionSetWindow, FailsOnlyOnTheCheckOrTheLink) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    Window w = image_window(1);
    // A 50 by 50 resolution is refused by the session's own check. The error names the
    // "resolution" operation.
    w.resolution = {50, 50};
    auto refused = s->set_window(w);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().op(), "resolution");
    // Nothing reached the transport, so the check runs before the write.
    EXPECT_TRUE(s.unit().sent.empty());

    // A broken pipe on the link comes back as an error whose text is the I/O message.
    s.unit().script(0x24, {Answer::link_failure(LinkError::io(IoErrorKind::BrokenPipe, "gone"))});
    auto broken = s->set_window(image_window(1));
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(display_string(broken.error()), "io error: gone");
}

// The warning fires only for an image window that fits in no frame of a Boundary table. Each case
// runs with the table it names.
TEST(SessionSetWindow, WarnsWhenNoSentFrameHoldsAnImageWindow) {
    const Window inside = image_window(1);  // x 0..3900, y 1000..6900
    // One unit wider than image_window(1) is enough to leave the second frame, which matches the
    // window's spans exactly.
    Window wider = inside;
    wider.size.width = 3901;
    // Same out-of-frame size, but a thumbnail window: the frame check does not warn for it.
    Window thumbnail = wider;
    thumbnail.scan_kind = ScanKind::THUMBNAIL;
    thumbnail.resolution = {500, 500};
    const std::vector<Rect> frames = {{8000, 0, 13900, 3900}, {1000, 0, 6900, 3900}};
    // A single cached frame position, used only by the Boundary2 case.
    const FramePosition position{1000, 1, 0, 0};

    // Which table is sent before the window: none, a frame table through send_frame_table, or a
    // Boundary2 table through send_boundary2_cached.
    enum class Table { None, Boundary, Boundary2 };
    const struct {
        const char* name;
        Table table;
        Window window;
        std::size_t warnings;
    } cases[] = {
        {"inside the second of two frames", Table::Boundary, inside, 0},
        {"one unit wider than every frame", Table::Boundary, wider, 1},
        {"a thumbnail window", Table::Boundary, thumbnail, 0},
        {"no table", Table::None, wider, 0},
        {"a Boundary2 table", Table::Boundary2, wider, 0},
    };
    // A fresh session per case, so a table sent in one case cannot shape the warning in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        if (c.table == Table::Boundary) {
            ASSERT_TRUE(s->send_frame_table(frames).ok());
        }
        if (c.table == Table::Boundary2) {
            ASSERT_TRUE(s->send_boundary2_cached(std::span(&position, 1)).ok());
        }
        // The capture opens after the tables are sent, so only set_window's warnings are counted.
        log::Capture capture(log::Level::Warn);
        ASSERT_TRUE(s->set_window(c.window).ok());
        // A warning never holds the window back: it is sent once in every case.
        EXPECT_EQ(s.unit().count(0x24), 1u);
        const auto warn = capture.with_message(kNoFrame);
        // Only "one unit wider than every frame" warns. Inside a frame, a thumbnail, no table, or
        // a Boundary2 table give no warning.
        ASSERT_EQ(warn.size(), c.warnings);
        if (c.warnings) {
            EXPECT_EQ(warn[0].target, "kestro::session::window");
            EXPECT_EQ(warn[0].field("id"), "1");
            EXPECT_EQ(warn[0].field("window.size"), "Size { width: 3901, length: 5900 }");
        }
    }
}

// read_windows sends GET WINDOW (0x25) twice. The first asks for the 8-byte header, and the second
// asks for the total the header announces. Byte 8 of each second CDB is that total: 8 + 2×50 = 108
// (0x6C), 8 + 2×56 = 120 (0x78), 8 + 120 = 128 (0x80), 8 + 2×48 = 104 (0x68), and 8 when there are
// no windows.
TEST(SessionReadWindows, HeaderThenTheWholeList) {
    const Window a = image_window(1);
    Window b = image_window(2);
    b.exposure = 12345;
    const struct {
        const char* name;
        Bytes reply;
        std::vector<Window> windows;  // the answer
        const char* error;            // or this text
        Bytes second_cdb;
    } cases[] = {
        // clang-format off
        {"two windows of 50 bytes", get_window_reply({a, b}), {a, b}, nullptr,
         {0x25, 0, 0, 0, 0, 0, 0x00, 0x00, 0x6C, 0x80}},
        {"a stride of 56, each read from its first 50 bytes", get_window_reply({a, b}, 56), {a, b}, nullptr,
         {0x25, 0, 0, 0, 0, 0, 0x00, 0x00, 0x78, 0x80}},
        {"a stride of 56 and 120 descriptor bytes: the last 8 are ignored",
         [&] {
             // Two 56-byte pieces plus 8 filler bytes make 120 descriptor bytes. That is not a
             // whole third stride, so the filler decodes to no window.
             Bytes reply = get_window_reply({a, b}, 56);
             reply.resize(reply.size() + 8, 0xEE);
             // Byte 1 of the header counts the bytes after itself, so it is set to the new size
             // minus 2. For 128 bytes it holds 126, and the second read asks for 128.
             reply[1] = static_cast<uint8_t>(reply.size() - 2);
             return reply;
         }(),
         {a, b}, nullptr, {0x25, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x80}},
        {"a stride of 48", get_window_reply({a, b}, 48), {}, "io error: descriptor stride of 48 is shorter than the 50 "
                                                             "bytes 2-10-3 defines",
         {0x25, 0, 0, 0, 0, 0, 0x00, 0x00, 0x68, 0x80}},
        {"no windows", get_window_reply({}), {}, nullptr, {0x25, 0, 0, 0, 0, 0, 0x00, 0x00, 0x08, 0x80}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        // Every GET WINDOW gets the same full reply. The header read keeps only what it asked for.
        s.unit().on(0x25, [&](const SentCommand&) { return Answer::good(c.reply); });
        log::Capture capture(log::Level::Debug);
        auto windows = s->read_windows();
        const auto sent = s.unit().with_opcode(0x25);
        // Two reads in every case, including the stride error: the stride is checked only once the
        // whole list is in.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].cdb, (Bytes{0x25, 0, 0, 0, 0, 0, 0, 0, 8, 0x80}));
        EXPECT_EQ(sent[1].cdb, c.second_cdb);
        // The list read runs under a 30 s limit.
        EXPECT_EQ(sent[1].limit, 30s);
        if (c.error) {
            ASSERT_FALSE(windows.ok());
            // A stride under 50 bytes is a link-level I/O error of kind InvalidData, not a refusal
            // by the unit.
            EXPECT_EQ(windows.error().link_error().io_error().kind, IoErrorKind::InvalidData);
            EXPECT_EQ(display_string(windows.error()), c.error);
            continue;
        }
        ASSERT_TRUE(windows.ok()) << display_string(windows.error());
        EXPECT_EQ(*windows, c.windows);
        const auto logged = capture.with_message("window descriptors");
        ASSERT_EQ(logged.size(), 1u);
        // The logged size is the reply less its 8-byte header, e.g. 108 - 8 = 100 for two 50-byte
        // windows.
        EXPECT_EQ(logged[0].field("bytes"), std::to_string(c.reply.size() - 8));
    }
}

// A reply shorter than it should be ends read_windows with an error that gives the length actually
// read.
TEST(SessionReadWindows, ShortReplies) {
    const struct {
        const char* name;
        std::vector<Answer> replies;
        const char* error;
    } cases[] = {
        // clang-format off
        {"a header of 6 bytes", {Answer::good({0, 0x6A, 0, 0, 0, 0})}, "io error: window descriptor was 6 bytes, need 50"},
        {"a list of 7 bytes", {Answer::good({0, 0x6A, 0, 0, 0, 0, 0, 0x32}), Answer::good({0, 0x6A, 0, 0, 0, 0, 0})},
         "io error: window descriptor was 7 bytes, need 50"},
        // clang-format on
    };
    // The 6-byte header never reaches the second read. The 8-byte header announces 108 bytes (0x6A
    // + 2), but the list read returns only 7.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        s.unit().script(0x25, c.replies);
        auto windows = s->read_windows();
        ASSERT_FALSE(windows.ok());
        EXPECT_EQ(display_string(windows.error()), c.error);
        // One command per scripted reply: a short header stops read_windows before it asks for the
        // list.
        EXPECT_EQ(s.unit().count(0x25), c.replies.size());
    }
}

// The descriptor bytes start after the 8-byte header and are cut into 60-byte strides. Each
// stride's first 50 bytes are decoded.
TEST(SessionReadWindows, ParseDescriptors) {
    const auto reply = get_window_reply({image_window(1), image_window(3)}, 60);
    const std::span<const uint8_t> pieces = std::span(reply).subspan(8);
    auto two = parse_window_descriptors(pieces, 60);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two->size(), 2u);
    // Fewer bytes than one stride give no window; a stride below 50 gives
    // pieces too short to decode.
    EXPECT_TRUE(parse_window_descriptors(pieces.first(59), 60)->empty());
    // A 40-byte stride is shorter than a 50-byte descriptor. The error carries the stride.
    auto short_pieces = parse_window_descriptors(pieces, 40);
    ASSERT_FALSE(short_pieces.ok());
    EXPECT_EQ(short_pieces.error(), DescriptorError{40});
    // A zero stride is refused as well.
    auto zero = parse_window_descriptors(pieces, 0);
    ASSERT_FALSE(zero.ok());
    // One 50-byte piece on its own decodes to the first window, id 1.
    auto piece = window_from_descriptor_piece(pieces.first(50));
    ASSERT_TRUE(piece.ok());
    EXPECT_EQ(piece->id, 1);
}

// Cooperation records: a truncation report (kind 6) and a multi-line
// registration geometry (kind 4).
Bytes truncate_record(uint16_t color_first, uint16_t color_last) {
    // A 27-byte record of kind 6. The first and last colour edges are stored big-endian in bytes
    // 7-8 and 9-10, so truncate_record(2, 3) sets b[8] = 2 and b[10] = 3, read back as Edges{2,
    // 3}.
    Bytes b(27, 0);
    b[0] = 6;
    b[5] = 0x01;  // COLOR_FIRST
    b[7] = static_cast<uint8_t>(color_first >> 8);
    b[8] = static_cast<uint8_t>(color_first);
    b[9] = static_cast<uint8_t>(color_last >> 8);
    b[10] = static_cast<uint8_t>(color_last);
    return b;
}

Bytes registration_record() {
    // A 15-byte record of kind 4, with 100 bytes per line and 8 bits per colour.
    Bytes b(15, 0);
    b[0] = 4;
    b[6] = 100;  // bytes per line
    b[9] = 8;    // bits per colour
    return b;
}

// start_scan sends one SET WINDOW per window, then SCAN, then polls TEST UNIT READY. Two scripted
// not-ready answers and then the default good answer make three polls.
TEST(SessionStartScan, SetsTheWindowsStartsTheScanAndWaits) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    const std::vector<Window> windows = {image_window(1), image_window(2), image_window(3)};
    s.unit().script(0x00, {answers::not_ready_moving(), answers::not_ready_moving()});
    log::Capture capture(log::Level::Debug);
    auto started = s->start_scan(windows, 1800s);
    ASSERT_TRUE(started.ok()) << display_string(started.error());
    EXPECT_EQ(s.unit().opcodes(), (Bytes{0x24, 0x24, 0x24, 0x1B, 0x00, 0x00, 0x00}));
    const auto scan = s.unit().with_opcode(0x1B)[0];
    // CDB byte 4 is the window count, 3, and the data out is the window ids in order.
    EXPECT_EQ(scan.cdb, (Bytes{0x1B, 0x00, 0x00, 0x00, 0x03, 0x00}));
    EXPECT_EQ(scan.out, (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(scan.limit, 180s);
    // SET WINDOW and SCAN run under 180 s, but the ready wait takes the caller's 1800 s.
    EXPECT_EQ(s.unit().with_opcode(0x00)[0].limit, 1800s);

    // With no cooperation during the scan, the returned layout equals one built with no
    // truncation.
    auto plain = build_image_layout(s->caps(), windows, 4000, std::nullopt);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(started->layout, *plain);
    EXPECT_FALSE(started->layout.multi_line_registration);
    EXPECT_TRUE(started->cooperations.empty());

    EXPECT_EQ(capture.count("scan cmd [1b, 00, 00, 00, 03, 00]"), 1u);
    const auto scanning = capture.with_message("scanning");
    ASSERT_EQ(scanning.size(), 1u);
    EXPECT_EQ(scanning[0].field("ids"), "[1, 2, 3]");
    EXPECT_EQ(scanning[0].field("cooperations"), "[]");
    const auto ready = capture.with_message("scan ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].target, "kestro::session::scan");
    EXPECT_EQ(ready[0].field("ready_in"), "200ms");
}

TEST(SessionStartScan, CooperationDuringScanShapesTheLayout) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    const std::vector<Window> windows = {image_window(1), image_window(2), image_window(3)};
    // The first two SCANs are answered with a cooperation request, for kinds 6 and 4. The third
    // goes through.
    s.unit().script(0x1B, {answers::cooperation(0x06), answers::cooperation(0x04)});
    std::vector<Bytes> bodies = {truncate_record(2, 3), registration_record()};
    std::size_t next = 0;
    s.unit().on(0x28, [&](const SentCommand& c) {
        const Bytes& body = bodies.at(next);
        // next advances only on a READ of more than 6 bytes. A short first read and the full read
        // that follows both get the same record.
        if (c.in > 6) ++next;
        return Answer::good(data_page(body));
    });
    auto started = s->start_scan(windows, 1800s);
    ASSERT_TRUE(started.ok()) << display_string(started.error());
    ASSERT_EQ(started->cooperations.size(), 2u);
    const Truncation* truncation = started->cooperations[0].truncation();
    ASSERT_NE(truncation, nullptr);
    EXPECT_EQ(truncation->per_color, (Edges{2, 3}));

    // The truncation changes the layout. The kind 4 record only sets multi_line_registration, so
    // that flag is set on the expected layout before the comparison.
    auto expected = build_image_layout(s->caps(), windows, 4000, *truncation);
    auto plain = build_image_layout(s->caps(), windows, 4000, std::nullopt);
    ASSERT_TRUE(expected.ok());
    ASSERT_TRUE(plain.ok());
    ASSERT_NE(*expected, *plain);  // the truncation shows in the layout
    expected->multi_line_registration = true;
    EXPECT_EQ(started->layout, *expected);
    // Three SCANs: SCAN is sent again after each cooperation is read.
    EXPECT_EQ(s.unit().count(0x1B), 3u);
}

TEST(SessionStartScan, Failures) {
    const std::vector<Window> three = {image_window(1), image_window(2), image_window(3)};
    {
        SCOPED_TRACE("a ready wait that runs out stops the scan before its error is answered");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        // Every ready poll answers busy, so the wait runs to its 300 s deadline.
        s.unit().on(0x00, [](const SentCommand&) { return Answer::busy(); });
        log::Capture capture(log::Level::Debug);
        auto started = s->start_scan(three, 300s);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(display_string(started.error()), "timed out after 300s");
        EXPECT_EQ(capture.count("scanning"), 1u);
        EXPECT_EQ(capture.count("scan ready"), 0u);
        EXPECT_EQ(capture.count("stopping the scan"), 1u);
        // The scan is stopped with one 0xC0 command before the time-out is returned.
        EXPECT_EQ(s.unit().count(0xC0), 1u);
        // ABORT's own ready wait runs out too: logged, not answered, and the
        // pass read off in case the scan is still open (this unit has no
        // data left: one READ).
        EXPECT_EQ(capture.count("ABORT did not stop the scan, so reading the remainder off instead"), 1u);
        // A single READ, because the emulated unit has no scan data to give.
        EXPECT_EQ(s.unit().count(0x28), 1u);
    }
    {
        SCOPED_TRACE("a SET WINDOW the unit refuses ends the start before SCAN; a busy one is polled");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        // Answers for windows 1, 2 (busy), 2 again, and 3 (refused). Unlike set_window on its own,
        // start_scan polls a busy answer and fails on a refusal.
        s.unit().script(0x24, {Answer::good(), Answer::busy(), Answer::good(), answers::bad_cdb_field()});
        auto refused = s->start_scan(three, 600s);
        ASSERT_FALSE(refused.ok());
        ASSERT_NE(refused.error().fault().rejected(), nullptr);
        EXPECT_EQ(refused.error().fault().rejected()->reason, IllegalRequest::BadCdbField);
        EXPECT_EQ(s.unit().opcodes(), (Bytes{0x24, 0x24, 0x24, 0x24}));
        const auto sent = s.unit().with_opcode(0x24);
        // The second and third sends carry the same parameters: the busy window was sent again
        // unchanged.
        EXPECT_EQ(sent[1].out, sent[2].out);  // the busy window again
        EXPECT_EQ(sent[0].limit, 180s);
    }
    {
        SCOPED_TRACE("a refused window: the ones before it are set, SCAN is not sent");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        // Id 4 is refused by the window identifier check, after windows 1 and 2 were already set.
        const std::vector<Window> windows = {image_window(1), image_window(2), image_window(4)};
        auto refused = s->start_scan(windows, 600s);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().op(), "window identifier");
        EXPECT_EQ(s.unit().opcodes(), (Bytes{0x24, 0x24}));
    }
    {
        SCOPED_TRACE("a window set the layout would refuse is refused before anything is sent");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        std::vector<Window> windows = three;
        // Moving the third window's origin makes the set one the layout refuses. An empty list is
        // refused the same way, and neither case sends anything.
        windows[2].origin.y = 1200;
        auto refused = s->start_scan(windows, 600s);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().op(), "window set");
        EXPECT_TRUE(s.unit().sent.empty());
        auto none = s->start_scan({}, 600s);
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error().op(), "window set");
        EXPECT_TRUE(s.unit().sent.empty());
    }
    {
        SCOPED_TRACE("a window the unit's checks refuse, after the first was set");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        std::vector<Window> windows = three;
        // 9 bits per pixel is refused by the pixel composition check, and SCAN is never sent.
        for (Window& w : windows) w.bits_per_pixel = 9;
        auto refused = s->start_scan(windows, 600s);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().op(), "pixel composition");
        EXPECT_EQ(s.unit().count(0x1B), 0u);
    }
    {
        SCOPED_TRACE("SCAN's own error");
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        // When SCAN itself is refused, no ready poll follows.
        s.unit().script(0x1B, {answers::out_of_sequence()});
        auto refused = s->start_scan(three, 600s);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().fault().rejected()->reason, IllegalRequest::OutOfSequence);
        EXPECT_EQ(s.unit().count(0x00), 0u);
    }
}

}  // namespace
}  // namespace kestro::testing
