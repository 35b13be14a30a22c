#include "dust/remove.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "dust/buffer.h"
#include "dust/log_table.h"
#include "dust/passes.h"
#include "dust/pool.h"
#include "dust/repair.h"
#include "dust/state.h"
#include "dust/workspace.h"

namespace kestro {

namespace {

std::size_t clamp_index(std::ptrdiff_t i, std::size_t size) {
    if (i < 0) return 0;
    if (static_cast<std::size_t>(i) >= size) return size - 1;
    return static_cast<std::size_t>(i);
}

// Repairs per job of the repair pass: each costs a few hundred lookups.
constexpr std::size_t REPAIR_GRAIN = 256;
// Listed pixels per job of the write-back: each costs about a cache miss.
constexpr std::size_t WRITE_GRAIN = 4096;

// Rows per job of the mask passes: about one chunk of samples.
std::size_t rows_per_job(std::size_t columns) { return std::max<std::size_t>(1, dust::CHUNK / columns); }

// Eight mask bytes at once, to pass over a run of zeros.
uint64_t load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The element-wise loops below run in blocks of BLOCK elements, each block a
// loop of fixed length over pointers that alias nothing written: compilers
// turn such a block into vector instructions (at -O2 too, where a loop of
// unknown length stays scalar), and each element still gets exactly the
// arithmetic of the one-by-one loop that finishes the run.
constexpr std::size_t BLOCK = 16;

// out[x] = a[x] & b[x] & c[x] for x in 0..count.
void and3(const uint8_t* __restrict a, const uint8_t* __restrict b, const uint8_t* __restrict c,
          uint8_t* __restrict out, std::size_t count) {
    std::size_t x = 0;
    for (; x + BLOCK <= count; x += BLOCK)
        for (std::size_t k = 0; k < BLOCK; ++k) out[x + k] = a[x + k] & b[x + k] & c[x + k];
    for (; x < count; ++x) out[x] = a[x] & b[x] & c[x];
}

// The clean weight of a corrected infrared value: 1 for clean film, falling
// linearly below the clear-film level to 0.02.
struct WeightOf {
    float clear;
    float slope;
    float operator()(float v) const {
        float w = (clear - v) * slope + 1.0f;
        w = std::max(w, 0.02f);
        return std::min(w, 1.0f);
    }
};

// out[x] = weight_of(in[x]) for x in 0..count.
void weights_of(const float* __restrict in, float* __restrict out, std::size_t count, WeightOf weight_of) {
    std::size_t x = 0;
    for (; x + BLOCK <= count; x += BLOCK)
        for (std::size_t k = 0; k < BLOCK; ++k) out[x + k] = weight_of(in[x + k]);
    for (; x < count; ++x) out[x] = weight_of(in[x]);
}

// out[x] = weight_of(min(in[x − 1], in[x], in[x + 1])) for x in 1..count − 1.
void weights_of_least3(const float* __restrict in, float* __restrict out, std::size_t count, WeightOf weight_of) {
    auto least = [](float a, float b, float c) { return std::min(std::min(a, b), c); };
    std::size_t x = 1;
    for (; x + BLOCK < count; x += BLOCK)
        for (std::size_t k = 0; k < BLOCK; ++k) out[x + k] = weight_of(least(in[x + k - 1], in[x + k], in[x + k + 1]));
    for (; x + 1 < count; ++x) out[x] = weight_of(least(in[x - 1], in[x], in[x + 1]));
}

// out[x] = 1 where in[x] is below the threshold, else 0, for x in 0..count.
void below(const float* __restrict in, uint8_t* __restrict out, std::size_t count, float threshold) {
    std::size_t x = 0;
    for (; x + BLOCK <= count; x += BLOCK)
        for (std::size_t k = 0; k < BLOCK; ++k) out[x + k] = in[x + k] < threshold ? 1 : 0;
    for (; x < count; ++x) out[x] = in[x] < threshold ? 1 : 0;
}

// One pixel of the defect mask: 1 when no large opaque area is near (none of
// the four run bytes is set) and the pixel is darkened (weight below 1) or
// any weight counts.
uint8_t defect_of(uint8_t above, uint8_t below, uint8_t left, uint8_t right, float weight, bool any_weight) {
    return static_cast<uint8_t>(((above | below | left | right) == 0) & ((weight < 1.0f) | any_weight));
}

// defect_of for x in 0..count, the run bytes and weights already at the pixels.
void defects_of(const uint8_t* __restrict above, const uint8_t* __restrict below, const uint8_t* __restrict left,
                const uint8_t* __restrict right, const float* __restrict weight, uint8_t* __restrict out,
                std::size_t count, bool any_weight) {
    std::size_t x = 0;
    for (; x + BLOCK <= count; x += BLOCK)
        for (std::size_t k = 0; k < BLOCK; ++k)
            out[x + k] = defect_of(above[x + k], below[x + k], left[x + k], right[x + k], weight[x + k], any_weight);
    for (; x < count; ++x) out[x] = defect_of(above[x], below[x], left[x], right[x], weight[x], any_weight);
}

}  // namespace

void corrected_infrared_row(std::span<const uint16_t> infrared, std::span<const uint16_t> red, std::span<float> out,
                            const DustState& state) {
    const LogTable& log = init_log_table();
    const float c = state.c;
    const float k = 1.0f / (1.0f - c);
    const float offset = state.ir_offset;
    const std::size_t n = std::min(infrared.size(), red.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = (log[infrared[i]] - c * log[red[i]]) * k - offset;
}

void clean_weight_row(std::span<const float> ir_corr, std::span<float> weight, const DustState& state) {
    const std::size_t n = ir_corr.size();
    const WeightOf weight_of{state.clear_level, state.weight_slope};
    if (!state.min_filter || n < 2) {
        weights_of(ir_corr.data(), weight.data(), n, weight_of);
        return;
    }
    weight[0] = weight_of(std::min(ir_corr[0], ir_corr[1]));
    weights_of_least3(ir_corr.data(), weight.data(), n, weight_of);
    weight[n - 1] = weight_of(std::min(ir_corr[n - 2], ir_corr[n - 1]));
}

void mask_below_threshold(std::span<const float> in, std::span<uint8_t> out, float threshold) {
    below(in.data(), out.data(), in.size(), threshold);
}

void erode_mask_rows(std::span<const uint8_t> in, std::span<uint8_t> out, std::size_t r) {
    const std::size_t n = in.size();
    if (n == 0) return;
    const std::size_t last = n - 1;
    const std::size_t head = std::min(r, n);     // columns whose left partner is clamped
    const std::size_t tail = n > r ? n - r : 0;  // first column whose right partner is clamped
    for (std::size_t x = 0; x < head; ++x) out[x] = in[0] & in[x] & in[std::min(x + r, last)];
    if (tail > head) and3(&in[head - r], &in[head], &in[head + r], &out[head], tail - head);
    for (std::size_t x = std::max(head, tail); x < n; ++x) out[x] = in[x - r] & in[x] & in[last];
}

void mask_rows_pass(std::span<const uint8_t> opaque, std::span<uint8_t> row_run, std::size_t rows,
                    std::size_t columns) {
    dust::for_ranges(rows, rows_per_job(columns), [&](std::size_t first, std::size_t last) {
        std::vector<uint8_t> row_step(columns);  // this job's current row of erode(opaque, 1)
        for (std::size_t y = first; y < last; ++y) {
            erode_mask_rows(opaque.subspan(y * columns, columns), row_step, 1);
            erode_mask_rows(row_step, row_run.subspan(y * columns, columns), 3);
        }
    });
}

void erode_mask_row(std::span<const uint8_t> in, std::span<uint8_t> out_row, std::size_t rows, std::size_t columns,
                    std::size_t y, std::size_t r) {
    const std::size_t up = y >= r ? y - r : 0;
    const std::size_t down = std::min(y + r, rows - 1);
    and3(in.data() + up * columns, in.data() + y * columns, in.data() + down * columns, out_row.data(), columns);
}

void mask_erode_pass(std::span<const uint8_t> opaque, std::span<uint8_t> column_run, std::size_t rows,
                     std::size_t columns) {
    // column_run = erode(column_step, 3) with column_step = erode(opaque, 1):
    // each job makes the three rows of column_step that one row of
    // column_run reads as it needs them.
    dust::for_ranges(rows, rows_per_job(columns), [&](std::size_t first, std::size_t last) {
        std::vector<uint8_t> step(3 * columns);
        const std::span<uint8_t> above(step.data(), columns), at(step.data() + columns, columns),
            below(step.data() + 2 * columns, columns);
        for (std::size_t y = first; y < last; ++y) {
            erode_mask_row(opaque, above, rows, columns, y >= 3 ? y - 3 : 0, 1);
            erode_mask_row(opaque, at, rows, columns, y, 1);
            erode_mask_row(opaque, below, rows, columns, std::min(y + 3, rows - 1), 1);
            and3(above.data(), at.data(), below.data(), column_run.data() + y * columns, columns);
        }
    });
}

void combine_defect_masks(std::span<const float> weight, std::span<const uint8_t> row_run,
                          std::span<const uint8_t> column_run, std::span<uint8_t> defect_row, std::size_t rows,
                          std::size_t columns, std::size_t y, const DustState& state) {
    const std::size_t base = y * columns;
    const uint8_t* above = row_run.data() + clamp_index(static_cast<std::ptrdiff_t>(y) - 4, rows) * columns;
    const uint8_t* below = row_run.data() + clamp_index(static_cast<std::ptrdiff_t>(y) + 4, rows) * columns;
    const uint8_t* along = column_run.data() + base;
    const float* w = weight.data() + base;
    uint8_t* out = defect_row.data();
    const bool any_weight = !state.raise_only;
    // The four columns at either end find their run neighbours clamped to the row.
    auto edge = [&](std::size_t x) {
        const std::size_t left = clamp_index(static_cast<std::ptrdiff_t>(x) - 4, columns);
        const std::size_t right = clamp_index(static_cast<std::ptrdiff_t>(x) + 4, columns);
        out[x] = defect_of(above[x], below[x], along[left], along[right], w[x], any_weight);
    };
    const std::size_t head = std::min<std::size_t>(4, columns);
    const std::size_t tail = columns > 4 ? columns - 4 : 0;
    for (std::size_t x = 0; x < head; ++x) edge(x);
    if (tail > head)
        defects_of(above + head, below + head, along + head - 4, along + head + 4, w + head, out + head, tail - head,
                   any_weight);
    for (std::size_t x = std::max(head, tail); x < columns; ++x) edge(x);
}

std::size_t mask_indices(std::span<uint32_t> list, std::span<uint16_t> samples) {
    std::size_t kept = 0;
    while (kept < list.size() && list[kept] != NO_PIXEL) ++kept;
    for (std::size_t i = kept; i < list.size(); ++i) {
        if (list[i] == NO_PIXEL) continue;
        list[kept] = list[i];
        for (std::size_t c = 0; c < 3; ++c) samples[3 * kept + c] = samples[3 * i + c];
        ++kept;
    }
    return kept;
}

std::span<uint32_t> collect_defect_indices(std::span<const uint8_t> defect,
                                           const std::function<std::span<uint32_t>(std::size_t)>& place) {
    // Nearly every byte is 0: skip eight at a time.
    const std::size_t n = defect.size();
    return dust::filter_ascending_into(
        n, [&](std::size_t i) { return defect[i] != 0; },
        [&](std::size_t i) { return i % 8 == 0 && i + 8 <= n && load8(&defect[i]) == 0; }, place);
}

std::size_t remove_dust(std::span<uint16_t> red, std::span<uint16_t> green, std::span<uint16_t> blue,
                        std::span<const uint16_t> infrared, const Calibration& calibration, std::size_t rows,
                        std::size_t columns, const CleanSettings& settings) {
    dust::Workspace workspace;
    return remove_dust(red, green, blue, infrared, calibration, rows, columns, settings, workspace);
}

std::size_t remove_dust(std::span<uint16_t> red, std::span<uint16_t> green, std::span<uint16_t> blue,
                        std::span<const uint16_t> infrared, const Calibration& calibration, std::size_t rows,
                        std::size_t columns, const CleanSettings& settings, dust::Workspace& workspace) {
    if (rows == 0 || columns == 0) return 0;
    const std::size_t n = rows * columns;
    if (n / columns != rows || n >= (std::size_t{1} << 32)) return 0;
    if (red.size() < n || green.size() < n || blue.size() < n || infrared.size() < n) return 0;

    // 1. The run's constants; the log table; the buffers.
    const DustProfile& profile = DUST_PROFILES[settings.profile < DUST_PROFILES.size() ? settings.profile : 0];
    const DustState state = make_dust_state(settings, profile, calibration);
    const LogTable& log = init_log_table();
    workspace.prepare(n);
    const std::span<float> ir_corr = workspace.first_floats();
    const std::span<float> weight = workspace.second_floats();
    const std::span<uint8_t> masks = workspace.masks();

    // 2, 3, 4. Corrected infrared, clean weight and opaque mask, row by row
    // in one pass, so that each row of corrected infrared is read back while
    // it is still in the cache.
    const std::span<uint8_t> opaque = masks.first(n);
    dust::for_rows(rows, [&](std::size_t y) {
        const std::size_t at = y * columns;
        const std::span<float> ir_row = ir_corr.subspan(at, columns);
        corrected_infrared_row(infrared.subspan(at, columns), red.subspan(at, columns), ir_row, state);
        clean_weight_row(ir_row, weight.subspan(at, columns), state);
        mask_below_threshold(ir_row, opaque.subspan(at, columns), state.opaque_threshold);
    });

    // 5. Row erosions: 1 where 9 pixels along the row are opaque. Each job
    // keeps only its current row of the radius-1 step.
    const std::span<uint8_t> row_run = masks.subspan(n, n);
    mask_rows_pass(opaque, row_run, rows, columns);

    // 6. Column erosions: 1 where 9 pixels along the column are opaque.
    const std::span<uint8_t> column_run = masks.subspan(2 * n, n);
    mask_erode_pass(opaque, column_run, rows, columns);

    // 7. Defect mask, in the storage of the opaque mask, which nothing reads
    // any more.
    const std::span<uint8_t> defect = opaque;
    dust::for_rows(rows, [&](std::size_t y) {
        combine_defect_masks(weight, row_run, column_run, defect.subspan(y * columns, columns), rows, columns, y,
                             state);
    });

    // 8. Defect list. A listed pixel is its index and, once repaired, its
    // three new samples: 10 bytes. When every listed pixel's 10 bytes fit in
    // the storage of the two runs, which nothing reads any more, the list and
    // the samples go there, one after the other. Else the list gets a buffer
    // of its own, and the masks are freed before the samples get theirs.
    const std::size_t list_at = (n + 7) & ~std::size_t{7};
    const std::size_t room = masks.size() > list_at ? masks.size() - list_at : 0;
    dust::Buffer<uint32_t> own_list;
    dust::Buffer<uint16_t> own_samples;
    bool in_masks = false;
    std::span<uint32_t> list = collect_defect_indices(defect, [&](std::size_t count) {
        in_masks = count <= room / 10;
        if (in_masks) return std::span<uint32_t>(reinterpret_cast<uint32_t*>(masks.data() + list_at), count);
        own_list = dust::Buffer<uint32_t>(count);
        return std::span<uint32_t>(own_list);
    });
    if (list.empty()) return 0;

    // 9. Repair every listed pixel against the planes as scanned.
    const std::size_t listed = list.size();
    std::span<uint16_t> samples;
    if (in_masks) {
        samples = std::span<uint16_t>(reinterpret_cast<uint16_t*>(masks.data() + list_at + 4 * listed), 3 * listed);
    } else {
        workspace.release_masks();
        own_samples = dust::Buffer<uint16_t>(3 * listed);
        samples = own_samples;
    }
    {
        const RepairContext context{state, ir_corr, weight, red, green, blue, log, rows, columns};
        dust::for_ranges(listed, REPAIR_GRAIN, [&](std::size_t begin, std::size_t end) {
            repair_job(context, list.subspan(begin, end - begin), samples.subspan(3 * begin, 3 * (end - begin)));
        });
    }

    // 10. Keep the repairs that succeeded.
    const std::size_t kept = mask_indices(list, samples);

    // 11. Write back the three planes side by side; in raise-only mode no
    // sample gets darker.
    auto write_back = [&](std::size_t channel, std::span<uint16_t> plane) {
        // The listed pixels are distinct, so the jobs write disjoint samples.
        dust::for_ranges(kept, WRITE_GRAIN, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const uint32_t p = list[i];
                const uint16_t s = samples[3 * i + channel];
                plane[p] = state.raise_only ? std::max(plane[p], s) : s;
            }
        });
    };
    dust::run_together([&] { write_back(0, red); }, [&] { write_back(1, green); }, [&] { write_back(2, blue); });

    // 12.
    return kept;
}

}  // namespace kestro
