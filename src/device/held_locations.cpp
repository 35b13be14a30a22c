#include "device/held_locations.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "util/interrupt.h"

namespace kestro {

namespace {

enum class Wait : uint8_t { Met, TimedOut, Interrupted };

// One location that is held or waited for. An entry lives while it is held
// or waited for, so that a waiter's reference to it stays good.
struct Location {
    std::optional<LocationHold::Kind> holder;
    std::size_t sessions_waiting = 0;
    std::size_t listings_waiting = 0;

    bool idle() const { return !holder && sessions_waiting == 0 && listings_waiting == 0; }
};

// The held and waited-for locations by key: a handful at most (one per open
// session, one per listing in progress). Every change is announced on
// `changed`, which all waiters wait on.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Location> locations;

    // Waits on `changed` until `met` holds or `deadline` passes, asking the
    // calling thread's interrupt check between slices of kInterruptPoll
    // (without the registry's lock: the check may take a while).
    template <class Met>
    Wait wait(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline, Met met) {
        for (;;) {
            const auto slice = std::min(deadline, std::chrono::steady_clock::now() + kInterruptPoll);
            if (changed.wait_until(lock, slice, met)) return Wait::Met;
            if (std::chrono::steady_clock::now() >= deadline) return Wait::TimedOut;
            lock.unlock();
            const bool interrupted = interrupt_requested();
            lock.lock();
            if (interrupted) return met() ? Wait::Met : Wait::Interrupted;
        }
    }

    void drop_if_idle(const std::string& key) {
        const auto it = locations.find(key);
        if (it != locations.end() && it->second.idle()) locations.erase(it);
    }
};

// Never destroyed: at exit a thread the process does not wait for (a
// daemon thread in a listing, or waiting to open a unit) may still let a
// hold go or wait on `changed`; destroying the registry under it would free
// the map it writes to, and a condition variable with waiters blocks its
// destructor until their waits end.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

// When a wait of `wait` from now ends; a wait below zero is none at all, and
// one too long to count ends in a day (no hold lasts that long).
std::chrono::steady_clock::time_point deadline_after(Duration wait) {
    constexpr Duration kLongest = std::chrono::hours(24);
    return std::chrono::steady_clock::now() + std::clamp(wait, Duration::zero(), kLongest);
}

}  // namespace

Result<LocationHold, LocationHold::Refusal> LocationHold::for_session(const DeviceAddress& address, Duration wait) {
    std::string key = location_key(address);
    Registry& r = registry();
    const auto deadline = deadline_after(wait);
    std::unique_lock lock(r.mutex);
    Location& at = r.locations[key];
    // A listing's hold ends once the unit has said who it is; listings that
    // come meanwhile give way to this wait (for_listing).
    ++at.sessions_waiting;
    const Wait waited = r.wait(lock, deadline, [&] { return at.holder != Kind::Listing; });
    const bool free = waited == Wait::Met;
    const bool interrupted = waited == Wait::Interrupted;
    --at.sessions_waiting;
    if (!free || at.holder == Kind::Session) {
        const Refusal why = interrupted ? Refusal::Interrupted : free ? Refusal::Session : Refusal::Listing;
        r.drop_if_idle(key);
        r.changed.notify_all();  // listings that gave way to this wait go on
        return err(why);
    }
    at.holder = Kind::Session;
    r.changed.notify_all();
    return LocationHold(std::move(key));
}

std::optional<LocationHold> LocationHold::for_listing(const DeviceAddress& address, Duration wait) {
    std::string key = location_key(address);
    Registry& r = registry();
    const auto deadline = deadline_after(wait);
    std::unique_lock lock(r.mutex);
    Location& at = r.locations[key];
    ++at.listings_waiting;
    const bool settled = r.wait(lock, deadline, [&] {
        return at.holder == Kind::Session || (!at.holder && at.sessions_waiting == 0);
    }) == Wait::Met;
    --at.listings_waiting;
    if (!settled || at.holder) {
        r.drop_if_idle(key);
        return std::nullopt;
    }
    at.holder = Kind::Listing;
    r.changed.notify_all();
    return LocationHold(std::move(key));
}

LocationHold::Snapshot LocationHold::snapshot(const DeviceAddress& address) {
    const std::string key = location_key(address);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.locations.find(key);
    if (it == r.locations.end()) return {};
    return Snapshot{it->second.holder, it->second.sessions_waiting, it->second.listings_waiting};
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
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        const auto it = r.locations.find(*key_);
        if (it != r.locations.end()) {
            it->second.holder.reset();
            r.drop_if_idle(*key_);
        }
    }
    r.changed.notify_all();
    key_.reset();
}

}  // namespace kestro
