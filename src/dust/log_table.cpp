/*
 * Converts 16-bit samples to log units and back. A single process-wide table holds the log value
 * of all 65536 sample values and is filled once under std::call_once. The forward conversions read
 * that table; the inverse computes exp2 directly. Plane conversion makes sure the table is built,
 * then splits the plane into pool chunks that each do plain lookups.
 */
#include "dust/log_table.h"

#include <cmath>
#include <mutex>

#include "dust/pool.h"

namespace kestro {

namespace {

LogTable LOG_TABLE;
std::once_flag log_table_once;

}  // namespace

float log_units(uint16_t v) { return std::log2(static_cast<float>(static_cast<uint32_t>(v) + 1u)) * LOG_SCALE; }

void build_log_table(LogTable& table, uint16_t first, uint16_t last) {
    // The counter is uint32_t so that last = 65535 can end the loop; a uint16_t counter would wrap
    // to 0 and never stop.
    for (uint32_t v = first; v <= last; ++v) table[v] = log_units(static_cast<uint16_t>(v));
}

const LogTable& init_log_table() {
    std::call_once(log_table_once, [] { build_log_table(LOG_TABLE, 0, 65535); });
    return LOG_TABLE;
}

uint16_t sample_from_log(float x) {
    constexpr float r = 1.0f / LOG_SCALE;
    const float y = std::exp2(x * r) - 1.0f;
    // x at or below 0 gives y at or below 0, so the answer is 0.
    if (!(y > 0.0f)) return 0;  // also catches NaN
    if (y >= 65535.0f) return 65535;
    return static_cast<uint16_t>(std::lround(y));
}

void log_lookup_chunk(std::span<const uint16_t> in, std::span<float> out) {
    const LogTable& table = init_log_table();
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = table[in[i]];
}

void log_plane_into(std::span<const uint16_t> plane, std::span<float> out) {
    // The table is built here on the calling thread, so every chunk job finds it ready before the
    // loop starts.
    init_log_table();
    dust::for_chunks(plane.size(), [&](std::size_t begin, std::size_t end) {
        log_lookup_chunk(plane.subspan(begin, end - begin), out.subspan(begin, end - begin));
    });
}

dust::Buffer<float> log_plane_from_u16(std::span<const uint16_t> plane) {
    dust::Buffer<float> out(plane.size());
    log_plane_into(plane, out);
    return out;
}

void u16_row_from_log(std::span<const float> in, std::span<uint16_t> out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = sample_from_log(in[i]);
}

}  // namespace kestro
