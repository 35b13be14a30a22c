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
    // Records the sleep as one, and moves time forward by it in steps of
    // kInterruptPoll, asking the calling thread's interrupt check after
    // each: an interrupt that comes at a moment of virtual time is seen then.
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
// The same for a wait that the caller's interrupt cuts short, as a transfer
// the caller cancels: time passes in steps of kInterruptPoll, the calling
// thread's interrupt check asked after each. False when it was interrupted.
bool let_time_pass_watching(Clock& clock, Duration d);

}  // namespace kestro::emulator
