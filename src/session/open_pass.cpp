#include "session/open_pass.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "util/text.h"

namespace kestro {

namespace {

// The notes left by sessions that ended with a pass open, by location key:
// one per unit at most, taken by the next session there.
struct Ledger {
    std::mutex mutex;
    std::map<std::string, OpenPass> passes;
};

Ledger& ledger() {
    static Ledger l;
    return l;
}

std::string key_of(const DeviceAddress& location) { return ascii_lower(fmt_device_address(location)); }

}  // namespace

OpenPass OpenPass::of(const ImageLayout& layout) {
    OpenPass pass;
    pass.sample_bytes = layout.sample_bytes;
    pass.first_record = std::max<uint64_t>(layout.first_record, 1);
    pass.later_record = std::max<uint64_t>(layout.later_record, 1);
    pass.record_cycle = std::max<uint64_t>(layout.record_cycle, 1);
    pass.total = pass_bytes(layout);
    pass.past_total = layout.multi_line_registration;
    return pass;
}

uint64_t OpenPass::next_read(uint64_t most) const noexcept {
    if (first_record == later_record) return most - most % first_record;
    // A cycle opens with its first record; where the pass stands within the
    // cycle says which record comes next.
    uint64_t position = read % record_cycle;
    uint64_t total_asked = 0;
    for (;;) {
        const uint64_t record = position == 0 ? first_record : later_record;
        if (record > most - total_asked) return total_asked;
        total_asked += record;
        position = (position + record) % record_cycle;
    }
}

void leave_open_pass(const DeviceAddress& location, const OpenPass& pass) {
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    l.passes.insert_or_assign(key_of(location), pass);
}

std::optional<OpenPass> take_open_pass(const DeviceAddress& location) {
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    const auto it = l.passes.find(key_of(location));
    if (it == l.passes.end()) return std::nullopt;
    OpenPass pass = it->second;
    l.passes.erase(it);
    return pass;
}

}  // namespace kestro
