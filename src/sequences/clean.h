// Cleaning a scanned frame: checks that the pass carries red, green, blue and
// infrared planes, picks the unit family's dust profile, measures the
// infrared crosstalk on a reduced copy of the frame and removes the dust
// from the colour planes in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/model.h"
#include "dust/buffer.h"
#include "dust/profile.h"
#include "dust/workspace.h"
#include "error/error.h"
#include "protocol/layout.h"
#include "protocol/planes.h"
#include "util/result.h"

namespace kestro {

// Cleans the pass's planes in place and answers the number of pixels rebuilt.
// Fails with Unsupported "clean" (planes unchanged) when the pass lacks a
// red, green or blue plane, lacks the infrared plane, or holds no clear film.
// Its working buffers are made for the call and freed before it returns.
Result<std::size_t, ScannerError> clean_frame(Planes& planes, const ImageLayout& layout,
                                              std::optional<ScannerModel> model);

// The same in the buffers of `workspace` (dust/workspace.h), the calibration
// included, which the caller lends and keeps.
Result<std::size_t, ScannerError> clean_frame(Planes& planes, const ImageLayout& layout,
                                              std::optional<ScannerModel> model, dust::Workspace& workspace);

// The step m of the calibration's reduced copy for a frame of this many
// pixels: the integer square root of pixels / 2500000, at least 1.
std::size_t decimation_factor(std::size_t pixels);

// Every m-th sample of every m-th row; trailing rows and columns that do not
// fill a step of m are dropped.
dust::Buffer<uint16_t> decimate_plane(std::span<const uint16_t> plane, std::size_t columns, std::size_t m);

// The same into `out`, which holds at least (rows / m) × (columns / m) samples.
void decimate_plane_into(std::span<const uint16_t> plane, std::size_t columns, std::size_t m, std::span<uint16_t> out);

// The crosstalk of red into infrared and the clear-film infrared level,
// measured over the clear film of two planes of the same geometry; none when
// no pixel is clear film.
std::optional<Calibration> calibrate_infrared_crosstalk(std::span<const uint16_t> red,
                                                        std::span<const uint16_t> infrared, std::size_t rows,
                                                        std::size_t columns);

// The same with the two planes' log values written to `red_log` and
// `infrared_log`, each of at least rows × columns entries.
std::optional<Calibration> calibrate_infrared_crosstalk(std::span<const uint16_t> red,
                                                        std::span<const uint16_t> infrared, std::size_t rows,
                                                        std::size_t columns, std::span<float> red_log,
                                                        std::span<float> infrared_log);

// Whole-plane sums of the clear-film pass (raw infrared above 8847), each
// pixel weighted by its raw infrared squared.
struct ClearFilmSums {
    double sw = 0.0;  // sum of weights
    double sr = 0.0;  // weighted sum of red log values
    double si = 0.0;  // weighted sum of infrared log values
};

// Folds the pixels begin..end into the sums.
ClearFilmSums accumulate_clear_film(ClearFilmSums sums, std::span<const uint16_t> infrared,
                                    std::span<const float> red_log, std::span<const float> infrared_log,
                                    std::size_t begin, std::size_t end);

// Slope sums of the block pass.
struct SlopeSums {
    double num = 0.0;  // sum of ratio × weight
    double den = 0.0;  // sum of weight
};

// Adds the quarter slopes of the 8 × 8 block whose top-left pixel is
// (row, column), when all its 64 raw infrared samples are clear film.
void block_statistics(SlopeSums& sums, std::span<const uint16_t> infrared, std::span<const float> red_log,
                      std::span<const float> infrared_log, std::size_t columns, std::size_t row, std::size_t column);

// Folds the blocks begin..end (numbered row after row, columns / 8 per row).
SlopeSums block_statistics_job(SlopeSums sums, std::span<const uint16_t> infrared, std::span<const float> red_log,
                               std::span<const float> infrared_log, std::size_t columns, std::size_t begin,
                               std::size_t end);

}  // namespace kestro
