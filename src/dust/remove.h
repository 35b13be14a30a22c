// Dust removal: finds the pixels that dust, hairs and scratches darken in
// the infrared plane and rebuilds their red, green and blue samples from the
// surrounding clean film.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dust/profile.h"
#include "dust/workspace.h"

namespace kestro {

// Cleans the three colour planes in place (each rows × columns samples, row
// after row) with the infrared plane, and answers the number of pixels
// rebuilt. Planes shorter than rows × columns, or a frame of no rows or
// columns or of 2^32 pixels or more (indices are 32-bit), are left alone
// (answer 0).
std::size_t remove_dust(std::span<uint16_t> red, std::span<uint16_t> green, std::span<uint16_t> blue,
                        std::span<const uint16_t> infrared, const Calibration& calibration, std::size_t rows,
                        std::size_t columns, const CleanSettings& settings);

// The same in the buffers of `workspace`, made for this frame if they were
// not (dust/workspace.h): clean_frame hands on the buffers its calibration
// filled.
std::size_t remove_dust(std::span<uint16_t> red, std::span<uint16_t> green, std::span<uint16_t> blue,
                        std::span<const uint16_t> infrared, const Calibration& calibration, std::size_t rows,
                        std::size_t columns, const CleanSettings& settings, dust::Workspace& workspace);

}  // namespace kestro
