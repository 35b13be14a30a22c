#include "session/open_pass.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kestro {

namespace {

// The notes left by sessions that ended with a pass open, by location key:
// one per unit at most, taken by the next session there.
struct Ledger {
    std::mutex mutex;
    std::map<std::string, OpenPass> passes;
};

// Never destroyed: a daemon thread may still end a session, leaving its
// note, while the process exits.
Ledger& ledger() {
    static Ledger* const l = new Ledger;
    return *l;
}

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
    return whole_records(first_record, later_record, record_cycle, read % record_cycle, most, most);
}

void leave_open_pass(const DeviceAddress& location, const OpenPass& pass) {
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    l.passes.insert_or_assign(location_key(location), pass);
}

std::optional<OpenPass> take_open_pass(const DeviceAddress& location) {
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    const auto it = l.passes.find(location_key(location));
    if (it == l.passes.end()) return std::nullopt;
    OpenPass pass = it->second;
    l.passes.erase(it);
    return pass;
}

}  // namespace kestro
