// Putting emulated units at still-image device paths "\\.\Scanner{n}".
// Thread-safe; a port stays until it is detached.
//
// The ports are a provider of the still-image layer: the first attach puts
// them in front of the system, so that opening an attached port's path, on
// any host, reaches its ScsiPort; every other path goes on to the system.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "emulator/still_image/scsi_port.h"
#include "emulator/unit.h"

namespace kestro::emulator::still_image {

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
