// The pixel-stream decoder, fed arbitrary streams in arbitrary chunks.
//
// Input: byte 0 picks one of the layouts below; byte 1 holds options (bit 0
// attaches a CCD correction, bit 1 flushes after every chunk, bit 2 first
// offers planes that do not fit, bit 3 offers a view limit); then chunks, each
// a size byte followed by that many bytes (sizes 128 and up count in steps of
// 64 bytes: 64, 128, ...), the last one cut short where the input ends. Each
// chunk reaches the decoder as an exact-size heap copy, so AddressSanitizer
// sees any read past it.
//
// Checked: nothing crashes or reads out of bounds; refused planes are left
// as they were; after a flush the planes equal the plain per-sample rule over
// the whole blocks fed; the decoder never counts more blocks than the pass
// has; plane_view accepts the planes and limits its columns.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz/decoder/reference_decode.h"
#include "fuzz/fuzz_input.h"
#include "protocol/decode.h"

namespace {

using kestro::ImageLayout;
using kestro::reference::kLine;
using kestro::reference::kMulti;
using kestro::reference::layout;

// Layouts that reach every path of the decoder: lines staged in a tile or
// written straight to the planes, in strips of pixels; vector code and its
// scalar tails; averaged readings; multi-line blocks; passes without samples.
const std::vector<ImageLayout>& layouts() {
    static const std::vector<ImageLayout> all = {
        layout({1, 2, 3, 9}, 13, 40, 2),
        layout({1, 2, 3}, 13, 40, 1),
        layout({9, 1, 2}, 9, 24, 2, 3),
        layout({1, 9}, 5, 32, 1, 1, kMulti, 4, 4),
        layout({1, 9}, 300, 1, 2),
        layout({1, 2}, 5, 48, 1, 2, kMulti, 3, 8),
        layout({1, 9}, 17, 36, 2, 1, kMulti, 2, 3),
        layout({1}, 11, 1, 2),
        layout({1, 9}, 0, 5, 1),
        layout({2}, 3, 0, 1),
        layout({1, 2, 3, 9}, 5, 8, 2, 16),
        layout({3}, 1, 64, 1),
        layout({1, 2, 3}, 100, 6, 2),
        layout({9}, 8, 16, 2, 1, kMulti | kLine, 2, 4),
    };
    return all;
}

std::shared_ptr<const kestro::CcdCorrection> correction() {
    static const auto c = [] {
        auto made = std::make_shared<kestro::CcdCorrection>();
        made->tables.assign(2, std::vector<uint16_t>(kestro::kCcdTableSize));
        for (uint32_t v = 0; v < kestro::kCcdTableSize; ++v) {
            made->tables[0][v] = static_cast<uint16_t>(v ^ 0x5A5A);
            made->tables[1][v] = static_cast<uint16_t>(65535 - v);
        }
        return made;
    }();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    if (size < 2) return 0;
    const ImageLayout& l = layouts()[data[0] % layouts().size()];
    const uint8_t options = data[1];
    const bool correct = options & 1;
    const bool flush_each = options & 2;
    const bool misfit_first = options & 4;

    auto made = new_decoder(l);
    if (!made) std::abort();  // every layout above is one the decoder takes
    Decoder decoder = std::move(made).value();
    if (correct) decoder.attach_ccd_correction(correction());
    Planes planes;
    reset_planes(planes, decoder);

    std::vector<uint8_t> stream;
    std::size_t at = 2;
    std::optional<uint32_t> limit;
    if ((options & 8) && at < size) limit = data[at++];
    while (at < size) {
        const uint8_t code = data[at++];
        const std::size_t want = code < 128 ? code : static_cast<std::size_t>(code - 127) * 64;
        const std::size_t n = std::min(want, size - at);
        const fuzz::ExactCopy chunk(data + at, n);
        at += n;

        if (misfit_first) {
            Planes misfit = planes;
            misfit.color.emplace_back();
            const Planes before = misfit;
            if (decoder.push_block(chunk.span(), misfit).ok()) std::abort();
            if (misfit.color != before.color || misfit.infrared != before.infrared) std::abort();
        }
        if (!decoder.push_block(chunk.span(), planes).ok()) std::abort();
        stream.insert(stream.end(), chunk.span().begin(), chunk.span().end());
        if (flush_each && !decoder.flush(planes).ok()) std::abort();
        if (decoder.blocks_done() > decoder.block_count()) std::abort();
    }
    if (!decoder.flush(planes).ok() || decoder.staged_lines() != 0) std::abort();

    const Planes expected = reference::decode(l, stream, correct ? correction().get() : nullptr);
    if (planes.color != expected.color || planes.infrared != expected.infrared) std::abort();

    auto view = plane_view(l, planes, limit);
    if (!view) std::abort();
    if (view->columns > l.lines || (limit && view->columns > *limit)) std::abort();
    for (const auto& plane : view->color) {
        if (plane.size() != std::size_t{l.pixels} * l.lines) std::abort();
    }
    return 0;
}
