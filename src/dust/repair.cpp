#include "dust/repair.h"

#include <cmath>

namespace kestro {

namespace {

constexpr float DISK4_KERNEL = 1.0f / 69.0f;
constexpr float DISK2_KERNEL = 1.0f / 21.0f;
constexpr float BINOMIAL_SCALE = 0.0625f;

// Half-widths of the column runs, row offset −4..4 and −2..2.
constexpr int DISK4_RUNS[9] = {2, 3, 4, 4, 4, 4, 4, 3, 2};
constexpr int DISK2_RUNS[5] = {1, 2, 2, 2, 1};
constexpr float BINOMIAL[3] = {1.0f, 2.0f, 1.0f};

// Infrared-only sums, for the neighbours of the four-neighbour search.
struct IrSums {
    float t = 0.0f;
    float ir = 0.0f;
};

float mean(float sum, float t) { return t > 0.0f ? sum * (1.0f / t) : 0.0f; }

// The run of columns x − half .. x + half cut to the plane; false when empty.
bool column_run(std::ptrdiff_t x, int half, std::size_t columns, std::size_t& first, std::size_t& last) {
    std::ptrdiff_t lo = x - half;
    std::ptrdiff_t hi = x + half;
    if (lo < 0) lo = 0;
    if (hi > static_cast<std::ptrdiff_t>(columns) - 1) hi = static_cast<std::ptrdiff_t>(columns) - 1;
    if (lo > hi) return false;
    first = static_cast<std::size_t>(lo);
    last = static_cast<std::size_t>(hi);
    return true;
}

void accumulate_ir(IrSums& sums, float kernel, const RepairContext& c, std::size_t first, std::size_t last) {
    for (std::size_t q = first; q <= last; ++q) {
        const float t = c.weight[q] * kernel;
        sums.t += t;
        sums.ir += t * c.ir_corr[q];
    }
}

// A disk given by its rows' half-widths, centred on (x, y).
template <std::size_t N, class Add>
void sum_disk(const int (&runs)[N], std::size_t x, std::size_t y, const RepairContext& c, Add&& add) {
    constexpr int reach = static_cast<int>(N / 2);
    for (int dy = -reach; dy <= reach; ++dy) {
        const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y) + dy;
        if (row < 0 || row >= static_cast<std::ptrdiff_t>(c.rows)) continue;
        std::size_t first = 0, last = 0;
        if (!column_run(static_cast<std::ptrdiff_t>(x), runs[dy + reach], c.columns, first, last)) continue;
        const std::size_t base = static_cast<std::size_t>(row) * c.columns;
        add(base + first, base + last);
    }
}

// The binomial 3 × 3 kernel around (x, y): each pixel on its own, as its
// kernel weight differs along the row.
template <class Add>
void sum_binomial(std::size_t x, std::size_t y, const RepairContext& c, Add&& add) {
    for (int dy = -1; dy <= 1; ++dy) {
        const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y) + dy;
        if (row < 0 || row >= static_cast<std::ptrdiff_t>(c.rows)) continue;
        for (int dx = -1; dx <= 1; ++dx) {
            const std::ptrdiff_t col = static_cast<std::ptrdiff_t>(x) + dx;
            if (col < 0 || col >= static_cast<std::ptrdiff_t>(c.columns)) continue;
            const std::size_t q = static_cast<std::size_t>(row) * c.columns + static_cast<std::size_t>(col);
            add(BINOMIAL[dy + 1] * BINOMIAL[dx + 1] * BINOMIAL_SCALE, q);
        }
    }
}

// The infrared detail d1, d2, d3 of the pixel (x, y) from infrared sums only.
std::array<float, 3> ir_detail(const RepairContext& c, std::size_t x, std::size_t y) {
    IrSums s4, s2, sb;
    sum_disk(DISK4_RUNS, x, y, c, [&](std::size_t f, std::size_t l) { accumulate_ir(s4, DISK4_KERNEL, c, f, l); });
    sum_disk(DISK2_RUNS, x, y, c, [&](std::size_t f, std::size_t l) { accumulate_ir(s2, DISK2_KERNEL, c, f, l); });
    sum_binomial(x, y, c, [&](float k, std::size_t q) { accumulate_ir(sb, k, c, q, q); });
    const float m4 = mean(s4.ir, s4.t);
    const float m2 = mean(s2.ir, s2.t);
    const float mb = mean(sb.ir, sb.t);
    return {m2 - m4, mb - m2, c.ir_corr[y * c.columns + x] - mb};
}

}  // namespace

void accumulate_color_regression(ColorSums& sums, float kernel, const RepairContext& c, std::size_t first,
                                 std::size_t last) {
    const LogTable& log = c.log;
    for (std::size_t q = first; q <= last; ++q) {
        const float t = c.weight[q] * kernel;
        sums.t += t;
        sums.ir += t * c.ir_corr[q];
        sums.red += t * log[c.red[q]];
        sums.green += t * log[c.green[q]];
        sums.blue += t * log[c.blue[q]];
    }
}

float dead_zone(float s, float lo, float hi, float a, float b) {
    const float lower = hi < 0.0f ? a * lo : b * lo;
    if (s < lower) return s - lower;
    const float upper = hi < 0.0f ? b * hi : a * hi;
    if (s > upper) return s - upper;
    return 0.0f;
}

float grain_noise(uint32_t p, unsigned channel) {
    const uint64_t wide = p;
    const uint64_t k = (wide * 4 + channel) ^ (wide >> 28);
    uint64_t h = k * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return static_cast<float>(h & 0xFFFFFFu) * (1.0f / 16777216.0f) - 0.5f;
}

float add_grain(float v, uint32_t p, unsigned channel, float floor, float ceiling) {
    if (!(floor < v && v < ceiling)) return v;
    const float s = channel == 2 ? 0.025f : 0.015f;
    const float band = (ceiling - v) * ((v - floor) * (4.0f / ((ceiling - floor) * (ceiling - floor))));
    const float grain = grain_noise(p, channel) * band * s * v;
    const float out = v + grain;
    return floor < out && out < ceiling ? out : v;
}

std::optional<std::array<float, 3>> repair_dust_pixel(const RepairContext& c, uint32_t p) {
    const DustState& st = c.state;
    const std::size_t x = p % c.columns;
    const std::size_t y = p / c.columns;

    // 1. Sums over the three neighbourhoods, row runs written out.
    ColorSums s4, s2, sb;
    sum_disk(DISK4_RUNS, x, y, c,
             [&](std::size_t f, std::size_t l) { accumulate_color_regression(s4, DISK4_KERNEL, c, f, l); });
    sum_disk(DISK2_RUNS, x, y, c,
             [&](std::size_t f, std::size_t l) { accumulate_color_regression(s2, DISK2_KERNEL, c, f, l); });
    sum_binomial(x, y, c, [&](float k, std::size_t q) { accumulate_color_regression(sb, k, c, q, q); });

    // 2. Infrared detail at the three scales.
    const float ir4 = mean(s4.ir, s4.t);
    const float ir2 = mean(s2.ir, s2.t);
    const float irb = mean(sb.ir, sb.t);
    std::array<float, 3> lo = {ir2 - ir4, irb - ir2, c.ir_corr[p] - irb};
    std::array<float, 3> hi = lo;

    // 3. Ranges widened by the four neighbours inside the plane.
    if (st.neighbour_search) {
        auto widen = [&](std::size_t nx, std::size_t ny) {
            const std::array<float, 3> d = ir_detail(c, nx, ny);
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::fmin(lo[k], d[k]);
                hi[k] = std::fmax(hi[k], d[k]);
            }
        };
        if (x > 0) widen(x - 1, y);
        if (x + 1 < c.columns) widen(x + 1, y);
        if (y > 0) widen(x, y - 1);
        if (y + 1 < c.rows) widen(x, y + 1);
    }

    // 4. Confidences of the three detail terms.
    const float k1 = std::fmin(2.0f * s2.t, 1.0f);
    const float k2 = sb.t;
    const float k3 = c.weight[p] * c.weight[p];

    // 5. Each channel.
    const float sums4[3] = {s4.red, s4.green, s4.blue};
    const float sums2[3] = {s2.red, s2.green, s2.blue};
    const float sumsb[3] = {sb.red, sb.green, sb.blue};
    const uint16_t scanned[3] = {c.red[p], c.green[p], c.blue[p]};
    std::array<float, 3> out{};
    for (unsigned ch = 0; ch < 3; ++ch) {
        const float lp = c.log[scanned[ch]];
        const float m4 = mean(sums4[ch], s4.t);
        const float m2 = mean(sums2[ch], s2.t);
        const float mb = mean(sumsb[ch], sb.t);
        const float s1 = (m2 - m4) * st.detail_scale;
        const float s2v = (mb - m2) * st.detail_scale;
        const float s3 = (lp - mb) * st.detail_scale;
        const float* dz = &st.dead_zone[ch * 6];
        const float e1 = dead_zone(s1, lo[0], hi[0], dz[0], dz[1]);
        const float e2 = dead_zone(s2v, lo[1], hi[1], dz[2], dz[3]);
        const float e3 = dead_zone(s3, lo[2], hi[2], dz[4], dz[5]);
        // The clear-film term: how far the neighbourhood's corrected infrared
        // lies below the clear-film level, scaled by the channel's gain.
        // Corrected infrared has the strength offset taken off, so below full
        // strength clear film sits above ir_ref and the repair falls short of
        // the full correction by the gain times the offset (about 3 % of the
        // brightness at strength 0.97, nothing at strength 1 with row 0).
        float v = m4 + st.ir_gain[ch] * (st.ir_ref - ir4);
        v = v + k1 * e1;
        v = v + k2 * e2;
        v = v + k3 * e3;
        out[ch] = add_grain(v, p, ch, st.grain_floor, st.grain_ceiling);
    }

    // 6. Raise-only: a value at or below 0 fails; none may fall below the scan.
    if (st.raise_only) {
        for (unsigned ch = 0; ch < 3; ++ch)
            if (!(out[ch] > 0.0f)) return std::nullopt;
        for (unsigned ch = 0; ch < 3; ++ch) {
            const float lp = c.log[scanned[ch]];
            if (out[ch] < lp) out[ch] = lp;
        }
    }
    return out;
}

void repair_job(const RepairContext& context, std::span<uint32_t> indices, std::span<uint16_t> samples) {
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const auto values = repair_dust_pixel(context, indices[i]);
        if (!values) {
            indices[i] = NO_PIXEL;
            continue;
        }
        u16_row_from_log(*values, samples.subspan(3 * i, 3));
    }
}

}  // namespace kestro
