/*
 * Virtual time is one atomic nanosecond count that only moves forward. Each sleep is logged under
 * the mutex, then applied through advance, which saturates at the int64 maximum. Watched waits let
 * time pass in kInterruptPoll steps and check the thread's interrupt and hurried-stop state after
 * each. let_time_pass advances a VirtualClock directly and really sleeps on any other clock.
 */
#include "emulator/virtual_clock.h"

#include <algorithm>
#include <limits>

#include "util/interrupt.h"

namespace kestro::emulator {

TimePoint VirtualClock::now() { return TimePoint(Duration(ns_.load(std::memory_order_acquire))); }

void VirtualClock::sleep_for(Duration d) {
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
    }
    advance(d);
}

void VirtualClock::advance(Duration d) {
    if (d <= Duration::zero()) return;
    // Saturates rather than wraps: an unbounded wait parks time at the end.
    int64_t cur = ns_.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads cur, so concurrent advances all count; e.g. with
    // cur at max − 5 and d of 10, room is 5 and next is pinned to max.
    for (;;) {
        const int64_t room = std::numeric_limits<int64_t>::max() - cur;
        const int64_t next = d.count() > room ? std::numeric_limits<int64_t>::max() : cur + d.count();
        if (ns_.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) return;
    }
}

bool VirtualClock::sleep_watching(Duration d) {
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
    }
    // True only if no interrupt or hurried stop cut the wait short.
    return let_time_pass_watching(*this, d) == WaitEnd::Whole;
}

std::vector<Duration> VirtualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void VirtualClock::clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
}

WaitEnd let_time_pass_watching(Clock& clock, Duration d) {
    for (Duration passed{}; passed < d;) {
        const Duration step = std::min<Duration>(d - passed, kInterruptPoll);
        let_time_pass(clock, step);
        passed += step;
        if (interrupt_requested()) return WaitEnd::Interrupted;
        // Checked only before the final step, so a wait that has run its full length ends Whole
        // even if the answer wait is over.
        if (passed < d && answer_wait_over(passed)) return WaitEnd::Hurried;
    }
    return WaitEnd::Whole;
}

void let_time_pass(Clock& clock, Duration d) {
    // Only a VirtualClock skips the real wait; any other Clock blocks for d.
    if (auto* virtual_clock = dynamic_cast<VirtualClock*>(&clock)) {
        virtual_clock->advance(d);
    } else {
        clock.sleep_for(d);
    }
}

}  // namespace kestro::emulator
