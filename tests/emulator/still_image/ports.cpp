#include "emulator/still_image/ports.h"

#include <limits>
#include <map>
#include <mutex>

namespace kestro::emulator::still_image {

namespace layer = kestro::still_image;

namespace {

// An open handle of a port (ScsiPort::open admitted it): keeps the port
// while it is open.
class OpenPort final : public layer::Device {
public:
    explicit OpenPort(std::shared_ptr<ScsiPort> port) : port_(std::move(port)) {}
    ~OpenPort() override { port_->closed(); }
    OpenPort(const OpenPort&) = delete;
    OpenPort& operator=(const OpenPort&) = delete;

    IoControlAnswer io_control(uint32_t code, const void* in, uint32_t in_length, void* out,
                               uint32_t out_length) override {
        return port_->io_control(code, in, in_length, out, out_length);
    }
    Clock& clock() override { return port_->clock(); }

private:
    const std::shared_ptr<ScsiPort> port_;
};

char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The port number of a path "\\.\Scanner{n}" (letter case ignored, as device
// names are); nothing for any other path.
std::optional<unsigned> port_number(const char16_t* path) {
    static constexpr char16_t kPrefix[] = u"\\\\.\\scanner";
    std::size_t i = 0;
    for (; kPrefix[i] != 0; ++i) {
        if (path[i] == 0 || ascii_lower(path[i]) != kPrefix[i]) return std::nullopt;
    }
    const std::size_t first = i;
    uint64_t n = 0;
    for (; path[i] != 0; ++i) {
        if (path[i] < u'0' || path[i] > u'9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(path[i] - u'0');
        if (n > std::numeric_limits<unsigned>::max()) return std::nullopt;
    }
    const std::size_t digits = i - first;
    if (digits == 0 || (digits > 1 && path[first] == u'0')) return std::nullopt;
    return static_cast<unsigned>(n);
}

class Ports final : public layer::PortProvider {
public:
    std::optional<Opened> open(const char16_t* path) override {
        const auto n = port_number(path);
        if (!n) return std::nullopt;
        std::shared_ptr<ScsiPort> port;
        {
            std::lock_guard lock(mutex_);
            auto it = ports_.find(*n);
            if (it == ports_.end()) return std::nullopt;
            port = it->second;
        }
        if (const auto error = port->open()) return Opened{nullptr, *error};
        return Opened{std::make_unique<OpenPort>(std::move(port)), 0};
    }

    bool attach_at(unsigned number, std::shared_ptr<ScsiPort> port) {
        std::lock_guard lock(mutex_);
        return ports_.emplace(number, std::move(port)).second;
    }

    unsigned attach_next(std::shared_ptr<ScsiPort> port) {
        std::lock_guard lock(mutex_);
        unsigned n = 0;
        while (ports_.count(n)) ++n;
        ports_.emplace(n, std::move(port));
        return n;
    }

    bool detach(unsigned number) {
        std::lock_guard lock(mutex_);
        return ports_.erase(number) != 0;
    }

private:
    std::mutex mutex_;
    std::map<unsigned, std::shared_ptr<ScsiPort>> ports_;
};

// The process's ports, put in front of the system on first use. Never
// destroyed: at exit a thread the process does not wait for may still be
// opening a port or running a command on one of their units.
Ports& ports() {
    static const std::shared_ptr<Ports>& p = *new std::shared_ptr<Ports>([] {
        auto made = std::make_shared<Ports>();
        layer::set_port_provider(made);
        return made;
    }());
    return *p;
}

std::string path_of(unsigned number) { return "\\\\.\\Scanner" + std::to_string(number); }

}  // namespace

AttachedPort attach(std::shared_ptr<Unit> unit) {
    auto port = std::make_shared<ScsiPort>(std::move(unit));
    const unsigned n = ports().attach_next(port);
    return AttachedPort{n, path_of(n), std::move(port)};
}

std::optional<AttachedPort> attach_at(unsigned number, std::shared_ptr<Unit> unit) {
    auto port = std::make_shared<ScsiPort>(std::move(unit));
    if (!ports().attach_at(number, port)) return std::nullopt;
    return AttachedPort{number, path_of(number), std::move(port)};
}

bool detach(unsigned number) { return ports().detach(number); }

}  // namespace kestro::emulator::still_image
