// The still-image layer: the few system calls the pass-through transport
// makes, in the shape the system offers them (open a device path, one device
// I/O control, the thread's last error, close). On Windows they are the Win32
// calls; elsewhere there is no still-image driver and no path opens. Each open
// device also names the clock that waits on it run on.
//
// A port provider can stand in front of the system: open_device asks it
// first, and a path it answers for leads to its port instead of a system
// handle. Nothing installs one in the library; tests put emulated units there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/clock.h"

namespace kestro::still_image {

// The system error codes this code tells apart.
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorSemTimeout = 121;
inline constexpr uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr uint32_t kErrorWorkingSetQuota = 1453;
inline constexpr uint32_t kErrorTimeout = 1460;

// Desired access of the open: the generic file read and write rights.
inline constexpr uint32_t kDesiredAccess = 0x12019F;

// How one I/O control completed: success with the returned byte count, or
// failure with a system error code.
struct IoControlAnswer {
    bool ok = false;
    uint32_t returned = 0;
    uint32_t error = 0;

    static IoControlAnswer success(uint32_t returned) { return {true, returned, 0}; }
    static IoControlAnswer failure(uint32_t error) { return {false, 0, error}; }
};

// One open device path: a system handle or a provider's port. Dropping it
// closes it.
class Device {
public:
    virtual ~Device() = default;
    // One DeviceIoControl, synchronous; the buffers are the caller's, as the
    // system hands them to a driver.
    virtual IoControlAnswer io_control(uint32_t code, const void* in, uint32_t in_length, void* out,
                                       uint32_t out_length) = 0;
    // The clock the device runs on: what pauses between commands to it are
    // measured with. A system handle runs on the steady clock.
    virtual Clock& clock() { return steady_clock(); }
};

// Device paths answered in front of the system.
class PortProvider {
public:
    virtual ~PortProvider() = default;

    struct Opened {
        std::unique_ptr<Device> device;  // null: the open failed with `error`
        uint32_t error = 0;
    };
    // Opens a NUL-terminated UTF-16 path when it is one of the provider's;
    // nothing when it is not, and the system opens it.
    virtual std::optional<Opened> open(const char16_t* path) = 0;
};

// Puts a provider in front of the system for the whole process (null takes
// it away). Handles already open stay with whoever opened them.
void set_port_provider(std::shared_ptr<PortProvider> provider);

// One open device path. Dropping it closes the handle.
class Handle {
public:
    Handle() noexcept;
    explicit Handle(std::unique_ptr<Device> device) noexcept;
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    bool is_open() const noexcept { return device_ != nullptr; }

    // DeviceIoControl, synchronous: `in` is the input buffer, `out` the
    // output buffer. On success answers true and stores the count the driver
    // returned in `returned`; on failure answers false and last_error()
    // tells why.
    bool io_control(uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length,
                    uint32_t& returned) const;
    // The device's clock (the steady clock when nothing is open).
    Clock& clock() const { return device_ ? device_->clock() : steady_clock(); }

private:
    std::unique_ptr<Device> device_;
};

// CreateFileW of a NUL-terminated UTF-16 path with kDesiredAccess, shared
// read and write, open existing, no flags (after the port provider, when one
// is installed). A handle that is not open means failure; last_error() tells
// why.
Handle open_device(const char16_t* path);

// The calling thread's last system error (GetLastError).
uint32_t last_error() noexcept;

// The system's description of an error code, in UTF-8, without a line end.
std::string describe_error(uint32_t code);

// What each host's layer (win32/, none/) gives the part above, which is
// shared.
namespace host {
// Opens a path through the system; null with the thread's last error set.
std::unique_ptr<Device> open_device(const char16_t* path);
// Sets the calling thread's last system error (SetLastError).
void set_last_error(uint32_t code) noexcept;
}  // namespace host

}  // namespace kestro::still_image
