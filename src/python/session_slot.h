// SessionSlot: what one Python Session object holds: its session lock in
// front of the state, which is Open (the library Session, by value) until it
// is closed, and Closed from then on; and the counter in which every call on
// the object registers for its duration. Nothing here touches Python, so that
// the lock and the state can be driven from many threads in plain C++.
//
// Dropping an Open state drops the library Session, which releases the unit
// (RELEASE UNIT when it was reserved) and closes its transport. Every way of
// dropping it (close, the last owner's drop, the slot's destructor) is a call
// of its own, with the close's rules.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/session_lock.h"
#include "session/executor.h"
#include "session/session.h"
#include "util/result.h"

namespace kestro::py {

// Why a call could not reach the session.
enum class SlotRefusal : uint8_t {
    Held,      // the calling thread holds the session lock already
    Deadlock,  // waiting for the lock would close a cycle of waiting sessions
    Stopped,   // the wait for the lock was given up: the thread's interrupt check, or close's give_up
    Poisoned,  // a fault unwound through the lock earlier
    Closed,    // the session was closed
};

class SessionSlot {
public:
    explicit SessionSlot(Session&& session) noexcept : state_(std::move(session)) {}
    SessionSlot(const SessionSlot&) = delete;
    SessionSlot& operator=(const SessionSlot&) = delete;
    // Dropping the slot drops an Open state as close does (drop_state), so
    // that a session still open when the interpreter shuts down keeps the
    // close's rules too.
    ~SessionSlot() { drop_state(); }

    // Runs `body` on the open session under the session lock, as a call of
    // its own (Session::begin_call), and answers its value, or why it did
    // not run. `body` takes a Session&. A fault
    // (exception) that escapes it poisons the lock and goes on unwinding.
    // While the lock is held elsewhere, the thread's interrupt check
    // (interrupt_requested) is asked about every 100 ms and can end the wait.
    template <class Body>
    auto with_session(Body&& body) -> Result<std::invoke_result_t<Body&, Session&>, SlotRefusal> {
        return with_session(std::forward<Body>(body), [] { return interrupt_requested(); });
    }

    // The same, with the wait for the lock given up (Stopped) when `give_up()`
    // answers true, asked about every 100 ms while the lock is held elsewhere.
    template <class Body, class GiveUp>
    auto with_session(Body&& body, GiveUp&& give_up) -> Result<std::invoke_result_t<Body&, Session&>, SlotRefusal> {
        SessionLock::Guard guard(lock_, give_up);
        if (guard.refused()) return err(refusal_of(guard.attempt()));
        if (lock_.poisoned()) return err(SlotRefusal::Poisoned);
        if (!state_) return err(SlotRefusal::Closed);
        state_->begin_call();
        if constexpr (std::is_void_v<std::invoke_result_t<Body&, Session&>>) {
            body(*state_);
            return {};
        } else {
            return body(*state_);
        }
    }

    // Closes the session under the session lock: the state becomes Closed
    // and the open session is dropped (the unit released) before the lock is
    // given back. Closing a Closed session does nothing.
    Result<void, SlotRefusal> close() {
        return close([]() noexcept { return false; });
    }

    // The same, giving the wait for the lock up (Stopped) when `give_up()`
    // answers true; it is asked about every 100 ms while the lock is held
    // elsewhere. A close given up touches nothing: the session stays open.
    template <class GiveUp>
    Result<void, SlotRefusal> close(GiveUp&& give_up) {
        SessionLock::Guard guard(lock_, give_up);
        if (guard.refused()) return err(refusal_of(guard.attempt()));
        if (lock_.poisoned()) return err(SlotRefusal::Poisoned);
        drop_state();
        return {};
    }

    // Drops the state without the lock. Only for the slot's last owner,
    // when nothing else can reach it any more.
    void drop_unlocked() { drop_state(); }

    // Whether the state is Open (a snapshot: only meaningful to the last owner).
    bool is_open_unlocked() const noexcept { return state_.has_value(); }
    bool poisoned() const noexcept { return lock_.poisoned(); }

    // A call registered in the borrow counter for its scope.
    class Borrow {
    public:
        explicit Borrow(SessionSlot& slot) noexcept : slot_(slot) {
            slot_.borrows_.fetch_add(1, std::memory_order_relaxed);
        }
        ~Borrow() { slot_.borrows_.fetch_sub(1, std::memory_order_relaxed); }
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;

    private:
        SessionSlot& slot_;
    };

    // Calls registered right now.
    std::size_t borrows() const noexcept { return borrows_.load(std::memory_order_relaxed); }

private:
    // The close is a call of its own: it asks the unit afresh, unless the
    // call before it left the unit quiet after an interrupt.
    void drop_state() {
        if (state_) state_->begin_call();
        std::optional<Session> dropped = std::exchange(state_, std::nullopt);
        dropped.reset();
    }

    static SlotRefusal refusal_of(LockAttempt attempt) noexcept {
        switch (attempt) {
            case LockAttempt::Deadlock: return SlotRefusal::Deadlock;
            case LockAttempt::Stopped: return SlotRefusal::Stopped;
            case LockAttempt::Taken:
            case LockAttempt::Held: break;
        }
        return SlotRefusal::Held;
    }

    SessionLock lock_;
    std::optional<Session> state_;
    std::atomic<std::size_t> borrows_{0};
};

}  // namespace kestro::py
