#include "device/discovery.h"

#include <algorithm>

#include <fmt/format.h>

#include "device/held_locations.h"
#include "log/log.h"
#include "transport/usb/usb_transport.h"
#include "transport/windows/pass_through.h"
#include "util/text.h"

namespace kestro {

namespace {

constexpr const char* kTarget = "kestro::device";

bool is_scanner_usb_id(const usb::UsbDeviceEntry& e) {
    return model_from_usb_ids(e.vendor_id, e.product_id) != ScannerModel::Unknown;
}

// A session's transport: the link to the unit, and the hold of its location,
// which is let go only after the link is closed.
class HeldTransport final : public Transport {
public:
    HeldTransport(LocationHold hold, TransportPtr link) noexcept : hold_(std::move(hold)), link_(std::move(link)) {}

    std::size_t max_transfer() const override { return link_->max_transfer(); }
    Clock& clock() const override { return link_->clock(); }
    Result<CommandOutcome, LinkError> execute(std::span<const uint8_t> cdb, DataPhase data, Duration timeout) override {
        return link_->execute(cdb, data, timeout);
    }

private:
    LocationHold hold_;  // declared first: destroyed after the link
    TransportPtr link_;
};

}  // namespace

std::string fmt_device_address(const DeviceAddress& address) {
    if (const auto* u = address.as_usb())
        return fmt::format("usb:{}-{}", u->bus_id, join(decimal_strings(u->ports), "."));
    return *address.as_path();
}

std::string location_key(const DeviceAddress& address) { return ascii_lower(fmt_device_address(address)); }

std::string fmt_found_device(const FoundDevice& device) {
    if (device.identity) return fmt::format("{} {}", device.identity->vendor, device.identity->product);
    const char* status = device.opened ? "no answer" : "in use";
    if (device.model == ScannerModel::Unknown) return fmt::format("({})", status);
    return fmt::format("{} ({})", model_name(device.model), status);
}

std::string display_string(const SelectionError& e) {
    if (e.kind() == SelectionError::Kind::NoMatch) return "no scanner matched";
    return fmt::format("more than one scanner matched: {}", join(e.addresses(), ", "));
}

std::string debug_string(const SelectionError& e) {
    if (e.kind() == SelectionError::Kind::NoMatch) return "NoMatch";
    std::vector<std::string> quoted;
    for (const auto& a : e.addresses()) quoted.push_back(fmt::format("\"{}\"", a));
    return fmt::format("Ambiguous([{}])", join(quoted, ", "));
}

bool address_matches(const FoundDevice& candidate, std::string_view selector) {
    return equal_ignoring_ascii_case(fmt_device_address(candidate.address), selector);
}

std::vector<FoundDevice> filter_by_selector(std::optional<std::string_view> selector,
                                            std::span<const FoundDevice> candidates) {
    std::vector<FoundDevice> kept;
    for (const auto& c : candidates)
        if (!selector || address_matches(c, *selector)) kept.push_back(c);
    return kept;
}

std::vector<std::string> address_strings(std::span<const FoundDevice> candidates) {
    std::vector<std::string> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) out.push_back(fmt_device_address(c.address));
    return out;
}

Result<FoundDevice, SelectionError> select_scanner(std::optional<std::string_view> selector,
                                                   std::span<const FoundDevice> candidates) {
    std::vector<FoundDevice> kept = filter_by_selector(selector, candidates);
    if (kept.empty()) return err(SelectionError::no_match());
    if (kept.size() > 1) return err(SelectionError::ambiguous(address_strings(kept)));
    return std::move(kept.front());
}

std::vector<usb::UsbDeviceEntry> keep_scanner_usb_ids(std::vector<usb::UsbDeviceEntry> entries) {
    // Dropping the other entries releases the layer's references to them.
    std::erase_if(entries, [](const usb::UsbDeviceEntry& e) { return !is_scanner_usb_id(e); });
    return entries;
}

std::vector<usb::UsbDeviceEntry> list_usb_units(usb::UsbAccess* usb) {
    if (usb == nullptr) return {};
    return keep_scanner_usb_ids(usb->list_devices());
}

FoundDevice found_device_from_usb(usb::UsbAccess& usb, const usb::UsbDeviceEntry& entry) {
    FoundDevice found{DeviceAddress::usb(entry.bus_id, entry.ports), std::nullopt, false,
                      model_from_usb_ids(entry.vendor_id, entry.product_id)};
    // Held while it is asked, so that no session of this process opens it
    // meanwhile (its claim of the interface would fail). A unit a session
    // holds is not disturbed: it is in use.
    const std::optional<LocationHold> hold = LocationHold::for_listing(found.address);
    if (!hold) return found;
    auto transport = UsbTransport::open(usb, entry);
    if (!transport) {
        KESTRO_DEBUG(kTarget, "could not open a unit to ask who it is",
                     log::field("e", debug_string(transport.error())));
        return found;
    }
    found.opened = true;
    found.identity = identify_unit(**transport);
    transport->reset();  // closed before the hold is let go
    return found;
}

std::string pass_through_path(uint32_t n) { return fmt::format("\\\\.\\Scanner{}", n); }

std::optional<FoundDevice> next_pass_through_unit(uint32_t& n) {
    for (;;) {
        const std::string path = pass_through_path(n);
        // Held while it is asked, as a USB unit is. A path a session of this
        // process holds is a scanner in use; it is listed without being
        // opened, so the session's unit is not disturbed.
        const std::optional<LocationHold> hold = LocationHold::for_listing(DeviceAddress::path(path));
        if (!hold) {
            ++n;
            return FoundDevice{DeviceAddress::path(path), std::nullopt, false, ScannerModel::Unknown};
        }
        auto transport = open_pass_through(path);
        if (!transport) return std::nullopt;  // the end of the list; its error says nothing more
        ++n;
        std::optional<Identity> identity = identify_unit(**transport);
        transport->reset();  // closes the handle before the hold is let go and the next path tried
        if (!identity) continue;
        const ScannerModel model = model_from_product(identity->product);
        return FoundDevice{DeviceAddress::path(path), std::move(identity), true, model};
    }
}

std::vector<FoundDevice> list_pass_through_units() {
    std::vector<FoundDevice> out;
    uint32_t n = 0;
    while (auto found = next_pass_through_unit(n)) out.push_back(std::move(*found));
    return out;
}

std::vector<FoundDevice> discover_scanners(usb::UsbAccess* usb) {
    std::vector<FoundDevice> out;
    if (usb != nullptr) {
        for (const auto& entry : list_usb_units(usb)) out.push_back(found_device_from_usb(*usb, entry));
    }
    for (auto& found : list_pass_through_units()) out.push_back(std::move(found));
    return out;
}

namespace {

// The link to the unit at `address`, not yet held.
Result<TransportPtr, ScannerError> open_link(const DeviceAddress& address, usb::UsbAccess* usb) {
    if (const auto* path = address.as_path()) {
        auto transport = open_pass_through(*path);
        if (!transport) return err(ScannerError::transport(LinkError::io(std::move(transport).error())));
        return TransportPtr(std::move(transport).value());
    }
    const UsbLocation& want = *address.as_usb();
    // The unit is looked up afresh: it may have gone, or moved to another port.
    const std::vector<usb::UsbDeviceEntry> units = list_usb_units(usb);
    const auto it = std::find_if(units.begin(), units.end(), [&](const usb::UsbDeviceEntry& e) {
        return e.bus_id == want.bus_id && e.ports == want.ports;
    });
    if (it == units.end()) return err(ScannerError::not_found());
    auto transport = UsbTransport::open(*usb, *it);
    if (!transport) return err(ScannerError::transport(LinkError::io(std::move(transport).error())));
    return TransportPtr(std::move(transport).value());
}

}  // namespace

Result<TransportPtr, ScannerError> open_transport(const DeviceAddress& address, usb::UsbAccess* usb,
                                                  Duration listing_wait) {
    // Refused before anything reaches the unit when a session of this
    // process holds it; a listing that is asking the unit who it is is
    // waited for. Held from here until the link is closed.
    auto hold = LocationHold::for_session(address, listing_wait);
    if (!hold) {
        switch (hold.error()) {
            case LocationHold::Refusal::Session: return err(ScannerError::busy(BusyReason::Held));
            case LocationHold::Refusal::Listing: return err(ScannerError::busy(BusyReason::Listing));
            case LocationHold::Refusal::Interrupted: return err(ScannerError::cancelled());
        }
    }
    auto link = open_link(address, usb);
    if (!link) return err(std::move(link).error());
    return TransportPtr(std::make_unique<HeldTransport>(std::move(hold).value(), std::move(link).value()));
}

}  // namespace kestro
