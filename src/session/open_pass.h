// The image pass a unit holds open, as this process knows it: its sample
// width, its records and how much of it was read. A session keeps the note
// of the pass it started while the unit may still hold it; a session that
// ends before the unit let the pass go leaves the note at the unit's
// location, where the next session of this process at that location takes
// it. That session can then read the pass off in the whole records the unit
// takes, which no READ of a guessed length is on units whose records are
// lines.
//
// The notes left are process-wide state by nature (a note outlives the
// session that wrote it, and only this process could have written it): one
// small map of location keys, compared as LocationHold compares them.
#pragma once

#include <cstdint>
#include <optional>

#include "device/discovery.h"
#include "protocol/layout.h"

namespace kestro {

struct OpenPass {
    uint8_t sample_bytes = 1;
    uint64_t first_record = 1;  // the ImageLayout's READ units
    uint64_t later_record = 1;
    uint64_t record_cycle = 1;
    uint64_t total = 0;  // pass_bytes of the layout
    // The unit may hand out more than `total` (multi-line registration).
    bool past_total = false;
    uint64_t read = 0;  // bytes the unit handed out so far

    static OpenPass of(const ImageLayout& layout);

    // Whether every byte the pass holds was handed out: the unit ended it
    // with its last byte.
    bool read_whole() const noexcept { return !past_total && read >= total; }
    // The largest READ of whole records, from where the pass stands, that
    // asks for at most `most` bytes (0: not even one record fits).
    uint64_t next_read(uint64_t most) const noexcept;

    bool operator==(const OpenPass&) const = default;
};

// Leaves the note of a pass the unit at `location` may still hold, in place
// of any left there before.
void leave_open_pass(const DeviceAddress& location, const OpenPass& pass);
// The note left at `location`, taken away; nothing when none was left.
std::optional<OpenPass> take_open_pass(const DeviceAddress& location);

}  // namespace kestro
