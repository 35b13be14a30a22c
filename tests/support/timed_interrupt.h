// The user's Ctrl-C at moments of a clock's time (a link's virtual clock):
// the check counts one interrupt from `first` on, and a second from `second`
// on when one is given. The clock is safe to read on any thread, so a pass's
// reader thread asks the check too, and sees the moment where it comes.
#pragma once

#include <optional>

#include "util/clock.h"
#include "util/interrupt.h"

namespace kestro::testing {

class TimedInterrupt final : public InterruptCheck {
public:
    TimedInterrupt(Clock& clock, TimePoint first, std::optional<TimePoint> second = std::nullopt)
        : clock_(clock), first_(first), second_(second) {}
    // An interrupt `after` from now.
    static TimedInterrupt after(Clock& clock, Duration after) { return TimedInterrupt(clock, clock.now() + after); }

    unsigned interrupts() override {
        const TimePoint now = clock_.now();
        return (now >= first_ ? 1u : 0u) + (second_ && now >= *second_ ? 1u : 0u);
    }
    bool any_thread() const override { return true; }
    TimePoint at() const { return first_; }

private:
    Clock& clock_;
    TimePoint first_;
    std::optional<TimePoint> second_;
};

}  // namespace kestro::testing
