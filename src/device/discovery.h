// Discovery, naming and selection: finding the units the host can reach (USB
// units by vendor and product id, then the still-image pass-through paths),
// naming them for a person, picking one by its location, and opening a
// transport to it. Discovery holds nothing open: every transport it opens to
// ask a unit who it is is closed again before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "device/identity.h"
#include "device/model.h"
#include "error/error.h"
#include "transport/transport.h"
#include "transport/usb/usb_access.h"
#include "util/clock.h"
#include "util/result.h"

namespace kestro {

// A USB unit's place: the bus as the USB access layer names it and the port
// numbers from the root hub down.
struct UsbLocation {
    std::string bus_id;
    std::vector<uint8_t> ports;

    bool operator==(const UsbLocation&) const = default;
};

// Where a unit is: on USB, or behind a still-image pass-through device path.
class DeviceAddress {
public:
    static DeviceAddress usb(std::string bus_id, std::vector<uint8_t> ports) {
        return DeviceAddress(UsbLocation{std::move(bus_id), std::move(ports)});
    }
    static DeviceAddress path(std::string path) { return DeviceAddress(std::move(path)); }

    const UsbLocation* as_usb() const { return std::get_if<UsbLocation>(&v_); }
    const std::string* as_path() const { return std::get_if<std::string>(&v_); }

    bool operator==(const DeviceAddress&) const = default;

private:
    explicit DeviceAddress(UsbLocation u) : v_(std::move(u)) {}
    explicit DeviceAddress(std::string p) : v_(std::move(p)) {}
    std::variant<UsbLocation, std::string> v_;
};

// The unit's location: "usb:3-1.4" (bus id, hyphen, ports joined by "."), or
// the pass-through path unchanged.
std::string fmt_device_address(const DeviceAddress& address);
// The key of a location, compared as select_scanner compares locations: the
// printed address with its ASCII letters in lower case.
std::string location_key(const DeviceAddress& address);

// One discovered unit. Holds no open handle.
struct FoundDevice {
    DeviceAddress address;
    std::optional<Identity> identity;  // when the unit answered INQUIRY as a scanner
    bool opened = false;               // whether it could be opened to be asked
    ScannerModel model = ScannerModel::Unknown;
};

// "Nikon LS-50 ED" with an identity; otherwise the model's name (when known)
// and a status, "LS-50 (in use)", "LS-50 (no answer)", "(no answer)".
std::string fmt_found_device(const FoundDevice& device);

// Why a selector did not give exactly one unit.
class SelectionError {
public:
    enum class Kind : uint8_t { NoMatch, Ambiguous };

    static SelectionError no_match() { return SelectionError(Kind::NoMatch, {}); }
    static SelectionError ambiguous(std::vector<std::string> addresses) {
        return SelectionError(Kind::Ambiguous, std::move(addresses));
    }

    Kind kind() const noexcept { return kind_; }
    // The printed addresses of the matching candidates (Ambiguous only).
    const std::vector<std::string>& addresses() const noexcept { return addresses_; }

    bool operator==(const SelectionError&) const = default;

private:
    SelectionError(Kind k, std::vector<std::string> a) : kind_(k), addresses_(std::move(a)) {}
    Kind kind_;
    std::vector<std::string> addresses_;
};

// "no scanner matched" / "more than one scanner matched: usb:1-2, usb:1-3"
std::string display_string(const SelectionError& e);
// "NoMatch" / "Ambiguous([\"usb:1-2\", \"usb:1-3\"])"
std::string debug_string(const SelectionError& e);

// Whether the candidate's printed address equals the selector, ASCII letters
// compared without regard to case and every other byte exactly.
bool address_matches(const FoundDevice& candidate, std::string_view selector);
// The candidates the selector names, in candidate order; every candidate
// without a selector.
std::vector<FoundDevice> filter_by_selector(std::optional<std::string_view> selector,
                                            std::span<const FoundDevice> candidates);
// The printed address of each candidate.
std::vector<std::string> address_strings(std::span<const FoundDevice> candidates);
// Exactly one candidate, or why not.
Result<FoundDevice, SelectionError> select_scanner(std::optional<std::string_view> selector,
                                                   std::span<const FoundDevice> candidates);

// The entries that are LS-series units: vendor 0x04B0 with product 0x4000,
// 0x4001 or 0x4002, in the given order.
std::vector<usb::UsbDeviceEntry> keep_scanner_usb_ids(std::vector<usb::UsbDeviceEntry> entries);
// The USB access layer's listing reduced to LS-series units; nothing without
// a USB subsystem (nullptr).
std::vector<usb::UsbDeviceEntry> list_usb_units(usb::UsbAccess* usb);
// Opens one USB unit just long enough to ask who it is, holding its location
// meanwhile (LocationHold::for_listing). A unit that cannot be opened, or
// that a session of this process holds, is kept with `opened` false.
FoundDevice found_device_from_usb(usb::UsbAccess& usb, const usb::UsbDeviceEntry& entry);

// The pass-through path of number n: "\\.\Scanner{n}".
std::string pass_through_path(uint32_t n);
// Walks the pass-through paths from number `n` on: skips paths that open but
// do not identify as a scanner, answers the first scanner found (and leaves
// `n` just past it), or nothing at the first path that does not open. Each
// path is held while it is asked (LocationHold::for_listing); one that a
// session of this process holds is answered without being opened, as a unit
// in use (no identity, not opened).
std::optional<FoundDevice> next_pass_through_unit(uint32_t& n);
// Every scanner behind the pass-through paths, from path number 0 up to the
// first path that does not open.
std::vector<FoundDevice> list_pass_through_units();

// The USB units (in the layer's order), then the pass-through units. Never
// fails: units that cannot be reached are kept or skipped as described above.
std::vector<FoundDevice> discover_scanners(usb::UsbAccess* usb);

// How long opening a session waits for a listing that is asking the unit who
// it is, and a listing for another listing's ask: well over what asking one
// unit takes (the INQUIRY's 5 s limit, and the open and close around it).
inline constexpr Duration kListingWait = std::chrono::seconds(10);

// Opens a transport to the unit at `address` for a session. A location that
// a transport opened here still holds (a live session of this process) gives
// Busy (Held) at once, before anything reaches the unit. A listing that is
// asking the unit who it is is waited for, up to `listing_wait`; Busy
// (Listing) when it still is; Cancelled when the caller's call is interrupted
// meanwhile (util/interrupt.h). The location is held until the transport
// answered is dropped. A USB unit no longer at that bus and port chain gives
// NotFound; a failure to open gives the Transport kind.
Result<TransportPtr, ScannerError> open_transport(const DeviceAddress& address, usb::UsbAccess* usb,
                                                  Duration listing_wait = kListingWait);

}  // namespace kestro
