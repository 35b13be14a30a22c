// Putting emulated units at still-image device paths "\\.\Scanner{n}".
// Thread-safe; a port stays until it is detached.
//
// Only the emulated still-image layer (built everywhere but Windows) leads
// paths to these ports. On Windows the library carries the real Win32 layer:
// attaching there only keeps track of the port, and tests that need a path to
// reach one skip when kPortsReachable is false.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "emulator/still_image/scsi_port.h"
#include "emulator/unit.h"

namespace kestro::emulator::still_image {

#ifdef _WIN32
inline constexpr bool kPortsReachable = false;
#else
inline constexpr bool kPortsReachable = true;
#endif

struct AttachedPort {
    unsigned number = 0;
    std::string path;  // "\\.\Scanner{number}"
    std::shared_ptr<ScsiPort> port;
};

// Attaches a unit at the lowest free port number.
AttachedPort attach(std::shared_ptr<Unit> unit);
// Attaches a unit at a given port number; nothing when the number is taken.
std::optional<AttachedPort> attach_at(unsigned number, std::shared_ptr<Unit> unit);
// Detaches the port at a number; false when nothing was attached there.
bool detach(unsigned number);

// A port attached for the life of the object.
class ScopedPort {
public:
    explicit ScopedPort(std::shared_ptr<Unit> unit) : attached_(attach(std::move(unit))) {}
    ~ScopedPort() { detach(attached_.number); }
    ScopedPort(const ScopedPort&) = delete;
    ScopedPort& operator=(const ScopedPort&) = delete;

    unsigned number() const { return attached_.number; }
    const std::string& path() const { return attached_.path; }
    ScsiPort& port() const { return *attached_.port; }

private:
    AttachedPort attached_;
};

}  // namespace kestro::emulator::still_image
