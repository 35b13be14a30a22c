// Two sessions on two threads, each on its own emulated unit: nothing of a
// session is shared with another (run under AddressSanitizer and
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cpp/session/end_to_end.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

// Opens a session and runs the unit operations a caller would; answers what
// went wrong, or nothing.
std::string exercise(TransportPtr transport, emulator::Unit& unit) {
    auto opened = Session::open(std::move(transport));
    if (!opened) return "open: " + display_string(opened.error());
    Session& s = *opened;
    for (int round = 0; round < 5; ++round) {
        auto loaded = s.media_loaded();
        if (!loaded || !*loaded) return "media_loaded";
        const uint32_t peak = 400 + 20 * static_cast<uint32_t>(round);
        unit.set_focus_peak(peak);
        auto focused = s.autofocus_at(Rect{1000, 0, 6000, 80}, FocusRequest{FocusRequest::Point{}});
        if (!focused || *focused != FocusOutcome::Focused) return "autofocus_at";
        auto at = s.focus_position();
        if (!at || *at != peak) return "focus_position";
        if (!s.move_focus(static_cast<uint16_t>(peak / 2))) return "move_focus";
        if (!s.stage()) return "stage";
    }
    auto ejected = s.eject();
    if (!ejected || !*ejected) return "eject";
    return {};
}

TEST(SessionThreads, TwoSessionsOnTwoUnits) {
    UsbUnit usb(Model::LS50, emulator::Timing::typical());
    PortUnit port(Model::LS8000);
    std::string usb_result = "not run", port_result = "not run";
    {
        std::jthread a([&] { usb_result = exercise(usb.open(), *usb.unit); });
        std::jthread b([&] { port_result = exercise(port.open(), *port.unit); });
    }
    EXPECT_EQ(usb_result, "");
    EXPECT_EQ(port_result, "");
    for (const emulator::Unit* unit : {usb.unit.get(), port.unit.get()}) {
        const auto received = unit->received();
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back().cdb.at(0), 0x17);  // RELEASE UNIT
        EXPECT_FALSE(unit->reserved_by().has_value());
    }
}

}  // namespace
}  // namespace kestro::testing
