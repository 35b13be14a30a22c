// SessionLock: the lock in front of one Python Session's state. A plain,
// non-recursive mutex of one byte (0 free, 1 held, 2 held with threads
// waiting) that a waiting thread sleeps on, and a poison byte that a thread
// sets when it leaves the lock while an exception unwinds through it: the
// state it guarded may be half changed, so nobody may use it again.
//
// A wait that could never end is refused at once instead of begun: a thread
// that already holds the lock and asks for it again, and a thread whose wait
// would close a cycle of session locks (it holds a lock that the holder of
// this one waits for, directly or through a chain of other waiting holders:
// two progress callables each calling the other's session, say).
//
// A wait can also be given up on request: the thread asks `stop` about every
// 100 ms while it waits (the caller's interrupt check: a Ctrl-C then lands
// while a call waits for a session another thread holds).
//
//     SessionLock::Guard guard(lock);
//     if (guard.refused()) ...;        // guard.attempt() tells why
//     else if (lock.poisoned()) ...;
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

namespace kestro::py {

// What asking for a session lock came to.
enum class LockAttempt : uint8_t {
    Taken,     // the calling thread holds the lock now
    Held,      // the calling thread held it already; nothing was taken
    Deadlock,  // waiting would close a cycle of waiting holders; nothing was taken
    Stopped,   // the wait was given up on request; nothing was taken
};

class SessionLock {
public:
    SessionLock() = default;
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

    // How often a waiting thread asks its `stop`.
    static constexpr std::chrono::milliseconds kStopPoll{100};

    // Takes the lock, sleeping while another thread holds it, unless the
    // wait could never end (see above): then answers why, at once and
    // without the lock.
    [[nodiscard]] LockAttempt lock() noexcept {
        return lock([]() noexcept { return false; });
    }

    // The same, giving the wait up when `stop()` answers true; it is asked
    // about every kStopPoll while the thread waits, never when the lock is
    // free. What `stop` throws goes through, with nothing taken.
    template <class Stop>
    [[nodiscard]] LockAttempt lock(Stop&& stop) noexcept(noexcept(stop())) {
        const std::thread::id me = std::this_thread::get_id();
        // Only this thread ever stores its own id, so reading it back here
        // means this thread holds the lock.
        if (holder_.load(std::memory_order_acquire) == me) return LockAttempt::Held;
        uint8_t seen = kFree;
        if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            holder_.store(me, std::memory_order_release);
            return LockAttempt::Taken;
        }
        // Held by another thread: a wait. Only a wait can close a cycle, so
        // the uncontended path above never looks at the wait graph.
        Waits::Entry entry{me, this};
        if (!Waits::enter(entry)) return LockAttempt::Deadlock;
        // Left however the wait ends, after the holder was stored.
        const Waits::Leave leave{entry};
        // Mark that someone waits, and sleep until the byte changes. Whoever
        // takes it from here keeps the waiting mark, so that its release
        // wakes the next sleeper.
        if (seen != kWaited) seen = state_.exchange(kWaited, std::memory_order_acquire);
        auto ask_at = std::chrono::steady_clock::now() + kStopPoll;
        while (seen != kFree) {
            if (!sleep_while_waited(ask_at)) {
                // Still held, with the waiting mark on: a holder is there to
                // wake the sleepers when it lets go, so a thread that leaves
                // here takes no wake-up with it.
                if (stop()) return LockAttempt::Stopped;
                ask_at = std::chrono::steady_clock::now() + kStopPoll;
                continue;
            }
            seen = state_.exchange(kWaited, std::memory_order_acquire);
        }
        holder_.store(me, std::memory_order_release);
        return LockAttempt::Taken;
    }

    // Releases the lock (the calling thread holds it) and wakes one sleeper.
    void unlock() noexcept {
        holder_.store(std::thread::id(), std::memory_order_release);
        if (state_.exchange(kFree, std::memory_order_release) == kWaited) wake_one();
    }

    bool poisoned() const noexcept { return poison_.load(std::memory_order_acquire) != 0; }

    // Holds the lock for a scope. When the scope is left by an exception
    // that was not already unwinding when the lock was taken, the lock is
    // poisoned on the way out.
    class Guard {
    public:
        explicit Guard(SessionLock& lock) noexcept
            : lock_(lock), unwinding_(std::uncaught_exceptions()), attempt_(lock.lock()) {}
        // Gives the wait up when `stop()` answers true (lock(stop)).
        template <class Stop>
        Guard(SessionLock& lock, Stop&& stop)
            : lock_(lock), unwinding_(std::uncaught_exceptions()), attempt_(lock.lock(stop)) {}
        ~Guard() {
            if (attempt_ != LockAttempt::Taken) return;
            if (std::uncaught_exceptions() > unwinding_) lock_.poison_.store(1, std::memory_order_release);
            lock_.unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        // Nothing was taken; attempt() says why.
        bool refused() const noexcept { return attempt_ != LockAttempt::Taken; }
        LockAttempt attempt() const noexcept { return attempt_; }

    private:
        SessionLock& lock_;
        int unwinding_;
        LockAttempt attempt_;
    };

private:
    // The threads waiting for a session lock right now, each with the lock it
    // waits for: the one piece of process-wide state here, because a cycle
    // can run through the locks of any sessions. An entry lives on its
    // waiting thread's stack from just before the wait to just after the lock
    // was taken. A thread changes its entry only under the mutex, and while
    // it has one it is inside lock() and releases nothing, so a walk of the
    // chain under the mutex sees holders that stay put: a cycle found is
    // real. Of the threads that close a cycle, the last to enter sees every
    // other one's entry, so every cycle is found. Holders stored without the
    // mutex are stored before their thread's next entry, so the walk sees
    // them too.
    class Waits {
    public:
        struct Entry {
            std::thread::id thread;
            const SessionLock* lock;
            Entry* next = nullptr;
        };

        // Enters `entry`, unless its lock's holder waits, directly or
        // through other waiting holders, for a lock that entry's thread
        // holds: then nothing is entered and the answer is false.
        static bool enter(Entry& entry) noexcept {
            Waits& w = instance();
            std::lock_guard guard(w.mutex_);
            // Each step moves to a waiting thread; a chain longer than the
            // entries there are has gone round a cycle that does not reach
            // this thread (it cannot form: its last member would have
            // refused), and ends the walk.
            std::size_t steps = 0;
            for (const SessionLock* wanted = entry.lock; steps <= w.count_; ++steps) {
                const std::thread::id holder = wanted->holder_.load(std::memory_order_acquire);
                if (holder == entry.thread) return false;
                if (holder == std::thread::id()) break;
                const Entry* waiting = w.find(holder);
                if (waiting == nullptr) break;
                wanted = waiting->lock;
            }
            entry.next = w.head_;
            w.head_ = &entry;
            ++w.count_;
            return true;
        }

        // Leaves an entered entry when it goes.
        struct Leave {
            explicit Leave(Entry& e) noexcept : entry(e) {}
            Entry& entry;
            Leave(const Leave&) = delete;
            Leave& operator=(const Leave&) = delete;
            ~Leave() { leave(entry); }
        };

        static void leave(Entry& entry) noexcept {
            Waits& w = instance();
            std::lock_guard guard(w.mutex_);
            for (Entry** at = &w.head_; *at != nullptr; at = &(*at)->next) {
                if (*at == &entry) {
                    *at = entry.next;
                    --w.count_;
                    return;
                }
            }
        }

    private:
        // Never destroyed: daemon threads may still wait for session locks
        // while the process exits.
        static Waits& instance() noexcept {
            static Waits* const waits = new Waits;
            return *waits;
        }

        const Entry* find(std::thread::id thread) const noexcept {
            for (const Entry* e = head_; e != nullptr; e = e->next)
                if (e->thread == thread) return e;
            return nullptr;
        }

        std::mutex mutex_;
        Entry* head_ = nullptr;
        std::size_t count_ = 0;
    };

    // Sleeping on the lock byte is a condition variable's wait, not an
    // atomic wait: the standard library of the Windows toolchain implements
    // atomic waits through a shared pool that can lose a wake-up, and a lost
    // wake-up here is a session that never answers again. The byte is
    // changed by unlock() before the mutex is taken for the wake-up, and
    // tested under the mutex before each sleep, so no wake-up is lost.
    // Answers false when `until` came with the byte still marked.
    bool sleep_while_waited(std::chrono::steady_clock::time_point until) {
        std::unique_lock guard(sleep_mutex_);
        return sleep_.wait_until(guard, until, [&] { return state_.load(std::memory_order_relaxed) != kWaited; });
    }

    void wake_one() noexcept {
        {
            std::lock_guard guard(sleep_mutex_);
        }
        sleep_.notify_one();
    }

    static constexpr uint8_t kFree = 0;
    static constexpr uint8_t kHeld = 1;
    static constexpr uint8_t kWaited = 2;

    std::mutex sleep_mutex_;
    std::condition_variable sleep_;

    std::atomic<uint8_t> state_{kFree};
    std::atomic<uint8_t> poison_{0};
    std::atomic<std::thread::id> holder_{};
};

}  // namespace kestro::py
