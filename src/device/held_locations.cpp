#include "device/held_locations.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "util/text.h"

namespace kestro {

namespace {

// The keys of the live holds. A handful at most (one per open session), so a
// plain list under a mutex.
struct HeldKeys {
    std::mutex mutex;
    std::vector<std::string> keys;
};

HeldKeys& held_keys() {
    static HeldKeys held;
    return held;
}

std::string key_of(const DeviceAddress& address) { return ascii_lower(fmt_device_address(address)); }

}  // namespace

std::optional<LocationHold> LocationHold::take(const DeviceAddress& address) {
    std::string key = key_of(address);
    HeldKeys& held = held_keys();
    std::lock_guard lock(held.mutex);
    if (std::find(held.keys.begin(), held.keys.end(), key) != held.keys.end()) return std::nullopt;
    held.keys.push_back(key);
    return LocationHold(std::move(key));
}

bool LocationHold::is_held(const DeviceAddress& address) {
    const std::string key = key_of(address);
    HeldKeys& held = held_keys();
    std::lock_guard lock(held.mutex);
    return std::find(held.keys.begin(), held.keys.end(), key) != held.keys.end();
}

LocationHold::LocationHold(LocationHold&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}

LocationHold& LocationHold::operator=(LocationHold&& other) noexcept {
    if (this != &other) {
        let_go();
        key_ = std::exchange(other.key_, std::nullopt);
    }
    return *this;
}

LocationHold::~LocationHold() { let_go(); }

void LocationHold::let_go() noexcept {
    if (!key_) return;
    HeldKeys& held = held_keys();
    std::lock_guard lock(held.mutex);
    const auto it = std::find(held.keys.begin(), held.keys.end(), *key_);
    if (it != held.keys.end()) held.keys.erase(it);
    key_.reset();
}

}  // namespace kestro
