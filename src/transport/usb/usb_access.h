// The USB access layer: the few calls the bulk-phase transport and discovery
// need of the platform's USB stack. Implemented on libusb-1.0 (which runs on
// WinUSB on Windows) and by the emulated unit for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/transport.h"
#include "util/clock.h"
#include "util/result.h"

namespace kestro::usb {

// How a layer call ended, apart from success.
enum class UsbStatus : uint8_t {
    TimedOut,         // the transfer overran its limit and was cancelled
    Stall,            // the endpoint halted
    NoDevice,         // the device went away
    InvalidArgument,
    AccessDenied,     // the device is held elsewhere or may not be opened
    NotFound,         // no such device, configuration, interface or endpoint
    Interrupted,      // the caller's call was interrupted: the transfer was cancelled
    Other,
};

const char* to_string(UsbStatus status);

// The layer's own error: its status and its own text.
struct UsbError {
    UsbStatus status = UsbStatus::Other;
    std::string message;
};

// "Stall: Pipe error"
std::string debug_string(const UsbError& e);
// The I/O error a failed open, configuration, claim or endpoint call gives:
// the layer's text with the kind its status names.
IoError to_io_error(const UsbError& e);

// An attached device as the layer lists it. The opaque `handle` keeps the
// layer's reference to the device alive; dropping the entry releases it.
struct UsbDeviceEntry {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::string bus_id;
    std::vector<uint8_t> ports;  // port chain from the root hub down
    std::shared_ptr<void> handle;
};

// One opened device. Dropping it closes the device.
class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    // The layer's description of the device, for the "Opened scanner" event.
    virtual std::string description() const = 0;
    // The active configuration, or nothing when the device has none.
    virtual Result<std::optional<int>, UsbError> active_configuration() = 0;
    virtual Result<void, UsbError> set_configuration(int configuration) = 0;
    virtual Result<void, UsbError> claim_interface(int number) = 0;
    virtual void release_interface(int number) = 0;
    // Opens a bulk endpoint and answers its maximum packet size.
    virtual Result<uint16_t, UsbError> open_bulk_endpoint(uint8_t address) = 0;
    virtual void close_bulk_endpoint(uint8_t address) = 0;
    // The transfers below wait for the device in slices of at most
    // kInterruptPoll and ask the calling thread's interrupt check
    // (util/interrupt.h) between them: when the call is interrupted the
    // transfer is cancelled, waited for until the layer gives it back, and
    // fails with Interrupted.
    //
    // One bulk OUT transfer of all the bytes, waited for until `limit`;
    // answers the bytes the device took.
    virtual Result<std::size_t, UsbError> bulk_out(uint8_t endpoint, std::span<const uint8_t> bytes,
                                                   Duration limit) = 0;
    // One bulk IN transfer into `buffer` (whose size is a whole number of
    // packets), waited for until `limit`; answers the bytes that arrived. A
    // short packet from the device ends the transfer at once.
    virtual Result<std::size_t, UsbError> bulk_in(uint8_t endpoint, std::span<uint8_t> buffer, Duration limit) = 0;
    virtual Result<void, UsbError> clear_halt(uint8_t endpoint) = 0;
    // The clock the device's transfers run on: what limits and sleeps of a
    // transport over this device are measured with.
    virtual Clock& clock() { return steady_clock(); }
};

class UsbAccess {
public:
    virtual ~UsbAccess() = default;
    // Every attached device, in the layer's order. A machine without a USB
    // subsystem lists nothing.
    virtual std::vector<UsbDeviceEntry> list_devices() = 0;
    virtual Result<std::unique_ptr<UsbDevice>, UsbError> open(const UsbDeviceEntry& entry) = 0;
};

}  // namespace kestro::usb
