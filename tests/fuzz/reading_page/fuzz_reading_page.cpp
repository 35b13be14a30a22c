// Page 0xD1 from arbitrary bytes.
#include "fuzz/fuzz_input.h"
#include "protocol/caps/caps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    const VpdPage page{fuzz::exact_vector(data, size), kReadingPage};
    const auto reading = parse_reading_page(page);
    if (!reading) {
        fuzz::check_truncation(reading.error(), kReadingPage, size);
        return 0;
    }
    // A zero exposure_block_length must come with both exposure bounds at zero; any nonzero bound
    // without a block aborts the run.
    if (reading->exposure_block_length == 0 && (reading->exposure_min != 0 || reading->exposure_max != 0)) std::abort();
    return 0;
}
