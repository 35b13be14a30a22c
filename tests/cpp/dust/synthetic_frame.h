// A synthetic scanned frame for judging dust removal: a picture with smooth
// gradients, sharp-edged shapes and fine texture, film grain, an infrared
// plane that sees a little of the red image, and dust (opaque and
// semi-transparent specks, hairs) that darkens colour and infrared alike.
// The same frame without the dust is the ground truth. Deterministic for a
// given size, dust share and seed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestro::testing {

struct SyntheticFrame {
    std::size_t rows = 0, columns = 0;
    std::vector<uint16_t> truth[3];  // red, green, blue without dust
    std::vector<uint16_t> color[3];  // red, green, blue as scanned
    std::vector<uint16_t> infrared;  // as scanned
    std::vector<float> transmission; // share of light the dust lets through, 1 on clean film
    std::size_t dusty = 0;           // pixels with transmission below DUSTY
    static constexpr float DUSTY = 0.98f;
};

namespace synthetic_detail {

struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }
};

// A fast deterministic per-pixel hash for grain (roughly normal, unit variance).
inline float grain(uint64_t p, uint64_t salt) {
    uint64_t z = p * 0x9E3779B97F4A7C15ull + salt * 0xD1B54A32D192ED03ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i) sum += float((z >> (16 * i)) & 0xFFFF) * (1.0f / 65536.0f);
    return (sum - 2.0f) * 1.7320508f;
}

inline uint16_t to_sample(double v) { return static_cast<uint16_t>(std::clamp(std::lround(v), 0l, 65535l)); }

}  // namespace synthetic_detail

// rows × columns, with dust on about `dust_share` of the pixels.
inline SyntheticFrame make_synthetic_frame(std::size_t rows, std::size_t columns, double dust_share, uint64_t seed) {
    using namespace synthetic_detail;
    constexpr double PI = 3.14159265358979323846;
    SyntheticFrame f;
    f.rows = rows;
    f.columns = columns;
    const std::size_t n = rows * columns;
    Rng rng{seed};

    // The picture: smooth colour fields.
    std::vector<float> pic[3];
    for (auto& p : pic) p.resize(n);
    const double fx = 2 * PI / (double(columns) * 0.7), fy = 2 * PI / (double(rows) * 0.9);
    for (std::size_t y = 0; y < rows; ++y)
        for (std::size_t x = 0; x < columns; ++x) {
            const std::size_t p = y * columns + x;
            pic[0][p] = float(30000 + 15000 * std::sin(fx * x + 0.3) * std::cos(fy * y));
            pic[1][p] = float(28000 + 12000 * std::cos(fx * 0.8 * x - 0.5) * std::sin(fy * 1.3 * y + 1.0));
            pic[2][p] = float(22000 + 10000 * std::sin(fx * 1.2 * x + fy * 0.7 * y));
        }
    // Sharp-edged shapes and patches of fine texture.
    const std::size_t shapes = std::max<std::size_t>(4, n / 40000);
    for (std::size_t s = 0; s < shapes; ++s) {
        const double cx = rng.range(0, double(columns)), cy = rng.range(0, double(rows));
        const double size = rng.range(8, std::max(9.0, std::min(rows, columns) * 0.08));
        float col[3];
        for (float& v : col) v = float(rng.range(3000, 60000));
        const bool disc = rng.uniform() < 0.5;
        const bool texture = rng.uniform() < 0.4;
        const double period = rng.range(4, 12), angle = rng.range(0, PI);
        const long x0 = std::max(0l, long(cx - size)), x1 = std::min(long(columns) - 1, long(cx + size));
        const long y0 = std::max(0l, long(cy - size)), y1 = std::min(long(rows) - 1, long(cy + size));
        for (long y = y0; y <= y1; ++y)
            for (long x = x0; x <= x1; ++x) {
                const double dx = x - cx, dy = y - cy;
                if (disc && dx * dx + dy * dy > size * size) continue;
                const std::size_t p = std::size_t(y) * columns + std::size_t(x);
                const double along = dx * std::cos(angle) + dy * std::sin(angle);
                const float m = texture ? float(1.0 + 0.25 * std::sin(2 * PI * along / period)) : 1.0f;
                for (int c = 0; c < 3; ++c) pic[c][p] = (texture ? pic[c][p] : col[c]) * m;
            }
    }

    // Film grain (about 3 %, partly shared between the layers), the truth,
    // and clean infrared: about 45000, 3 % of the red log detail, 1 % grain.
    for (int c = 0; c < 3; ++c) f.truth[c].resize(n);
    std::vector<float> clean_ir(n);
    for (std::size_t p = 0; p < n; ++p) {
        const float shared = grain(p, seed);
        for (int c = 0; c < 3; ++c) {
            const float g = 1.0f + 0.03f * (0.6f * shared + 0.8f * grain(p, seed + 1 + c));
            f.truth[c][p] = to_sample(std::clamp(pic[c][p], 1500.0f, 63000.0f) * g);
        }
        const double red = std::max<double>(f.truth[0][p], 1.0);
        clean_ir[p] = float(45000.0 * std::pow(red / 30000.0, 0.03) * (1.0 + 0.01 * grain(p, seed + 7)));
    }

    // Dust: each piece's coverage of a pixel a, transmission 1 − a × (1 − t).
    f.transmission.assign(n, 1.0f);
    const std::size_t target = std::size_t(double(n) * dust_share);
    auto stamp = [&](double cx, double cy, double radius, float t, std::vector<float>& cover, long bx0, long by0,
                     long bw, long bh) {
        const long x0 = std::max(bx0, long(std::floor(cx - radius - 1)));
        const long x1 = std::min(bx0 + bw - 1, long(std::ceil(cx + radius + 1)));
        const long y0 = std::max(by0, long(std::floor(cy - radius - 1)));
        const long y1 = std::min(by0 + bh - 1, long(std::ceil(cy + radius + 1)));
        for (long y = y0; y <= y1; ++y)
            for (long x = x0; x <= x1; ++x) {
                const double d = std::hypot(x - cx, y - cy);
                const float a = float(std::clamp(radius + 0.5 - d, 0.0, 1.0));
                float& c = cover[std::size_t((y - by0) * bw + (x - bx0))];
                c = std::max(c, a * (1.0f - t));
            }
    };
    while (f.dusty < target) {
        const double kind = rng.uniform();
        const double cx = rng.range(0, double(columns)), cy = rng.range(0, double(rows));
        std::vector<std::pair<double, double>> path;
        double radius;
        float t;
        if (kind < 0.93) {  // a speck of two or three overlapping discs
            radius = rng.range(0.6, 3.5);
            t = kind < 0.55 ? float(rng.range(0.01, 0.08)) : float(rng.range(0.3, 0.75));
            const int parts = 2 + int(rng.uniform() * 2);
            for (int i = 0; i < parts; ++i)
                path.emplace_back(cx + rng.range(-radius, radius), cy + rng.range(-radius, radius));
        } else {  // a hair: a quadratic curve 1 to 2.5 pixels wide
            radius = rng.range(0.5, 1.25);
            t = float(rng.range(0.05, 0.3));
            const double len = rng.range(40, std::max(41.0, std::min(rows, columns) * 0.15));
            const double a0 = rng.range(0, 2 * PI), bend = rng.range(-0.6, 0.6) * len;
            const double ex = cx + len * std::cos(a0), ey = cy + len * std::sin(a0);
            const double mx = (cx + ex) / 2 - bend * std::sin(a0), my = (cy + ey) / 2 + bend * std::cos(a0);
            const int steps = int(len * 3);
            for (int i = 0; i <= steps; ++i) {
                const double u = double(i) / steps;
                path.emplace_back((1 - u) * (1 - u) * cx + 2 * u * (1 - u) * mx + u * u * ex,
                                  (1 - u) * (1 - u) * cy + 2 * u * (1 - u) * my + u * u * ey);
            }
        }
        double minx = 1e18, miny = 1e18, maxx = -1e18, maxy = -1e18;
        for (auto [x, y] : path) {
            minx = std::min(minx, x), maxx = std::max(maxx, x);
            miny = std::min(miny, y), maxy = std::max(maxy, y);
        }
        const long bx0 = std::max(0l, long(minx - radius - 2)), by0 = std::max(0l, long(miny - radius - 2));
        const long bx1 = std::min(long(columns) - 1, long(maxx + radius + 2));
        const long by1 = std::min(long(rows) - 1, long(maxy + radius + 2));
        if (bx1 < bx0 || by1 < by0) continue;
        const long bw = bx1 - bx0 + 1, bh = by1 - by0 + 1;
        std::vector<float> cover(std::size_t(bw * bh), 0.0f);
        for (auto [x, y] : path) stamp(x, y, radius, t, cover, bx0, by0, bw, bh);
        for (long y = by0; y <= by1; ++y)
            for (long x = bx0; x <= bx1; ++x) {
                const float a = cover[std::size_t((y - by0) * bw + (x - bx0))];
                if (a <= 0.0f) continue;
                float& tr = f.transmission[std::size_t(y) * columns + std::size_t(x)];
                const bool was = tr < SyntheticFrame::DUSTY;
                tr *= 1.0f - a;
                if (!was && tr < SyntheticFrame::DUSTY) ++f.dusty;
            }
    }

    for (int c = 0; c < 3; ++c) {
        f.color[c].resize(n);
        for (std::size_t p = 0; p < n; ++p) f.color[c][p] = to_sample(f.truth[c][p] * double(f.transmission[p]));
    }
    f.infrared.resize(n);
    for (std::size_t p = 0; p < n; ++p) f.infrared[p] = to_sample(clean_ir[p] * f.transmission[p]);
    return f;
}

}  // namespace kestro::testing
