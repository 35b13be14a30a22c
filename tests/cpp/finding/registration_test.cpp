// Registering a frame in the measured table of a unit that counts
// perforations (an emulated LS-50 on its USB link).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "cpp/session/end_to_end.h"
#include "finding/registration.h"

namespace kestro {
namespace {

using testing::UsbUnit;

constexpr uint8_t kSend = 0x2A;

// Readings of a thumbnail pass of 400 lines whose count moves by 25 quarter
// perforations between line 10 and line 310: q = 400 up to line 9, then
// 401 + 25 × (i − 10) / 300 up to line 309, then 426.
std::vector<emulator::PerforationReading> moving_count() {
    std::vector<emulator::PerforationReading> r;
    for (uint32_t i = 0; i < 400; ++i) {
        const uint32_t q = i < 10 ? 400 : i < 310 ? 401 + 25 * (i - 10) / 300 : 426;
        r.push_back({static_cast<uint16_t>(q / 4), false, static_cast<uint8_t>(q % 4), static_cast<uint8_t>(i % 7)});
    }
    return r;
}

const std::vector<emulator::MeasuredFrame> kMeasured = {{100, 0, 0, 0}, {6100, 8, 1, 2}, {12100, 16, 2, 4}};

struct Fixture {
    Fixture() {
        usb.unit->set_measured_frames(kMeasured);
        usb.unit->set_perforation(moving_count());
        auto opened = Session::open(usb.open());
        if (!opened) {
            ADD_FAILURE() << display_string(opened.error());
            return;
        }
        session.emplace(std::move(opened).value());
        usb.unit->clear_received();
    }
    UsbUnit usb{emulator::Model::LS50};
    std::optional<Session> session;
};

TEST(FrameRegistration, AmendsTheMeasuredTable) {
    Fixture f;
    ASSERT_TRUE(f.session);
    // The readings give a column scale of 4674/300 addresses per line (dq 25:
    // 25 × 4000 × 47498 / 1016000 = 4674, within a quarter of 300 × 16), so
    // top 1000 is line (300 × 1000 + 2337) / 4674 = 64, where q = 401 + 4 =
    // 405: perforation 101, quarter 1, pulse 64 mod 7 = 1. It takes the
    // place of the entry at 100, the last one at or above it.
    auto r = register_frame(*f.session, Rect{1000, 0, 6900, 3946});
    ASSERT_TRUE(r.ok()) << display_string(r.error());
    EXPECT_TRUE(*r);
    EXPECT_EQ(f.usb.unit->measured_frames(),
              (std::vector<emulator::MeasuredFrame>{{1000, 101, 1, 1}, {6100, 8, 1, 2}, {12100, 16, 2, 4}}));
    // The session keeps the measured table for the sequences to send back.
    ASSERT_NE(f.session->frame_table().boundary2(), nullptr);
    EXPECT_EQ(f.session->frame_table().boundary2()->size(), 3u);
    EXPECT_EQ(f.session->frame_table().boundary2()->front().top, 100u);

    // Top 7000 needs line (300 × 7000 + 2337) / 4674 = 449, past the 400 readings.
    auto past = register_frame(*f.session, Rect{7000, 0, 12900, 3946});
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(
        display_string(past.error()),
        display_string(ScannerError::unsupported(
            "frame registration",
            "a frame at 7000 needs the perforation reading of thumbnail line 449, and the last pass measured 400")));

    // A second registration starts again from the measured table, which does
    // not hold 1000 (the amended copy on the unit does): the same frame is
    // registered again, and 5000 (line (300 × 5000 + 2337) / 4674 = 321: q
    // 426, perforation 106, quarter 2, pulse 321 mod 7 = 6) takes the place of
    // the entry at 100 again.
    f.usb.unit->clear_received();
    auto again = register_frame(*f.session, Rect{1000, 0, 6900, 3946});
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*again);
    EXPECT_EQ(testing::count_commands(*f.usb.unit, kSend), 1u);
    auto second = register_frame(*f.session, Rect{5000, 0, 10900, 3946});
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(*second);
    EXPECT_EQ(f.usb.unit->measured_frames(),
              (std::vector<emulator::MeasuredFrame>{{5000, 106, 2, 6}, {6100, 8, 1, 2}, {12100, 16, 2, 4}}));
}

TEST(FrameRegistration, NothingToDo) {
    Fixture f;
    ASSERT_TRUE(f.session);
    // A top the measured table holds.
    auto r = register_frame(*f.session, Rect{6100, 0, 12000, 3946});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_EQ(testing::count_commands(*f.usb.unit, kSend), 0u);
    EXPECT_EQ(f.usb.unit->measured_frames(), kMeasured);

    // A unit that does not count perforations: nothing is read or sent.
    UsbUnit ls40(emulator::Model::LS40);
    auto opened = Session::open(ls40.open());
    ASSERT_TRUE(opened.ok());
    ls40.unit->clear_received();
    auto none = register_frame(*opened, Rect{1000, 0, 5000, 2840});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    EXPECT_TRUE(ls40.unit->commands().empty());
}

TEST(FrameRegistration, ScaleFallsBackToTheNominalThumbnailResolution) {
    Fixture f;
    ASSERT_TRUE(f.session);
    // A count that never moves measures nothing: 4000 / 250 = 16 addresses
    // per line, so top 1000 is line (1000 + 8) / 16 = 63.
    std::vector<emulator::PerforationReading> still(100, {50, false, 3, 0});
    still[63] = {50, false, 3, 9};
    f.usb.unit->set_perforation(still);
    auto r = register_frame(*f.session, Rect{1000, 0, 6900, 3946});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    EXPECT_EQ(f.usb.unit->measured_frames().front(), (emulator::MeasuredFrame{1000, 50, 3, 9}));

    // No readings at all: every new top is past them.
    f.usb.unit->set_perforation({});
    auto empty = register_frame(*f.session, Rect{1000, 0, 6900, 3946});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(display_string(empty.error()),
              display_string(ScannerError::unsupported(
                  "frame registration",
                  "a frame at 1000 needs the perforation reading of thumbnail line 63, and the last pass measured 0")));
}

TEST(FrameRegistration, EmptyMeasuredTable) {
    UsbUnit usb(emulator::Model::LS50);
    usb.unit->set_measured_frames({});
    usb.unit->set_perforation(moving_count());
    auto opened = Session::open(usb.open());
    ASSERT_TRUE(opened.ok());
    auto r = register_frame(*opened, Rect{1000, 0, 6900, 3946});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(usb.unit->measured_frames().empty());
}

}  // namespace
}  // namespace kestro
