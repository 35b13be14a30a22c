#include "dust/pool.h"

namespace kestro::dust {

tbb::task_arena& data_pool() {
    // Never destroyed: the pool lives until the process ends, and tearing an
    // arena down during static destruction would race the runtime's own exit.
    static tbb::task_arena* const arena = [] {
        auto* a = new tbb::task_arena();
        a->initialize();
        return a;
    }();
    return *arena;
}

}  // namespace kestro::dust
