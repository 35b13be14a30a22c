// Page 0xE3 from arbitrary bytes.
#include "fuzz/fuzz_input.h"
#include "protocol/caps/caps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    const VpdPage page{fuzz::exact_vector(data, size), kCcdMeasurementPage};
    const auto ccd = parse_ccd_measurement_page(page);
    if (!ccd) {
        // A failed parse must name this page and, if it reports a truncation, give exactly the
        // input size as received.
        fuzz::check_truncation(ccd.error(), kCcdMeasurementPage, size);
        return 0;
    }
    // Byte 10 carries the point count, so a successful parse must yield that many points.
    if (ccd->points.size() != page.bytes[10]) std::abort();
    return 0;
}
