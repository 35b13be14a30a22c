// Repair of one dusty pixel: new red, green and blue values in log units,
// built from dust-weighted means of the surrounding film at three scales,
// with the colour detail the infrared detail explains cut away by a dead
// zone, and a small deterministic grain added.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dust/log_table.h"
#include "dust/state.h"

namespace kestro {

// What every repair of one run reads; nobody writes it while repairs run.
struct RepairContext {
    const DustState& state;
    std::span<const float> ir_corr;
    std::span<const float> weight;
    std::span<const uint16_t> red;
    std::span<const uint16_t> green;
    std::span<const uint16_t> blue;
    const LogTable& log;
    std::size_t rows = 0;
    std::size_t columns = 0;
};

// Weighted sums of one neighbourhood: total weight, then weight times the
// corrected infrared and the red, green and blue log values.
struct ColorSums {
    float t = 0.0f;
    float ir = 0.0f;
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
};

// Adds the pixels first..last (inclusive, one run of one row) to the sums,
// each weighted by its clean weight times `kernel`.
void accumulate_color_regression(ColorSums& sums, float kernel, const RepairContext& context, std::size_t first,
                                 std::size_t last);

// Colour detail s with what the infrared range [lo, hi] predicts removed.
float dead_zone(float s, float lo, float hi, float a, float b);

// The grain noise in [-0.5, 0.5) of pixel index p and channel (0 red, 1 green, 2 blue).
float grain_noise(uint32_t p, unsigned channel);

// v with the pixel's grain added when v and the result lie inside the band (floor, ceiling).
float add_grain(float v, uint32_t p, unsigned channel, float floor, float ceiling);

// The repaired red, green and blue values of pixel p, or none when the
// repair fails (raise-only and some value at or below 0).
std::optional<std::array<float, 3>> repair_dust_pixel(const RepairContext& context, uint32_t p);

// Marks a defect-list entry whose repair failed. Never a pixel index: a
// frame holds fewer than 2^32 pixels.
inline constexpr uint32_t NO_PIXEL = 0xFFFFFFFFu;

// Repairs the pixels `indices` (one chunk of the defect list). Entry i's
// red, green and blue values go, already turned back into 16-bit samples,
// to samples[3i], [3i + 1] and [3i + 2]; a failed repair writes no samples
// and replaces the entry's index by NO_PIXEL. So a listed pixel costs 10
// bytes: its index and three samples.
void repair_job(const RepairContext& context, std::span<uint32_t> indices, std::span<uint16_t> samples);

}  // namespace kestro
