// SessionLock: the lock in front of one Python Session's state. A plain,
// non-recursive mutex of one byte (0 free, 1 held, 2 held with threads
// waiting) that a waiting thread sleeps on, and a poison byte that a thread
// sets when it leaves the lock while an exception unwinds through it: the
// state it guarded may be half changed, so nobody may use it again.
//
// A thread that already holds the lock and asks for it again is refused at
// once instead of waiting for itself forever.
//
//     SessionLock::Guard guard(lock);
//     if (guard.refused()) ...;        // this thread holds it already
//     else if (lock.poisoned()) ...;
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>

namespace kestro::py {

class SessionLock {
public:
    SessionLock() = default;
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

    // Takes the lock, sleeping while another thread holds it. False, at once
    // and without the lock, when the calling thread holds it already.
    [[nodiscard]] bool lock() noexcept {
        const std::thread::id me = std::this_thread::get_id();
        // Only this thread ever stores its own id, so reading it back here
        // means this thread holds the lock.
        if (holder_.load(std::memory_order_relaxed) == me) return false;
        uint8_t seen = kFree;
        if (!state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            // Held: mark that someone waits, and sleep until the byte
            // changes. Whoever takes it from here keeps the waiting mark, so
            // that its release wakes the next sleeper.
            if (seen != kWaited) seen = state_.exchange(kWaited, std::memory_order_acquire);
            while (seen != kFree) {
                state_.wait(kWaited, std::memory_order_relaxed);
                seen = state_.exchange(kWaited, std::memory_order_acquire);
            }
        }
        holder_.store(me, std::memory_order_relaxed);
        return true;
    }

    // Releases the lock (the calling thread holds it) and wakes one sleeper.
    void unlock() noexcept {
        holder_.store(std::thread::id(), std::memory_order_relaxed);
        if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
    }

    bool poisoned() const noexcept { return poison_.load(std::memory_order_acquire) != 0; }

    // Holds the lock for a scope. When the scope is left by an exception
    // that was not already unwinding when the lock was taken, the lock is
    // poisoned on the way out.
    class Guard {
    public:
        explicit Guard(SessionLock& lock) noexcept
            : lock_(lock), unwinding_(std::uncaught_exceptions()), held_(lock.lock()) {}
        ~Guard() {
            if (!held_) return;
            if (std::uncaught_exceptions() > unwinding_) lock_.poison_.store(1, std::memory_order_release);
            lock_.unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        // The calling thread held the lock already; nothing was taken.
        bool refused() const noexcept { return !held_; }

    private:
        SessionLock& lock_;
        int unwinding_;
        bool held_;
    };

private:
    static constexpr uint8_t kFree = 0;
    static constexpr uint8_t kHeld = 1;
    static constexpr uint8_t kWaited = 2;

    std::atomic<uint8_t> state_{kFree};
    std::atomic<uint8_t> poison_{0};
    std::atomic<std::thread::id> holder_{};
};

}  // namespace kestro::py
