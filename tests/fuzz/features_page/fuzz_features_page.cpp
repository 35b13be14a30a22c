// Page 0xE1 from arbitrary bytes, with the offered operations printed.
#include "fuzz/fuzz_input.h"
#include "protocol/caps/caps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    const VpdPage page{fuzz::exact_vector(data, size), kFeaturesPage};
    const auto features = parse_features_page(page);
    if (!features) {
        // An error must name page 0xE1, and a truncation must report the whole input as received
        // and need more.
        fuzz::check_truncation(features.error(), kFeaturesPage, size);
        return 0;
    }
    // A parsed page's data_types keeps within this mask, and any parsed page's offered operations
    // print as non-empty text.
    if ((features->data_types & ~0x7F7F7F3F3Full) != 0) std::abort();
    if (fmt_offered_operations(*features).empty()) std::abort();
    return 0;
}
