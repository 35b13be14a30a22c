// A Cooperation page body from arbitrary bytes, as a record and as words of
// every element kind; every record prints.
#include "fuzz/fuzz_input.h"
#include "protocol/data_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    const fuzz::ExactCopy input(data, size);
    const auto record = parse_cooperation_record(input.span());
    if (record.has_value() != (size != 0)) std::abort();
    if (record && debug_string(*record).empty()) std::abort();
    for (uint8_t kind : {0, 1, 2, 3, 4}) {
        const auto body = decode_cooperation_body(kind, input.span());
        if (body.bytes.size() + 2 * body.u16.size() + 4 * body.u32.size() > size) std::abort();
    }
    return 0;
}
