// A Perforation page body from arbitrary bytes.
#include "fuzz/fuzz_input.h"
#include "protocol/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    const fuzz::ExactCopy input(data, size);
    const auto readings = parse_perforation_info(input.span());
    if (!readings) return 0;
    // A parse that yields n readings needs at least 4 + 4n input bytes; three readings from fewer
    // than 16 bytes abort the run.
    if (4 + 4 * readings->size() > size) std::abort();
    for (const auto& r : *readings)
        if (r.perf_decimal > 127) std::abort();
    return 0;
}
