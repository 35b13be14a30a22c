#include "emulator/still_image/ports.h"

#ifdef _WIN32
#include <map>
#include <mutex>
#endif

namespace kestro::emulator::still_image {

#ifndef _WIN32

namespace registry = kestro::still_image::emulated;

AttachedPort attach(std::shared_ptr<Unit> unit) {
    auto port = std::make_shared<ScsiPort>(std::move(unit));
    const unsigned n = registry::attach_next_port(port);
    return AttachedPort{n, registry::port_path(n), std::move(port)};
}

std::optional<AttachedPort> attach_at(unsigned number, std::shared_ptr<Unit> unit) {
    auto port = std::make_shared<ScsiPort>(std::move(unit));
    if (!registry::attach_port(number, port)) return std::nullopt;
    return AttachedPort{number, registry::port_path(number), std::move(port)};
}

bool detach(unsigned number) { return registry::detach_port(number) != nullptr; }

#else  // the Win32 layer is built: ports are only kept track of

namespace {

std::mutex g_mutex;
std::map<unsigned, std::shared_ptr<ScsiPort>> g_ports;

std::string path_of(unsigned number) { return "\\\\.\\Scanner" + std::to_string(number); }

}  // namespace

AttachedPort attach(std::shared_ptr<Unit> unit) {
    auto port = std::make_shared<ScsiPort>(std::move(unit));
    std::lock_guard lock(g_mutex);
    unsigned n = 0;
    while (g_ports.count(n)) ++n;
    g_ports.emplace(n, port);
    return AttachedPort{n, path_of(n), std::move(port)};
}

std::optional<AttachedPort> attach_at(unsigned number, std::shared_ptr<Unit> unit) {
    auto port = std::make_shared<ScsiPort>(std::move(unit));
    std::lock_guard lock(g_mutex);
    if (!g_ports.emplace(number, port).second) return std::nullopt;
    return AttachedPort{number, path_of(number), std::move(port)};
}

bool detach(unsigned number) {
    std::lock_guard lock(g_mutex);
    return g_ports.erase(number) != 0;
}

#endif

}  // namespace kestro::emulator::still_image
