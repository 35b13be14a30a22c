// Sessions over the real transports: an LS-50 on the emulated USB bus and an
// LS-8000 behind an emulated still-image port, each a whole emulated unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "cpp/session/end_to_end.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

// Lists the first cdb byte of every command the unit received, in order. at(0) throws on an empty
// cdb.
std::vector<uint8_t> opcodes(const emulator::Unit& unit) {
    std::vector<uint8_t> out;
    for (const auto& c : unit.received()) out.push_back(c.cdb.at(0));
    return out;
}

// Returns ops.size() when the opcode is absent, so a missing later opcode still passes an
// EXPECT_LT against a present earlier one.
std::ptrdiff_t first_of(const std::vector<uint8_t>& ops, uint8_t op) {
    return std::find(ops.begin(), ops.end(), op) - ops.begin();
}

TEST(SessionEndToEnd, UsbStripScanner) {
    // Typical timing makes the mechanism take time on the bus clock, so the session's waits have
    // to move that clock on.
    UsbUnit usb(Model::LS50, emulator::Timing::typical());
    emulator::Unit& unit = *usb.unit;
    {
        auto opened = Session::open(usb.open());
        ASSERT_TRUE(opened.ok()) << display_string(opened.error());
        Session& s = *opened;
        // Opening has set the unit's divisor to 4000 and reserved it for the link host.
        EXPECT_EQ(unit.divisor(), 4000);
        EXPECT_EQ(unit.reserved_by(), emulator::kLinkHost);
        EXPECT_TRUE(s.reservation());

        auto loaded = s.media_loaded();
        ASSERT_TRUE(loaded.ok()) << display_string(loaded.error());
        EXPECT_TRUE(*loaded);

        // Autofocus at the centre of a frame: the lens goes to the focus peak.
        unit.set_focus_peak(640);
        const Rect frame{1000, 10, 6000, 70};
        auto focused = s.autofocus_at(frame, FocusRequest{FocusRequest::Point{}});
        ASSERT_TRUE(focused.ok()) << display_string(focused.error());
        EXPECT_EQ(*focused, FocusOutcome::Focused);
        // A point autofocus leaves the lens at the peak set just above.
        EXPECT_EQ(unit.lens(), 640u);
        auto at = s.focus_position();
        ASSERT_TRUE(at.ok()) << display_string(at.error());
        EXPECT_EQ(*at, 640);

        ASSERT_TRUE(s.move_focus(300).ok());
        EXPECT_EQ(unit.lens(), 300u);
        EXPECT_EQ(*s.focus_position(), 300);

        // Autofocus that does not reach focus is an answer, refined by the
        // unit's diagnostic.
        unit.set_autofocus_fails(true);
        auto missed = s.autofocus_at(frame, FocusRequest{FocusRequest::Point{}});
        ASSERT_TRUE(missed.ok()) << display_string(missed.error());
        EXPECT_EQ(*missed, FocusOutcome::NotReached);
        unit.set_autofocus_fails(false);

        auto ejected = s.eject();
        ASSERT_TRUE(ejected.ok()) << display_string(ejected.error());
        EXPECT_TRUE(*ejected);
        EXPECT_FALSE(*s.media_loaded());
        // Ejecting again with nothing loaded still answers true.
        EXPECT_TRUE(*s.eject());

        {
            log::Capture capture(log::Level::Debug);
            // With nothing inserted, load answers false rather than failing, and logs at debug
            // level.
            auto empty = s.load();
            ASSERT_TRUE(empty.ok()) << display_string(empty.error());
            EXPECT_FALSE(*empty);
            EXPECT_EQ(capture.count("the adapter has nothing left to take in"), 1u);
        }
        // Marking the film as inserted gives the next load something to take in.
        emulator::Media inserted = unit.media();
        inserted.film = emulator::Film::Inserted;
        unit.set_media(inserted);
        auto taken = s.load();
        ASSERT_TRUE(taken.ok()) << display_string(taken.error());
        EXPECT_TRUE(*taken);
        EXPECT_TRUE(*s.media_loaded());

        // The clock the waits ran on is the bus's: the mechanism's seconds were
        // polled every 100 ms, not waited.
        EXPECT_FALSE(usb.bus.virtual_clock().sleeps().empty());
    }  // drops the session
    // Read after the session is gone. The order must be INQUIRY (0x12) first, RESERVE UNIT before
    // MODE SELECT, and exactly one RELEASE UNIT at the end, after which the unit is free.
    const auto ops = opcodes(unit);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front(), 0x12);
    EXPECT_LT(first_of(ops, 0x16), first_of(ops, 0x15));  // RESERVE UNIT before MODE SELECT
    EXPECT_EQ(ops.back(), 0x17);                           // RELEASE UNIT last
    EXPECT_EQ(std::count(ops.begin(), ops.end(), uint8_t{0x17}), 1);
    EXPECT_FALSE(unit.reserved_by().has_value());
}

TEST(SessionEndToEnd, PassThroughMediumFormatScanner) {
    PortUnit port(Model::LS8000);
    emulator::Unit& unit = *port.unit;
    {
        auto opened = Session::open(port.open());
        ASSERT_TRUE(opened.ok()) << display_string(opened.error());
        Session& s = *opened;
        EXPECT_EQ(unit.divisor(), 4000);
        EXPECT_EQ(unit.reserved_by(), emulator::kLinkHost);

        auto loaded = s.media_loaded();
        ASSERT_TRUE(loaded.ok()) << display_string(loaded.error());
        EXPECT_TRUE(*loaded);
        // With a holder in, the unit publishes three frames.
        ASSERT_TRUE(s.caps().published_frames.has_value());
        EXPECT_EQ(s.caps().published_frames->size(), 3u);

        // The LS-8000 takes its holder in whole: it has no Load.
        auto load = s.load();
        ASSERT_TRUE(load.ok());
        EXPECT_FALSE(*load);

        // Colour autofocus on the green channel.
        unit.set_focus_peak(1500);
        auto focused =
            s.autofocus_at(Rect{1000, 0, 9000, 200}, FocusRequest{FocusRequest::Point{0.5f, 0.5f, uint8_t{2}}});
        ASSERT_TRUE(focused.ok()) << display_string(focused.error());
        EXPECT_EQ(*focused, FocusOutcome::Focused);
        EXPECT_EQ(*s.focus_position(), 1500);
        ASSERT_TRUE(s.move_focus(2000).ok());
        EXPECT_EQ(unit.lens(), 2000u);
        // 2000 is accepted and 2001 refused, which marks the top of the focus range this unit
        // takes.
        EXPECT_FALSE(s.move_focus(2001).ok());

        auto ejected = s.eject();
        ASSERT_TRUE(ejected.ok()) << display_string(ejected.error());
        EXPECT_TRUE(*ejected);
        auto after = s.media_loaded();
        ASSERT_TRUE(after.ok()) << display_string(after.error());
        EXPECT_FALSE(*after);
        // Ejecting the holder empties the published frames.
        EXPECT_TRUE(s.caps().published_frames->empty());
    }  // drops the session
    const auto ops = opcodes(unit);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front(), 0x12);
    EXPECT_LT(first_of(ops, 0x16), first_of(ops, 0x15));
    EXPECT_EQ(ops.back(), 0x17);
    EXPECT_FALSE(unit.reserved_by().has_value());
}

TEST(SessionEndToEnd, OpeningClearsAScanLeftByAnEarlierProcess) {
    UsbUnit usb(Model::LS50, emulator::Timing::typical());
    // The unit starts with a scan still running, as if left by another process.
    usb.unit->leave_scan_running();
    auto opened = Session::open(usb.open());
    ASSERT_TRUE(opened.ok()) << display_string(opened.error());
    EXPECT_FALSE(usb.unit->scanning());
    const auto ops = opcodes(*usb.unit);
    // Opening stops the stale scan with ABORT (0xC0) before it reserves the unit.
    EXPECT_LT(first_of(ops, 0xC0), first_of(ops, 0x16));  // ABORT before RESERVE UNIT
}

TEST(SessionEndToEnd, AUnitWithoutReservationIsNeverReleased) {
    UsbUnit usb(Model::LS50);
    usb.unit->set_offers_reservation(false);
    {
        auto opened = Session::open(usb.open());
        ASSERT_TRUE(opened.ok()) << display_string(opened.error());
        // The session knows it holds no reservation, so dropping it sends no RELEASE UNIT.
        EXPECT_FALSE(opened->reservation());
    }
    const auto ops = opcodes(*usb.unit);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), uint8_t{0x17}), 0);
}

TEST(SessionEndToEnd, AUnitAttentionReprobesAMediaChange) {
    UsbUnit usb(Model::LS50);
    auto opened = Session::open(usb.open());
    ASSERT_TRUE(opened.ok()) << display_string(opened.error());
    emulator::Media holder = usb.unit->media();
    holder.adapter = 0x32;
    // A media change raises a unit attention. Waiting for readiness re-probes the unit, picking up
    // the new adapter code while the divisor stays 4000.
    usb.unit->change_media(holder);
    ASSERT_TRUE(opened->wait_ready(30s).ok());
    EXPECT_EQ(opened->caps().mechanics.adapter_code, 0x32);
    EXPECT_EQ(opened->divisor(), 4000);
}

}  // namespace
}  // namespace kestro::testing
