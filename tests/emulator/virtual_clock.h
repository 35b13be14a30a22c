// VirtualClock: a clock whose time moves only when something waits on it. A
// sleep, or a transfer that runs out its limit, moves it forward at once, so
// tests of time limits, back-off and retry pauses take no real time. The
// emulated links run on the clock their units read: a VirtualClock in C++
// tests, the steady clock where the mechanism must take real time.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "util/clock.h"

namespace kestro::emulator {

class VirtualClock final : public Clock {
public:
    TimePoint now() override;
    // Records the sleep and moves time forward by it.
    void sleep_for(Duration d) override;
    // Records the sleep as one, and lets it pass as a watched wait
    // (let_time_pass_watching): an interrupt that comes at a moment of
    // virtual time is seen then.
    bool sleep_watching(Duration d) override;
    // Moves time forward without a sleep (a transfer that waited).
    void advance(Duration d);

    // Every sleep so far, in order.
    std::vector<Duration> sleeps() const;
    void clear_sleeps();

private:
    // Nanoseconds since an arbitrary start well clear of the clock's ends.
    std::atomic<int64_t> ns_{int64_t{1'000'000'000'000}};
    mutable std::mutex mutex_;
    std::vector<Duration> sleeps_;
};

// Lets `d` pass on `clock` the way a wait nobody slept for does (a transfer
// that runs out its limit): a VirtualClock moves forward without recording a
// sleep; any other clock is waited on for real.
void let_time_pass(Clock& clock, Duration d);
// How a watched wait ended: it ran its whole length, the caller's interrupt
// cut it short, or a stop the user hurried ended a wait for the unit's
// answer (answer_wait_over, util/interrupt.h).
enum class WaitEnd : uint8_t { Whole, Interrupted, Hurried };
// The same as let_time_pass for a wait the host may cut short, as it
// cancels a transfer: time passes in steps of kInterruptPoll, and after
// each the calling thread's interrupt check is asked and, inside an answer
// wait, whether a hurried stop ends it.
WaitEnd let_time_pass_watching(Clock& clock, Duration d);

}  // namespace kestro::emulator
