// The still-image layer where there is no Win32: device paths reach only the
// emulated ports attached through driver.h; the last error is kept per thread
// as the system keeps it.
#include "transport/windows/still_image.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "transport/windows/emulated/driver.h"

namespace kestro::still_image {

// Each open handle owns one Device, so opened() and closed() run once per handle. The shared_ptr
// keeps a detached driver alive until the last handle on it closes. Copying is deleted so closed()
// cannot run twice for one open.
struct Handle::Device {
    explicit Device(std::shared_ptr<emulated::Driver> d) : driver(std::move(d)) { driver->opened(); }
    ~Device() { driver->closed(); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    const std::shared_ptr<emulated::Driver> driver;
};

namespace {

// Only failing calls write this, so a success leaves the previous thread's error in place, as the
// system does.
thread_local uint32_t t_last_error = 0;

// Maps each port number to its driver. The mutex guards the map because tests may attach and
// detach while other threads open ports.
struct Registry {
    std::mutex mutex;
    std::map<unsigned, std::shared_ptr<emulated::Driver>> ports;
};

Registry& registry() {
    // A function-local static is built on first use, so attaching works even from other static
    // initialisers.
    static Registry r;
    return r;
}

// Only A to Z are folded; every other code unit, including non-ASCII letters, is compared as it
// stands.
char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The port number of a path "\\.\Scanner{n}" (letter case ignored, as device
// names are); nothing for any other path.
std::optional<unsigned> port_number(const char16_t* path) {
    static constexpr char16_t kPrefix[] = u"\\\\.\\scanner";
    std::size_t i = 0;
    for (; kPrefix[i] != 0; ++i) {
        // A path that ends inside the prefix hits its terminator here and is rejected without
        // reading past it.
        if (path[i] == 0 || ascii_lower(path[i]) != kPrefix[i]) return std::nullopt;
    }
    const std::size_t first = i;
    uint64_t n = 0;
    for (; path[i] != 0; ++i) {
        if (path[i] < u'0' || path[i] > u'9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(path[i] - u'0');
        // Checking after each digit rejects a number past the unsigned range at the first digit
        // that takes it over, before the cast below.
        if (n > std::numeric_limits<unsigned>::max()) return std::nullopt;
    }
    const std::size_t digits = i - first;
    // Example: "\\.\SCANNER12" gives 12, while "\\.\Scanner" (no digits) and "\\.\Scanner07"
    // (leading zero) give nothing. Each port therefore has exactly one path, the one port_path
    // writes.
    if (digits == 0 || (digits > 1 && path[first] == u'0')) return std::nullopt;
    return static_cast<unsigned>(n);
}

}  // namespace

Handle::Handle() noexcept = default;
Handle::Handle(std::unique_ptr<Device> device) noexcept : device_(std::move(device)) {}
Handle::Handle(Handle&& other) noexcept = default;
Handle& Handle::operator=(Handle&& other) noexcept = default;
Handle::~Handle() = default;

bool Handle::io_control(uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length,
                        uint32_t& returned) const {
    // A default-constructed or moved-from handle has no device and fails as the system does for a
    // bad handle.
    if (!device_) {
        t_last_error = kErrorInvalidHandle;
        return false;
    }
    const emulated::IoControlAnswer answer = device_->driver->io_control(code, in, in_length, out, out_length);
    if (!answer.ok) {
        t_last_error = answer.error;
        return false;
    }
    // `returned` is written only on success; on failure the caller reads last_error() instead.
    returned = answer.returned;
    return true;
}

Handle open_device(const char16_t* path) {
    std::shared_ptr<emulated::Driver> driver;
    // A path of another form and a free port number both fail as file not found.
    if (auto n = port_number(path)) {
        Registry& r = registry();
        // The lock covers only the lookup, so open_error() and opened() run without holding the
        // registry.
        std::lock_guard lock(r.mutex);
        if (auto it = r.ports.find(*n); it != r.ports.end()) driver = it->second;
    }
    if (!driver) {
        t_last_error = kErrorFileNotFound;
        return Handle();
    }
    if (const auto error = driver->open_error()) {
        t_last_error = *error;
        return Handle();
    }
    return Handle(std::make_unique<Handle::Device>(std::move(driver)));
}

uint32_t last_error() noexcept { return t_last_error; }

std::string describe_error(uint32_t code) {
    switch (code) {
        case kErrorInvalidFunction: return "Incorrect function.";
        case kErrorFileNotFound: return "The system cannot find the file specified.";
        case kErrorPathNotFound: return "The system cannot find the path specified.";
        case kErrorAccessDenied: return "Access is denied.";
        case kErrorInvalidHandle: return "The handle is invalid.";
        case kErrorGenFailure: return "A device attached to the system is not functioning.";
        case kErrorSharingViolation:
            return "The process cannot access the file because it is being used by another process.";
        case kErrorInvalidParameter: return "The parameter is incorrect.";
        case kErrorSemTimeout: return "The semaphore timeout period has expired.";
        case kErrorDeviceNotConnected: return "The device is not connected.";
        case kErrorWorkingSetQuota: return "Insufficient quota to complete the requested service.";
        // Codes without a message here, such as kErrorBrokenPipe, are shown by number.
        default: return fmt::format("Unknown error {}", code);
    }
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

namespace emulated {

std::string port_path(unsigned number) { return fmt::format("\\\\.\\Scanner{}", number); }

bool attach_port(unsigned number, std::shared_ptr<Driver> driver) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // A taken number keeps its driver; the one passed in is dropped and false is returned.
    return r.ports.emplace(number, std::move(driver)).second;
}

unsigned attach_next_port(std::shared_ptr<Driver> driver) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    unsigned n = 0;
    while (r.ports.count(n)) ++n;
    r.ports.emplace(n, std::move(driver));
    return n;
}

std::shared_ptr<Driver> detach_port(unsigned number) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.ports.find(number);
    if (it == r.ports.end()) return nullptr;
    auto driver = std::move(it->second);
    // Only the registry entry goes; handles that are already open hold their own reference.
    r.ports.erase(it);
    return driver;
}

}  // namespace emulated
}  // namespace kestro::still_image
