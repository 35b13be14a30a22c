// The thumbnail windows, and how a pass sequence ends when the unit refuses
// thumbnails, SCAN fails, the stream cannot be decoded or the unit gives less
// than the pass promised.
#include "session/pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cpp/protocol/emulated_caps.h"
#include "cpp/session/linked_unit.h"
#include "cpp/session/scripted_session.h"
#include "session/frame_windows.h"
#include "support/expect_unsupported.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

// The opcodes of SCAN and of the command that stops a scan, matched against the first CDB byte of
// each command the emulated unit received.
constexpr uint8_t kScan = 0x1B, kAbort = 0xC0;

// Each row is one model's expected geometry: x and width for the X axis, length for the Y axis,
// then the thumbnail resolution, the deepest depth and byte 41. Only the LS-8000 and LS-9000 start
// at 100 and leave byte 41 at 0x00.
TEST(ThumbnailWindows, EachModelsWindowsOverItsHolder) {
    // Page 0xC1's X axis (or the first published frame), the Y axis's first
    // and last origin, the thumbnail resolution; the deepest depth of 0xD1.
    const struct {
        Model model;
        uint32_t x, width, length;
        uint16_t dpi;
        uint8_t bits, byte41;
    } cases[] = {
        // clang-format off
        {Model::LS40, 0, 2840, 26000, 181, 12, 0x81},   {Model::LS50, 0, 3946, 35904, 250, 14, 0x81},
        {Model::LS4000, 0, 3946, 35904, 250, 14, 0x81}, {Model::LS5000, 0, 3946, 35904, 250, 16, 0x81},
        {Model::LS8000, 100, 8600, 28000, 250, 14, 0x00}, {Model::LS9000, 100, 8600, 46000, 250, 16, 0x00},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(emulator::model_name(c.model));
        auto ws = thumbnail_windows(emulated_caps(c.model));
        ASSERT_TRUE(ws.ok()) << display_string(ws.error());
        ASSERT_EQ(ws->size(), 3u);
        // The three windows come in id order 1, 2, 3, one per colour. They differ only in id: each
        // is a THUMBNAIL at normal quality in line ordering, with one reading and no exposure.
        for (std::size_t i = 0; i < 3; ++i) {
            const Window& w = (*ws)[i];
            EXPECT_EQ(w.id, i + 1);
            EXPECT_EQ(w.origin, (Window::Origin{c.x, 0}));
            EXPECT_EQ(w.size, (Window::Size{c.width, c.length}));
            EXPECT_EQ(w.resolution, (Window::Resolution{c.dpi, c.dpi}));
            EXPECT_EQ(w.bits_per_pixel, c.bits);
            EXPECT_EQ(w.byte41_flags, c.byte41);
            EXPECT_EQ(w.composition, ImageComposition::MultilevelRGB);
            EXPECT_EQ(w.scan_kind, ScanKind::THUMBNAIL);
            EXPECT_EQ(w.scan_mode, ScanMode::NORMAL_QUALITY);
            EXPECT_EQ(w.interleaving, ColorInterleaving::LINE_WITHOUT_DISTANCE);
            EXPECT_EQ(w.readings_minus_one, 0);
            EXPECT_EQ(w.byte45, 0xFF);
            EXPECT_EQ(w.exposure, 0u);
        }
    }
}

// Moves the LS-5000's capabilities away from the model's own, so that the windows can only follow
// the capabilities. The Y origin becomes first_origin (500), and the length becomes last_origin
// itself (80000), not the 79500 between the two.
TEST(ThumbnailWindows, GeometryAndChannelsComeFromTheCapabilities) {
    UnitCapabilities caps = emulated_caps(Model::LS5000);
    caps.mechanics.y.first_origin = 500;
    caps.mechanics.y.last_origin = 80000;
    // Only the first entry is used: X origin 1000 and width 30000. None of the second entry's
    // values appear in the expected windows.
    caps.published_frames = std::vector<PublishedFrame>{{true, 5000, 1000, 200, 30000}, {true, 5000, 9, 9000, 9}};
    auto ws = thumbnail_windows(caps);
    ASSERT_TRUE(ws.ok()) << display_string(ws.error());
    for (const Window& w : *ws) {
        EXPECT_EQ(w.origin, (Window::Origin{1000, 500}));
        EXPECT_EQ(w.size, (Window::Size{30000, 80000}));
    }

    // A published table with no entry leaves the X axis's.
    caps.published_frames = std::vector<PublishedFrame>{};
    ws = thumbnail_windows(caps);
    ASSERT_TRUE(ws.ok());
    EXPECT_EQ(ws->front().origin, (Window::Origin{0, 500}));
    EXPECT_EQ(ws->front().size, (Window::Size{3946, 80000}));

    // One window for a unit that scans its colours together.
    caps.reading.color_windows = 0;
    ws = thumbnail_windows(caps);
    ASSERT_TRUE(ws.ok());
    ASSERT_EQ(ws->size(), 1u);
    EXPECT_EQ(ws->front().id, 0);
    EXPECT_EQ(ws->front().composition, ImageComposition::MultilevelBW);
}

// Each capability change gives its own Unsupported reason: an interleaving set holding only
// all-rows-at-once, a product outside the known models, and no depth at all. The last is reported
// under the op "scan window" rather than "thumbnail window".
TEST(ThumbnailWindows, Refusals) {
    UnitCapabilities all_rows = emulated_caps(Model::LS8000);
    all_rows.reading.interleavings = ColorInterleaving::MULTILINE_SIMULTANEOUS;
    expect_unsupported(
        thumbnail_windows(all_rows), "thumbnail window",
        "a thumbnail needs line ordering and this unit offers ColorInterleaving(MULTILINE_SIMULTANEOUS)");
    UnitCapabilities unknown = emulated_caps(Model::LS8000);
    unknown.identity.product = "FILMSCAN";
    expect_unsupported(thumbnail_windows(unknown), "thumbnail window", "unrecognized model");
    UnitCapabilities no_depth = emulated_caps(Model::LS8000);
    no_depth.reading.depths = 0;
    expect_unsupported(thumbnail_windows(no_depth), "scan window", "this unit advertises no pixel depth");
}

// Zeroes the thumbnail resolutions' smaller value in an emulated page 0xC1
// (1000 down to 250 dpi: 03 E8 00 FA).
void no_small_thumbnails(ScriptedUnit& unit) {
    auto& page = *unit.pages.at(0xC1);
    const std::vector<uint8_t> dpis = {0x03, 0xE8, 0x00, 0xFA};
    // Finds where 1000 and 250 dpi sit side by side in the page. If they are absent, the ASSERT_NE
    // returns from this helper early.
    auto at = std::search(page.begin(), page.end(), dpis.begin(), dpis.end());
    ASSERT_NE(at, page.end());
    // at[3] is the low byte of 0x00FA, so 250 becomes 0 while 1000 stays untouched.
    at[3] = 0x00;
}

// Either change to the LS-50's pages must make thumbnail_pass fail with Unsupported before any
// command is sent and before any progress report.
TEST(SessionPass, ThumbnailPassRefusedBeforeAnythingIsSent) {
    const struct {
        const char* name;
        std::function<void(ScriptedUnit&)> change;
    } cases[] = {
        {"no THUMBNAIL kind", [](ScriptedUnit& u) { u.pages.at(0xD1)->at(4) = 0x09; }},  // IMAGE, SETUP_2
        {"thumbnail resolutions down to 0", no_small_thumbnails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s(Model::LS50, c.change);
        ASSERT_TRUE(s.ok());
        Planes planes;
        bool reported = false;
        auto r = thumbnail_pass(s.session(), planes, [&](std::string_view, uint64_t, uint64_t, uint64_t) {
            reported = true;
            return false;
        });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ScannerError::Kind::Unsupported);
        EXPECT_EQ(r.error().op(), "thumbnail");
        EXPECT_EQ(r.error().reason(), "this unit and adapter do not offer thumbnail scanning");
        EXPECT_TRUE(s.unit().sent.empty());
        EXPECT_FALSE(reported);
    }
}

// Opens a session over a linked emulated unit. If the open fails, the failure is recorded and
// session stays empty, which the tests' ASSERT_TRUE(u.session) then stops on.
struct OpenUnit {
    // `largest_transfer`: what the unit's mechanics page gives in place of
    // its model's.
    explicit OpenUnit(Model model, std::optional<uint16_t> largest_transfer = std::nullopt) : linked(model) {
        if (largest_transfer) linked.unit().set_largest_transfer(*largest_transfer);
        auto opened = Session::open(linked.open());
        if (!opened) {
            ADD_FAILURE() << display_string(opened.error());
            return;
        }
        session.emplace(std::move(opened).value());
        // Forgets the open's commands, so that received() later holds only what the passes sent.
        linked.unit().clear_received();
    }
    emulator::Unit& unit() { return linked.unit(); }
    // Asks for 2000 dpi, one reading, the given interleaving and infrared, over 400 by 400 film
    // addresses. On the LS-50 this comes out as the 200 lines the short-pass test expects. On
    // failure it returns no windows after recording the error.
    std::vector<Window> frame_windows(uint8_t interleave) {
        auto ws = windows_for_frame({2000, 1, interleave, true}, session->caps(), Rect{1000, 0, 1400, 400});
        EXPECT_TRUE(ws.ok()) << display_string(ws.error());
        return ws.ok() ? *ws : std::vector<Window>{};
    }

    LinkedUnit linked;
    std::optional<Session> session;
};

TEST(SessionPass, ShortPassWarnsAndAnswersIncomplete) {
    OpenUnit u(Model::LS50);
    ASSERT_TRUE(u.session);
    emulator::ScanFaults faults;
    // The emulated unit stops handing out data after 40 records. The pass is still answered ok,
    // but as incomplete.
    faults.end_after_records = 40;  // of 200 lines
    u.unit().set_scan_faults(faults);
    log::Capture capture(log::Level::Debug);
    Planes planes;
    auto r = scan_pass(*u.session, u.frame_windows(0x02), 1800s, planes, {});
    ASSERT_TRUE(r.ok()) << display_string(r.error());
    EXPECT_FALSE(r->complete);
    // lines stays at the 200 the pass promised, while blocks counts what actually arrived, which
    // is fewer.
    EXPECT_EQ(r->lines, 200u);
    EXPECT_LT(r->blocks, 200u);
    EXPECT_FALSE(u.unit().scanning());

    const auto pass = capture.with_message("pass");
    ASSERT_EQ(pass.size(), 1u);
    EXPECT_EQ(pass[0].field("complete"), "false");
    EXPECT_EQ(pass[0].field("blocks"), std::to_string(r->blocks));
    const auto warned = capture.with_message("the unit gave less than the pass promised");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].target, "kestro::session::scan");
    // The warning carries exactly one field, the number of blocks received.
    EXPECT_EQ(warned[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"blocks", std::to_string(r->blocks)}}));
}

TEST(SessionPass, FailedScanIsAnsweredWithoutPassFigures) {
    OpenUnit u(Model::LS50);
    ASSERT_TRUE(u.session);
    const auto windows = u.frame_windows(0x02);
    // The media is removed after the windows were built, so windows_for_frame succeeds and only
    // SCAN itself fails.
    u.unit().set_media(emulator::Media::nothing());
    log::Capture capture(log::Level::Debug);
    Planes planes;
    bool reported = false;
    auto r = scan_pass(*u.session, windows, 1800s, planes, [&](std::string_view, uint64_t, uint64_t, uint64_t) {
        reported = true;
        return false;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Media);
    // Exactly one SCAN goes out with no retry. The error returns with no "pass" log entry and no
    // progress report.
    EXPECT_EQ(count_commands(u.unit(), kScan), 1u);
    EXPECT_EQ(capture.count("pass"), 0u);
    EXPECT_FALSE(reported);
}

TEST(SessionPass, UndecodableStreamStopsTheScan) {
    // The LS-4000 delivers its colours pixel by pixel, an ordering the
    // decoder does not take: the scan that was started is stopped.
    OpenUnit u(Model::LS4000);
    ASSERT_TRUE(u.session);
    log::Capture capture(log::Level::Debug);
    Planes planes;
    // Interleaving 0x01 asks for the pixel-by-pixel ordering that the decoder refuses.
    auto r = scan_pass(*u.session, u.frame_windows(0x01), 1800s, planes, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Unsupported);
    EXPECT_EQ(r.error().op(), "decode");
    const auto commands = u.unit().received();
    const auto scan =
        std::find_if(commands.begin(), commands.end(), [](const auto& c) { return c.cdb.at(0) == kScan; });
    ASSERT_NE(scan, commands.end());
    // Counting starts at SCAN, so exactly one stop command follows the scan that had been started.
    EXPECT_EQ(std::count_if(scan, commands.end(), [](const auto& c) { return c.cdb.at(0) == kAbort; }), 1);
    EXPECT_FALSE(u.unit().scanning());
    EXPECT_EQ(capture.count("pass"), 0u);
}

TEST(SessionPass, RecordsNoReadCanHoldStopTheScanAndTheSessionScansOn) {
    // The LS-8000 reads whole lines of one window. Four 14-bit windows 3000
    // steps wide at 4000 dpi make lines of 3000 x 2 = 6000 bytes; a unit that
    // says it transfers no more than 4096 bytes at once cannot hand the pass
    // out, and the scan SCAN started must not stay open.
    OpenUnit u(Model::LS8000, 4096);
    ASSERT_TRUE(u.session);
    // 48 by 3000 film addresses: the 3000 give the lines of 3000 samples that the comment above
    // sizes at 6000 bytes.
    auto wide = windows_for_frame({4000, 1, 0x40, true}, u.session->caps(), Rect{1000, 100, 1048, 3100});
    ASSERT_TRUE(wide.ok()) << display_string(wide.error());
    log::Capture capture(log::Level::Debug);
    Planes planes;
    auto r = scan_pass(*u.session, *wide, 1800s, planes, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Unsupported);
    EXPECT_EQ(r.error().op(), "image read");
    EXPECT_EQ(r.error().reason(),
              "this unit reads in units of 6000 bytes, and no more than 4096 can be transferred at once");
    const auto commands = u.unit().received();
    const auto scan =
        std::find_if(commands.begin(), commands.end(), [](const auto& c) { return c.cdb.at(0) == kScan; });
    ASSERT_NE(scan, commands.end());
    // No image READ follows SCAN, since the refusal follows from the sizes alone. The single stop
    // command then closes the scan.
    EXPECT_EQ(std::count_if(scan, commands.end(), [](const auto& c) { return c.cdb.at(0) == 0x28; }), 0);
    EXPECT_EQ(std::count_if(scan, commands.end(), [](const auto& c) { return c.cdb.at(0) == kAbort; }), 1);
    EXPECT_FALSE(u.unit().scanning());
    EXPECT_EQ(capture.count("stopping the scan"), 1u);
    EXPECT_EQ(capture.count("pass"), 0u);

    // The unit takes the next pass as if nothing had happened.
    auto next = scan_pass(*u.session, u.frame_windows(0x40), 1800s, planes, {});
    ASSERT_TRUE(next.ok()) << display_string(next.error());
    EXPECT_TRUE(next->complete);
    EXPECT_FALSE(u.unit().scanning());
}

TEST(SessionPass, Ls9000ReadsAFullWidthPassAtItsOpticalResolution) {
    // Four 16-bit windows 8600 steps wide, its four CCD rows at once: READs
    // of one window's line (8600 x 2 = 17200 bytes) fit its 65535-byte limit.
    OpenUnit u(Model::LS9000);
    ASSERT_TRUE(u.session);
    auto ws = windows_for_frame({4000, 1, 0x40, true}, u.session->caps(), Rect{1000, 100, 1064, 8700});
    ASSERT_TRUE(ws.ok()) << display_string(ws.error());
    Planes planes;
    auto r = scan_pass(*u.session, *ws, 1800s, planes, {});
    ASSERT_TRUE(r.ok()) << display_string(r.error());
    // One window's line of 8600 pixels at 2 bytes each gives the 17200-byte record.
    EXPECT_EQ(r->layout.first_record, 17200u);
    // The rect's extent from 100 to 8700 gives the 8600 pixels, and its extent from 1000 to 1064
    // gives the 64 lines.
    EXPECT_EQ(r->pixels, 8600u);
    EXPECT_EQ(r->lines, 64u);
    EXPECT_TRUE(r->complete);
    EXPECT_FALSE(u.unit().scanning());
}

}  // namespace
}  // namespace kestro::testing
