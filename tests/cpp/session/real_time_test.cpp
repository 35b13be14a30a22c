// Emulated links on the steady clock, as the Python tests run them: the unit,
// the link and the session share that clock, so a slow mechanism is waited
// for in real time and the not-ready polls are real sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "emulator/still_image/ports.h"
#include "emulator/usb/usb_access.h"
#include "session/session.h"
#include "transport/usb/usb_transport.h"
#include "transport/windows/pass_through.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using emulator::Model;

// Moves the lens of a unit whose lens takes 200 ms to move, and answers how
// long that took in real time.
Duration real_move(Session& s, emulator::Unit& unit) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.move_focus(500).ok());
    EXPECT_EQ(unit.lens(), 500u);
    return std::chrono::steady_clock::now() - start;
}

emulator::Timing slow_lens() {
    emulator::Timing t;
    t.focus_move = 200ms;
    return t;
}

TEST(SessionInRealTime, UsbBusOnTheSteadyClock) {
    emulator::EmulatedUsbBus bus(steady_clock());
    EXPECT_EQ(&bus.clock(), &steady_clock());
    EXPECT_THROW(bus.virtual_clock(), std::logic_error);
    auto unit = std::make_shared<emulator::Unit>(Model::LS50);  // reads the steady clock
    unit->set_timing(slow_lens());
    bus.attach(unit, "1", {2}, emulator::usb_product_id(Model::LS50));
    auto transport = UsbTransport::open(bus, bus.list_devices().at(0));
    ASSERT_TRUE(transport) << display_string(transport.error());
    auto opened = Session::open(std::move(transport).value());
    ASSERT_TRUE(opened.ok()) << display_string(opened.error());
    EXPECT_EQ(&opened->clock(), &steady_clock());
    EXPECT_GE(real_move(*opened, *unit), 200ms);
}

TEST(SessionInRealTime, StillImagePortOnItsUnitsClock) {
    auto unit = std::make_shared<emulator::Unit>(Model::LS4000);
    unit->set_timing(slow_lens());
    emulator::still_image::ScopedPort port(unit);
    EXPECT_EQ(&port.port().clock(), &steady_clock());
    auto transport = open_pass_through(port.path());
    ASSERT_TRUE(transport) << display_string(transport.error());
    auto opened = Session::open(std::move(transport).value());
    ASSERT_TRUE(opened.ok()) << display_string(opened.error());
    EXPECT_EQ(&opened->clock(), &steady_clock());
    EXPECT_GE(real_move(*opened, *unit), 200ms);
}

}  // namespace
}  // namespace kestro::testing
