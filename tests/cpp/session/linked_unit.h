// An emulated unit of any model behind the link that model has: the LS-40,
// LS-50 and LS-5000 on the emulated USB bus, the others behind an emulated
// still-image port. Both run on a virtual clock the test can read.
#pragma once

#include <memory>

#include "cpp/session/end_to_end.h"

namespace kestro::testing {

inline bool on_usb(emulator::Model model) { return emulator::usb_product_id(model) != 0; }

enum class Link { Usb, PassThrough };

class LinkedUnit {
public:
    explicit LinkedUnit(emulator::Model model, const emulator::Timing& timing = {})
        : LinkedUnit(model, on_usb(model) ? Link::Usb : Link::PassThrough, timing) {}
    // On the link asked for: any model behind a still-image port, the USB
    // models on the USB bus too.
    LinkedUnit(emulator::Model model, Link link, const emulator::Timing& timing = {}) {
        if (link == Link::Usb) {
            usb_ = std::make_unique<UsbUnit>(model, timing);
        } else {
            port_ = std::make_unique<PortUnit>(model, timing);
        }
    }

    emulator::Unit& unit() const { return usb_ ? *usb_->unit : *port_->unit; }
    emulator::VirtualClock& clock() const { return usb_ ? usb_->bus.virtual_clock() : port_->clock; }
    TransportPtr open() const { return usb_ ? usb_->open() : port_->open(); }
    // Where the unit is: the key under which a session leaves a note of a
    // pass it left running, for the next open there.
    DeviceAddress address() const {
        return usb_ ? DeviceAddress::usb("1", {2}) : DeviceAddress::path(port_->port.path());
    }
    const char* link() const { return usb_ ? "USB" : "pass-through"; }

private:
    std::unique_ptr<UsbUnit> usb_;
    std::unique_ptr<PortUnit> port_;
};

}  // namespace kestro::testing
