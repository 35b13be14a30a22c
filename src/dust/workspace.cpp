/*
 * Keeps the frame-sized buffers between prepare calls and frees them through release.
 */
#include "dust/workspace.h"

namespace kestro::dust {

void Workspace::prepare(std::size_t n) {
    if (pixels_ != n) {
        release();
        first_ = Buffer<float>(n);
        second_ = Buffer<float>(n);
        pixels_ = n;
    }
    // Checked on its own because release_masks can free the masks while pixels_ still equals n.
    if (masks_.size() != 3 * n) masks_ = Buffer<uint8_t>(3 * n);
}

void Workspace::release() {
    dust::release(first_);
    dust::release(second_);
    dust::release(masks_);
    pixels_ = 0;
}

void Workspace::release_masks() { dust::release(masks_); }

}  // namespace kestro::dust
