// Interrupts: whether the call running on a thread must stop, such as for the
// user's Ctrl-C. Every wait on a unit asks, at every layer, at least every
// kInterruptPoll: the transports' pauses and transfer waits (a transfer in
// flight is cancelled where the link can cancel one), the executor's
// not-ready polls, the wait for a location a listing holds, the pass
// pipeline's waits for the reader. Nothing here knows of Python: the check
// is whatever the caller put in place for the thread (InterruptScope).
//
// Stopping the unit after a call was interrupted (ABORT, reading a scan off)
// must not be cut short by the interrupt that asked for it, but a second
// interrupt must end it at once: inside a StopScope only the call's second
// and later interrupts count. A stop in a call the user interrupted is
// hurried (hurrying_stop): the transports give the unit less time to take a
// command or answer it, and what the unit leaves unanswered is left to the
// next open. Any other stop keeps every limit.
#pragma once

#include <chrono>

namespace kestro {

// How often a wait on a unit asks the calling thread's check at least.
inline constexpr std::chrono::milliseconds kInterruptPoll{100};

// In a hurried stop, how long the unit may take to take a command or to
// answer it before it counts as not answering. A unit that is there answers
// at once.
inline constexpr std::chrono::milliseconds kHurriedAnswerLimit{500};

class InterruptCheck {
public:
    // How many interrupts have come for the call so far: 0 until the first;
    // it never goes down.
    virtual unsigned interrupts() = 0;
    // How many of those the user made (Ctrl-C): all of them, unless the
    // check also counts the call's own word to stop (a pass stopped because
    // its progress callable cancelled it, or its decoding failed).
    virtual unsigned user_interrupts() { return interrupts(); }
    // Whether any thread may ask this check, not only the one whose call it
    // watches: a pass's reader thread then asks it too.
    virtual bool any_thread() const { return false; }

protected:
    ~InterruptCheck() = default;
};

// Makes `check` (null: none) the calling thread's check for the scope and
// puts the one before it back at the end.
class InterruptScope {
public:
    explicit InterruptScope(InterruptCheck* check) noexcept;
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    InterruptCheck* previous_;
};

// A stop of the unit that the first interrupt must not cut short; a second
// one abandons it. Scopes nest (a stop within a stop).
class StopScope {
public:
    StopScope() noexcept;
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;
};

// Whether the call on this thread must stop now: its check has counted an
// interrupt, or inside a StopScope a second one. False without a check.
bool interrupt_requested();

// How many interrupts the calling thread's check has counted (0 without one),
// whether or not a stop puts the first aside.
unsigned interrupt_count();

// The calling thread's check when any thread may ask it, else null.
InterruptCheck* shared_interrupt_check() noexcept;

// How many of the calling thread's interrupts the user made (0 without a
// check).
unsigned user_interrupt_count();

// Whether this thread is stopping the unit (inside a StopScope).
bool stopping_unit() noexcept;

// Whether this thread stops the unit in a call the user interrupted, or
// asks a unit that went quiet (QuietUnitStop).
bool hurrying_stop();

// A stop of a unit that left a command unanswered after the user's
// interrupt in an earlier call (the close that follows that call): it is
// hurried from its start, and a link that cannot end a wait at
// kHurriedAnswerLimit sends nothing at all. Nests like StopScope.
class QuietUnitStop {
public:
    QuietUnitStop() noexcept;
    ~QuietUnitStop();
    QuietUnitStop(const QuietUnitStop&) = delete;
    QuietUnitStop& operator=(const QuietUnitStop&) = delete;

private:
    StopScope stop_;
};

// Whether this thread asks a unit that went quiet (inside a QuietUnitStop).
bool asking_quiet_unit() noexcept;

// A link whose wait for an answer cannot be cut short counts here each
// command of a hurried stop that the unit answered only after
// kHurriedAnswerLimit; the caller reads the count before and after a
// command, per thread.
void count_late_answer() noexcept;
unsigned late_answer_count() noexcept;

// A wait for the unit to take or answer a command (its phase, the first
// packet of its data, its status; not the rest of its data). When the stop
// it serves is hurried while it waits (the user's first interrupt comes in
// the middle of it), it ends as timed out once it has waited `hurried` in
// all: the links' transfer waits ask answer_wait_over between their slices.
// Scopes nest; the innermost counts.
class AnswerWait {
public:
    explicit AnswerWait(std::chrono::nanoseconds hurried) noexcept;
    ~AnswerWait();
    AnswerWait(const AnswerWait&) = delete;
    AnswerWait& operator=(const AnswerWait&) = delete;

private:
    AnswerWait* previous_;
    std::chrono::nanoseconds hurried_;
    friend bool answer_wait_over(std::chrono::nanoseconds waited);
};

// Whether a wait that has lasted `waited` so far must end now: it is an
// answer wait (AnswerWait) of a hurried stop and has waited its limit.
bool answer_wait_over(std::chrono::nanoseconds waited);

}  // namespace kestro
