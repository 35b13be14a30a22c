// Whole emulated units behind the real transports: a unit on the emulated USB
// bus (opened with UsbTransport) or behind an emulated still-image port
// (opened with PassThroughTransport).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "emulator/still_image/ports.h"
#include "emulator/unit.h"
#include "emulator/usb/usb_access.h"
#include "session/session.h"
#include "transport/usb/usb_transport.h"
#include "transport/windows/pass_through.h"

namespace kestro::testing {

// How many of the commands the unit recorded have this operation code.
inline std::size_t count_commands(const emulator::Unit& unit, uint8_t opcode) {
    const auto blocks = unit.commands();
    return static_cast<std::size_t>(std::count_if(
        blocks.begin(), blocks.end(), [opcode](const auto& cdb) { return !cdb.empty() && cdb[0] == opcode; }));
}

// A unit on its own emulated USB bus; the unit runs on the bus's clock, so
// its mechanical work ends as the session's waits move that clock on.
struct UsbUnit {
    explicit UsbUnit(emulator::Model model, const emulator::Timing& timing = {})
        : unit(std::make_shared<emulator::Unit>(model, bus.clock())) {
        unit->set_timing(timing);
        bus.attach(unit, "1", {2}, emulator::usb_product_id(model));
    }

    TransportPtr open() {
        auto t = UsbTransport::open(bus, bus.list_devices().at(0));
        if (!t) {
            ADD_FAILURE() << display_string(t.error());
            return nullptr;
        }
        return std::move(t).value();
    }

    emulator::EmulatedUsbBus bus;
    std::shared_ptr<emulator::Unit> unit;
};

// A unit behind a still-image port; the port runs on the unit's clock, a
// virtual one here.
struct PortUnit {
    explicit PortUnit(emulator::Model model, const emulator::Timing& timing = {})
        : unit(std::make_shared<emulator::Unit>(model, clock)), port(unit) {
        unit->set_timing(timing);
    }

    TransportPtr open() {
        auto t = open_pass_through(port.path());
        if (!t) {
            ADD_FAILURE() << display_string(t.error());
            return nullptr;
        }
        return std::move(t).value();
    }

    emulator::VirtualClock clock;
    std::shared_ptr<emulator::Unit> unit;
    emulator::still_image::ScopedPort port;
};

}  // namespace kestro::testing
