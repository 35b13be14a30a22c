// The one-frame sequences against emulated units: registration and the
// measured table put back on every path, given or metered exposures, the
// focus step, and cleaning after the table went back.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cpp/session/end_to_end.h"
#include "sequences/frame.h"

namespace kestro {
namespace {

using testing::UsbUnit;

constexpr uint8_t kScan = 0x1B;
constexpr uint8_t kSend = 0x2A;

// The measured table of an LS-50 and readings whose count never moves, so a
// thumbnail line spans 4000 / 250 = 16 addresses: a frame at 1000 registers
// with the reading of line 63.
const std::vector<emulator::MeasuredFrame> kMeasured = {{100, 0, 0, 0}, {6100, 8, 1, 2}, {12100, 16, 2, 4}};
const Rect kFrame{1000, 200, 1800, 1000};  // not in the table: registered

struct Ls50 {
    // `scan_kinds`: what the unit's page 0xD1 offers in place of its model's.
    explicit Ls50(emulator::Model model = emulator::Model::LS50, std::optional<uint8_t> scan_kinds = std::nullopt)
        : usb(model) {
        if (scan_kinds) usb.unit->set_scan_kinds(*scan_kinds);
        usb.unit->set_measured_frames(kMeasured);
        usb.unit->set_perforation(std::vector<emulator::PerforationReading>(200, {40, false, 1, 0}));
        auto opened = Session::open(usb.open());
        if (!opened) {
            ADD_FAILURE() << display_string(opened.error());
            return;
        }
        session.emplace(std::move(opened).value());
        usb.unit->clear_received();
    }
    UsbUnit usb;
    std::optional<Session> session;
};

ScanRecipe recipe(bool infrared = false) { return ScanRecipe{1000, 1, 0x02, infrared}; }

TEST(FrameSequences, GivenExposuresAndHoldScanWithoutMeteringOrFocus) {
    Ls50 f;
    ASSERT_TRUE(f.session);
    const uint32_t lens = f.usb.unit->lens();
    FrameScanOptions options;
    options.exposures = Exposures{};  // present but empty: no metering
    options.focus = FocusRequest{FocusRequest::Hold{}};
    Planes planes;
    auto scan = scan_one_frame(*f.session, recipe(), kFrame, options, planes, {});
    ASSERT_TRUE(scan.ok()) << display_string(scan.error());
    EXPECT_TRUE(scan->exposures.empty());
    EXPECT_EQ(scan->focus, (FocusResult{FocusOutcome::Skipped, static_cast<uint16_t>(lens)}));
    EXPECT_EQ(f.usb.unit->lens(), lens);
    EXPECT_FALSE(scan->cleaned);
    EXPECT_EQ(testing::count_commands(*f.usb.unit, kScan), 1u);
    for (const auto& w : f.usb.unit->windows()) EXPECT_EQ(w.exposure, 0u) << int{w.id};
    EXPECT_TRUE(scan->pass.complete);
    // Registration sent an amended table; the measured one went back after the pass.
    EXPECT_EQ(testing::count_commands(*f.usb.unit, kSend), 2u);
    EXPECT_EQ(f.usb.unit->measured_frames(), kMeasured);
    // 14-bit samples brought to 16 bits: some sample uses the top bits.
    ASSERT_EQ(planes.color.size(), 3u);
    EXPECT_GT(*std::max_element(planes.color[1].begin(), planes.color[1].end()), 16383);
}

TEST(FrameSequences, GivenExposuresGoToTheirChannelsWindows) {
    Ls50 f;
    ASSERT_TRUE(f.session);
    FrameScanOptions options;
    options.exposures =
        Exposures{{Channel::from_code(1), 11000}, {Channel::from_code(3), 13000}, {Channel::from_code(0), 99}};
    options.focus = FocusRequest{FocusRequest::Hold{}};
    Planes planes;
    auto scan = scan_one_frame(*f.session, recipe(), kFrame, options, planes, {});
    ASSERT_TRUE(scan.ok()) << display_string(scan.error());
    EXPECT_EQ(scan->exposures, *options.exposures);
    for (const auto& w : f.usb.unit->windows()) {
        const uint32_t want = w.id == 1 ? 11000 : w.id == 3 ? 13000 : 0;  // green: none given
        EXPECT_EQ(w.exposure, want) << int{w.id};
    }
}

TEST(FrameSequences, MeteredScanReportsMeterPassesThenTheScan) {
    Ls50 f;
    ASSERT_TRUE(f.session);
    FrameScanOptions options;
    options.focus = FocusRequest{FocusRequest::Hold{}};
    std::vector<std::pair<std::string, uint64_t>> stages;
    ProgressCallback progress = [&](std::string_view stage, uint64_t pass, uint64_t, uint64_t) {
        if (stages.empty() || stages.back() != std::pair{std::string(stage), pass}) stages.emplace_back(stage, pass);
        return false;
    };
    Planes planes;
    auto scan = scan_one_frame(*f.session, recipe(), kFrame, options, planes, progress);
    ASSERT_TRUE(scan.ok()) << display_string(scan.error());
    ASSERT_GE(stages.size(), 2u);
    for (std::size_t i = 0; i + 1 < stages.size(); ++i) EXPECT_EQ(stages[i], (std::pair{std::string("meter"), i + 1}));
    EXPECT_EQ(stages.back(), (std::pair{std::string("scan"), uint64_t{0}}));
    // One entry per colour window, and the frame was exposed with them.
    ASSERT_EQ(scan->exposures.size(), 3u);
    for (const auto& w : f.usb.unit->windows()) EXPECT_EQ(w.exposure, scan->exposures.at(Channel::from_code(w.id)));
    EXPECT_EQ(f.usb.unit->measured_frames(), kMeasured);
}

TEST(FrameSequences, TheMeasuredTableGoesBackBeforeAnError) {
    struct Case {
        const char* name;
        std::vector<uint8_t> match;  // the command that fails
        bool meter_only;
    };
    const std::vector<Case> cases = {
        {"image READ of the pass", {0x28, 0x00, 0x00}, false},
        {"SCAN of the pass", {kScan}, false},
        {"SCAN of a metering pass", {kScan}, true},
    };
    for (const Case& c : cases) {
        Ls50 f;
        ASSERT_TRUE(f.session);
        f.usb.unit->add_fault(
            emulator::Fault{c.match, 1, emulator::kEveryTime, emulator::CheckAnswer{emulator::senses::kHardwareFault}});
        bool failed = false;
        if (c.meter_only) {
            failed = !meter_one_frame(*f.session, recipe(), kFrame, false, {}).ok();
        } else {
            FrameScanOptions options;
            options.exposures = Exposures{};
            options.focus = FocusRequest{FocusRequest::Hold{}};
            Planes planes;
            failed = !scan_one_frame(*f.session, recipe(), kFrame, options, planes, {}).ok();
        }
        f.usb.unit->clear_faults();
        EXPECT_TRUE(failed) << c.name;
        EXPECT_EQ(f.usb.unit->measured_frames(), kMeasured) << c.name;
    }
}

TEST(FrameSequences, CleaningWithoutInfraredFailsAfterTheTableWentBack) {
    Ls50 f;
    ASSERT_TRUE(f.session);
    FrameScanOptions options;
    options.exposures = Exposures{};
    options.focus = FocusRequest{FocusRequest::Hold{}};
    options.clean = true;
    Planes planes;
    auto scan = scan_one_frame(*f.session, recipe(false), kFrame, options, planes, {});
    ASSERT_FALSE(scan.ok());
    EXPECT_EQ(scan.error().kind(), ScannerError::Kind::Unsupported);
    EXPECT_EQ(testing::count_commands(*f.usb.unit, kScan), 1u);
    EXPECT_EQ(f.usb.unit->measured_frames(), kMeasured);
}

TEST(FrameSequences, NoRegistrationNothingSentBack) {
    // The LS-40 neither publishes a table nor counts perforations.
    Ls50 f(emulator::Model::LS40);
    ASSERT_TRUE(f.session);
    auto focus = focus_one_frame(*f.session, kFrame, FocusRequest{FocusRequest::Hold{}});
    ASSERT_TRUE(focus.ok());
    EXPECT_EQ(focus->outcome, FocusOutcome::Skipped);
    EXPECT_TRUE(focus->position);
    auto exposures = meter_one_frame(*f.session, recipe(), kFrame, false, {});
    ASSERT_TRUE(exposures.ok()) << display_string(exposures.error());
    EXPECT_EQ(testing::count_commands(*f.usb.unit, kSend), 0u);
}

TEST(FrameSequences, FocusOnAFrameReadsTheLensBack) {
    Ls50 f;
    ASSERT_TRUE(f.session);
    f.usb.unit->set_focus_peak(640);
    auto focus = focus_one_frame(*f.session, kFrame, FocusRequest{FocusRequest::LensPosition{420}});
    ASSERT_TRUE(focus.ok()) << display_string(focus.error());
    EXPECT_EQ(*focus, (FocusResult{FocusOutcome::Focused, uint16_t{420}}));
    auto af = focus_one_frame(*f.session, kFrame, FocusRequest{FocusRequest::Point{}});
    ASSERT_TRUE(af.ok()) << display_string(af.error());
    EXPECT_EQ(*af, (FocusResult{FocusOutcome::Focused, uint16_t{640}}));
    EXPECT_EQ(f.usb.unit->measured_frames(), kMeasured);
}

TEST(FrameSequences, AFrameThatLaysOutNoImageIsRefusedBeforeAnythingIsSent) {
    // At 1000 dpi the LS-50 (4000 addresses an inch) takes 4 addresses a
    // pixel and a line; its windows start within 0 to 80 across the strip.
    // It meters with the host's passes at 285 dpi, 14 addresses a pixel; one
    // that offers its own AE_WB pass meters with it, with the white balance
    // locked, at its lowest resolution, 100 dpi, 40 addresses a pixel.
    struct Case {
        const char* name;
        Rect rect;
        bool meter;       // exposures to be metered first
        bool unit_ae;     // on a unit with its own AE_WB pass, the white balance locked
        bool only_meter;  // meter_one_frame
        const char* reason;
    };
    const char* host_metering =
        "the frame lays out no pixels and no lines at 285 dpi, the resolution metering reads it at";
    const char* unit_metering =
        "the frame lays out no pixels and no lines at 100 dpi, the resolution metering reads it at";
    // clang-format off
    const std::vector<Case> cases = {
        {"three addresses each way", {1000, 40, 1003, 43}, false, false, false,
         "the frame lays out no pixels and no lines at 1000 dpi"},
        {"three addresses across", {1000, 40, 1800, 43}, false, false, false,
         "the frame lays out no pixels at 1000 dpi"},
        {"three addresses along", {1000, 40, 1003, 800}, false, false, false,
         "the frame lays out no lines at 1000 dpi"},
        {"the host's metering before the scan", {1000, 40, 1010, 50}, true, false, false, host_metering},
        {"the host's metering alone", {1000, 40, 1010, 50}, true, false, true, host_metering},
        {"the unit's metering before the scan", {1000, 40, 1020, 60}, true, true, false, unit_metering},
        {"the unit's metering alone", {1000, 40, 1020, 60}, true, true, true, unit_metering},
    };
    // clang-format on
    Ls50 host;
    Ls50 unit(emulator::Model::LS50, 0x0B | 0x40);
    ASSERT_TRUE(host.session && unit.session);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ls50& f = c.unit_ae ? unit : host;
        FrameScanOptions options;
        if (!c.meter) options.exposures = Exposures{};
        options.lock_white_balance = c.unit_ae;
        options.focus = FocusRequest{FocusRequest::Hold{}};
        Planes planes;
        std::optional<ScannerError> refused;
        if (c.only_meter) {
            auto metered = meter_one_frame(*f.session, recipe(), c.rect, c.unit_ae, {});
            if (!metered) refused = metered.error();
        } else {
            auto scan = scan_one_frame(*f.session, recipe(), c.rect, options, planes, {});
            if (!scan) refused = scan.error();
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->kind(), ScannerError::Kind::Unsupported);
        EXPECT_EQ(refused->op(), "frame size");
        EXPECT_EQ(refused->reason(), c.reason);
        EXPECT_TRUE(f.usb.unit->received().empty());
    }
    // The session scans on: 20 addresses each way are 5 pixels and 5 lines.
    FrameScanOptions given;
    given.exposures = Exposures{};
    given.focus = FocusRequest{FocusRequest::Hold{}};
    Planes planes;
    auto scan = scan_one_frame(*host.session, recipe(), Rect{1000, 40, 1020, 60}, given, planes, {});
    ASSERT_TRUE(scan.ok()) << display_string(scan.error());
    EXPECT_EQ(scan->pass.layout.pixels, 5u);
    EXPECT_EQ(scan->pass.layout.lines, 5u);
    EXPECT_TRUE(scan->pass.complete);
}

}  // namespace
}  // namespace kestro
