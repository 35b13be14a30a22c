// The still-image layer: the few system calls the pass-through transport
// makes, in the shape the system offers them (open a device path, one device
// I/O control, the thread's last error, close, sleep). On Windows they are
// the Win32 calls; elsewhere they reach only emulated ports that tests attach
// (transport/windows/emulated/driver.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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

// One open device path. Dropping it closes the handle.
class Handle {
public:
    Handle() noexcept;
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

    // The platform's open device (a system handle, or an emulated port).
    struct Device;

private:
    explicit Handle(std::unique_ptr<Device> device) noexcept;
    friend Handle open_device(const char16_t* path);

    std::unique_ptr<Device> device_;
};

// CreateFileW of a NUL-terminated UTF-16 path with kDesiredAccess, shared
// read and write, open existing, no flags. A handle that is not open means
// failure; last_error() tells why.
Handle open_device(const char16_t* path);

// The calling thread's last system error (GetLastError).
uint32_t last_error() noexcept;

// The system's description of an error code, in UTF-8, without a line end.
std::string describe_error(uint32_t code);

// Blocks the calling thread.
void sleep_for(std::chrono::milliseconds duration);

}  // namespace kestro::still_image
