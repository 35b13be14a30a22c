// Page 0xC1 from arbitrary bytes.
#include "fuzz/fuzz_input.h"
#include "protocol/caps/caps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    const VpdPage page{fuzz::exact_vector(data, size), kMechanicsPage};
    const auto m = parse_mechanics_page(page);
    if (!m) {
        fuzz::check_truncation(m.error(), kMechanicsPage, size);
        return 0;
    }
    // A parsed page must have nonzero lines_at_once, pitch_rule 0–3, no flag bits outside 0x5C and
    // first_flags within four bits; anything else aborts.
    if (m->lines_at_once == 0 || m->pitch_rule > 3 || (m->flags & ~0x5C) != 0 || m->first_flags > 0x0F) std::abort();
    return 0;
}
