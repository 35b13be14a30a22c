// A window descriptor from arbitrary bytes: what decodes encodes back to a
// descriptor that decodes to the same window.
#include "fuzz/fuzz_input.h"
#include "protocol/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    const fuzz::ExactCopy input(data, size);
    const auto w = decode_window_descriptor(input.span());
    if (!w) {
        if (w.error().got != size || size >= kWindowDescriptorBytes) std::abort();
        return 0;
    }
    const auto again = decode_window_descriptor(encode_window_descriptor(*w));
    if (!again || !(*again == *w)) std::abort();
    return 0;
}
