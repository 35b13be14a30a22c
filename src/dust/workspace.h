// The frame-sized working buffers of a cleaning: two float buffers (the
// corrected infrared and the clean weights; the calibration's log planes
// before them) and one block of three byte masks, whose storage later holds
// the defect list and the repaired samples when they fit.
//
// A cleaning makes one for its call (clean_frame), so that nothing of a
// frame's size outlives the call, and hands it from the calibration on to
// dust removal. A caller may lend one it keeps instead: a frame of the same
// number of pixels as the last then finds its buffers made and their pages
// already mapped, and a frame of another size has the old buffers freed
// before its own are made, so the two never count together. Every pass
// writes each entry it later reads, so whatever a buffer held from an
// earlier step or an earlier cleaning is never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dust/buffer.h"

namespace kestro::dust {

class Workspace {
public:
    // Makes the buffers hold a frame of n pixels: kept when they were made
    // for n pixels (the masks made again if they were freed), else freed,
    // then made for n.
    void prepare(std::size_t n);
    // Frees every buffer.
    void release();
    // Frees the block of masks alone; prepare makes it again.
    void release_masks();

    // The pixels the buffers were made for (0 when there are none).
    std::size_t pixels() const noexcept { return pixels_; }
    // n floats each.
    std::span<float> first_floats() noexcept { return first_; }
    std::span<float> second_floats() noexcept { return second_; }
    // 3 × n bytes, 16-byte aligned; empty after release_masks.
    std::span<uint8_t> masks() noexcept { return masks_; }

private:
    std::size_t pixels_ = 0;
    Buffer<float> first_;
    Buffer<float> second_;
    Buffer<uint8_t> masks_;
};

}  // namespace kestro::dust
