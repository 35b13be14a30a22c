// The log domain of cleaning: L(v) = log2(v + 1) × 4095.9375 in single
// precision, so 0 maps to 0 and 65535 to 65535. Samples reach it through the
// 65536-entry LOG_TABLE, built once per process; write-back uses the inverse.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "dust/buffer.h"

namespace kestro {

using LogTable = std::array<float, 65536>;

inline constexpr float LOG_SCALE = 4095.9375f;

// L(v) computed with the platform's single-precision log2; the formula of
// every table entry, and of the few constants derived from samples.
float log_units(uint16_t v);

// Fills the entries first..last (inclusive) of a table.
void build_log_table(LogTable& table, uint16_t first, uint16_t last);

// LOG_TABLE: built on the first call by any thread, under a once-only guard,
// and kept until the process ends.
const LogTable& init_log_table();

// The inverse used at write-back: 2^(x × r) − 1, r the float nearest
// 1/4095.9375, rounded to the nearest integer and clamped to 0..65535.
uint16_t sample_from_log(float x);

// Maps one chunk of samples through LOG_TABLE (building it first if needed).
// `out` holds at least as many entries as `in`.
void log_lookup_chunk(std::span<const uint16_t> in, std::span<float> out);

// L of every sample into `out` (at least as long as the plane), in parallel
// chunks of 65536 samples.
void log_plane_into(std::span<const uint16_t> plane, std::span<float> out);

// The same into a buffer made for the call.
dust::Buffer<float> log_plane_from_u16(std::span<const uint16_t> plane);

// The inverse of every value of a chunk. `out` holds at least as many entries as `in`.
void u16_row_from_log(std::span<const float> in, std::span<uint16_t> out);

}  // namespace kestro
