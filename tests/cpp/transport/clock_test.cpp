// Both transports answer the clock of the device behind them, which is what
// the device's own waits run on: the session measures its waits and deadlines
// on it, so with an emulated device they take no real time.
#include <gtest/gtest.h>

#include <memory>

#include "emulator/still_image/ports.h"
#include "emulator/unit.h"
#include "emulator/usb/usb_access.h"
#include "transport/usb/usb_transport.h"
#include "transport/windows/pass_through.h"

namespace kestro {
namespace {

TEST(TransportClock, IsTheClockOfTheDeviceBehindIt) {
    emulator::EmulatedUsbBus bus;
    bus.attach(std::make_shared<emulator::Unit>(emulator::Model::LS50), "3", {1, 4}, 0x4001);
    const auto entries = bus.list_devices();
    ASSERT_EQ(entries.size(), 1u);
    auto usb = UsbTransport::open(bus, entries[0]);
    ASSERT_TRUE(usb) << debug_string(usb.error());
    EXPECT_EQ(&(*usb)->clock(), static_cast<Clock*>(&bus.clock()));

    emulator::still_image::ScopedPort port(std::make_shared<emulator::Unit>(emulator::Model::LS4000));
    auto pass_through = open_pass_through(port.path());
    ASSERT_TRUE(pass_through) << display_string(pass_through.error());
    EXPECT_EQ(&(*pass_through)->clock(), static_cast<Clock*>(&port.port().clock()));
}

}  // namespace
}  // namespace kestro
