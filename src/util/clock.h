// Clock: where the transports read the time and sleep. Production code runs
// on the steady clock; tests hand in a clock of their own so that time limits
// and back-off sleeps can be checked without waiting.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "util/interrupt.h"

namespace kestro {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    virtual void sleep_for(Duration d) = 0;
    // Sleeps `d` unless the call on this thread is interrupted meanwhile
    // (interrupt_requested, asked after every kInterruptPoll of it and at
    // its end): false then, as soon as it is seen.
    virtual bool sleep_watching(Duration d) {
        while (d > Duration::zero()) {
            const Duration step = std::min<Duration>(d, kInterruptPoll);
            sleep_for(step);
            d -= step;
            if (interrupt_requested()) return false;
        }
        return true;
    }
};

// The monotonic clock of the platform, with real sleeps.
class SteadyClock final : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration d) override {
        if (d > Duration::zero()) std::this_thread::sleep_for(d);
    }
};

// The one steady clock; it holds no state, so sharing it is free. Never
// destroyed: threads the process does not wait for may still read it at exit.
inline Clock& steady_clock() {
    static SteadyClock* const clock = new SteadyClock;
    return *clock;
}

}  // namespace kestro
