// Page 0xC8 from arbitrary bytes.
#include "fuzz/fuzz_input.h"
#include "protocol/caps/caps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    const VpdPage page{fuzz::exact_vector(data, size), kPublishedFramesPage};
    const auto frames = parse_published_frames(page);
    // A parse failure is checked against the page code and the input size rather than simply
    // accepted.
    if (!frames) {
        fuzz::check_truncation(frames.error(), kPublishedFramesPage, size);
        return 0;
    }
    // Byte 4 of the page must match the number of frames returned, and each frame is valid exactly
    // when its length is nonzero.
    if (frames->size() != page.bytes[4]) std::abort();
    for (const auto& f : *frames)
        if (f.valid != (f.length != 0)) std::abort();
    return 0;
}
