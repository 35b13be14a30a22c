// The bodies of the parallel passes of dust removal, each over one chunk of
// samples or one row of a plane, and the loops that run them on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "dust/repair.h"
#include "dust/state.h"

namespace kestro {

// Corrected infrared of one chunk: (L(ir) − c × L(red)) × 1/(1 − c) − ir_offset,
// for as many samples as the shorter of the two inputs.
void corrected_infrared_row(std::span<const uint16_t> infrared, std::span<const uint16_t> red, std::span<float> out,
                            const DustState& state);

// Clean weight of one row: 1 for clean film, falling linearly below the
// clear-film level to 0.02; with the minimum filter, from the smallest
// corrected infrared of the pixel and its row neighbours.
void clean_weight_row(std::span<const float> ir_corr, std::span<float> weight, const DustState& state);

// 1 where the value is below the threshold, else 0 (one chunk).
void mask_below_threshold(std::span<const float> in, std::span<uint8_t> out, float threshold);

// One row eroded along itself with radius r: out[x] = in[x − r] & in[x] &
// in[x + r], columns past either end replaced by the end column.
void erode_mask_rows(std::span<const uint8_t> in, std::span<uint8_t> out, std::size_t r);

// row_run = erode(erode(opaque, 1), 3) along the rows (jobs of whole rows).
void mask_rows_pass(std::span<const uint8_t> opaque, std::span<uint8_t> row_run, std::size_t rows, std::size_t columns);

// Row y of a mask eroded along the columns with radius r: the pixel and the
// pixels r rows above and below, rows past either end replaced by the end row.
void erode_mask_row(std::span<const uint8_t> in, std::span<uint8_t> out_row, std::size_t rows, std::size_t columns,
                    std::size_t y, std::size_t r);

// column_run = erode(erode(opaque, 1), 3) along the columns (jobs of whole rows).
void mask_erode_pass(std::span<const uint8_t> opaque, std::span<uint8_t> column_run, std::size_t rows,
                     std::size_t columns);

// Row y of the defect mask: 1 for a darkened pixel that is neither clean
// film (in raise-only mode) nor inside or within 4 pixels of a large opaque area.
void combine_defect_masks(std::span<const float> weight, std::span<const uint8_t> row_run,
                          std::span<const uint8_t> column_run, std::span<uint8_t> defect_row, std::size_t rows,
                          std::size_t columns, std::size_t y, const DustState& state);

// The indices with defect = 1, ascending, written to place(count), the
// storage of count entries that place gives once they are counted; answers
// the filled span.
std::span<uint32_t> collect_defect_indices(std::span<const uint8_t> defect,
                                           const std::function<std::span<uint32_t>(std::size_t)>& place);

// Moves the defect-list entries whose repair succeeded (index not
// NO_PIXEL), with their three samples each, to the front in their order,
// in place; answers how many there are.
std::size_t mask_indices(std::span<uint32_t> list, std::span<uint16_t> samples);

}  // namespace kestro
