// A Boundary2 page body from arbitrary bytes: a table that parses builds
// back into a page that parses to the same table.
#include "fuzz/fuzz_input.h"
#include "protocol/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    const fuzz::ExactCopy input(data, size);
    const auto positions = parse_boundary_type2(input.span());
    if (!positions || positions->empty()) return 0;
    const auto page = build_boundary_type2(*positions);
    if (!page) std::abort();
    const auto again = parse_boundary_type2(*page);
    if (!again || *again != *positions) std::abort();
    return 0;
}
