// A data-type reply from arbitrary bytes: its header, then its body as a
// Setup page.
#include "fuzz/fuzz_input.h"
#include "protocol/data_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    const fuzz::ExactCopy input(data, size);
    const auto header = parse_header(input.span());
    if (header.has_value() != (size >= kHeaderBytes)) std::abort();
    const auto page = parse_setup(input.span());
    if (page && 14 + 13 * page->entries.size() > size) std::abort();
    return 0;
}
