// An interrupt check that trips as the user's Ctrl-C during a scan's warm-up
// does: once the unit has been warming a scan up for `after` (on the link's
// virtual clock; at once for zero), and it stays tripped from then on.
#pragma once

#include <optional>

#include "emulator/unit.h"
#include "util/clock.h"
#include "util/interrupt.h"

namespace kestro::testing {

class WarmUpInterrupt final : public InterruptCheck {
public:
    WarmUpInterrupt(emulator::Unit& unit, Clock& clock, Duration after = Duration::zero())
        : unit_(unit), clock_(clock), after_(after) {}
    unsigned interrupts() override {
        if (!tripped_ && unit_.scanning() && unit_.working()) {
            if (!seen_) seen_ = clock_.now();
            tripped_ = clock_.now() - *seen_ >= after_;
        }
        return tripped_ ? 1 : 0;
    }
    bool tripped() const { return tripped_; }

private:
    emulator::Unit& unit_;
    Clock& clock_;
    Duration after_;
    std::optional<TimePoint> seen_;
    bool tripped_ = false;
};

}  // namespace kestro::testing
