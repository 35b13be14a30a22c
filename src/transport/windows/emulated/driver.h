// Emulated still-image ports: where the still-image layer leads when it is not
// built on Windows. A test attaches a driver at "\\.\Scanner{n}"; opening that
// path then reaches the driver, and every DeviceIoControl on the handle is
// handed to it exactly as the system call receives it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestro::still_image::emulated {

// How the driver completed one I/O control: success with the returned byte
// count, or failure with a system error code.
struct IoControlAnswer {
    bool ok = false;
    uint32_t returned = 0;
    uint32_t error = 0;

    static IoControlAnswer success(uint32_t returned) { return {true, returned, 0}; }
    static IoControlAnswer failure(uint32_t error) { return {false, 0, error}; }
};

class Driver {
public:
    virtual ~Driver() = default;
    // One DeviceIoControl on an open handle of this port. The buffers are
    // the caller's, as the system would hand them to a driver.
    virtual IoControlAnswer io_control(uint32_t code, const void* in, uint32_t in_length, void* out,
                                       uint32_t out_length) = 0;
    // The system error that opening this port fails with (as when another
    // program holds it), or nothing when it opens.
    virtual std::optional<uint32_t> open_error() const { return std::nullopt; }
    // A handle of this port was opened or closed.
    virtual void opened() {}
    virtual void closed() {}
};

// "\\.\Scanner{n}"
std::string port_path(unsigned number);

// Attaches a driver at a port number; false when the number is taken.
bool attach_port(unsigned number, std::shared_ptr<Driver> driver);
// Attaches a driver at the lowest free port number and answers it.
unsigned attach_next_port(std::shared_ptr<Driver> driver);
// Detaches the driver at a port number and answers it (nothing when none).
// Handles already open keep working with it until they are closed.
std::shared_ptr<Driver> detach_port(unsigned number);

}  // namespace kestro::still_image::emulated
