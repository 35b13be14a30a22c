#include "emulator/film.h"

#include <algorithm>

namespace kestro::emulator {

namespace {

uint64_t mix(uint64_t v) {
    v += 0x9E3779B97F4A7C15ull;
    v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
    v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
    return v ^ (v >> 31);
}

uint64_t hash(uint32_t seed, uint64_t a, uint64_t b, uint64_t c) {
    return mix(mix(mix(uint64_t{seed} ^ (a << 1)) ^ b) ^ (c << 3));
}

uint32_t mm(uint32_t tenths, uint32_t dpi) { return static_cast<uint32_t>(uint64_t{tenths} * dpi / 254); }

uint16_t clamp16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); }

}  // namespace

FilmStrip::FilmStrip(uint8_t holder_code, uint32_t optical_dpi, uint32_t seed)
    : dpi_(std::max<uint32_t>(optical_dpi, 1)), seed_(seed), perforated_(holder_code == 49 || holder_code == 50) {
    // 135: 36 mm frames 2 mm apart on a 35 mm strip, holes 2 mm long every
    // 4.75 mm in a 2.5 mm band at the edge. Roll film: 56 mm frames 3 mm
    // apart on a 61 mm strip.
    first_frame_ = mm(10, dpi_);
    frame_length_ = perforated_ ? mm(360, dpi_) : mm(560, dpi_);
    gap_ = perforated_ ? mm(20, dpi_) : mm(30, dpi_);
    perf_band_ = mm(25, dpi_);
    perf_pitch_ = std::max<uint32_t>(mm(475, dpi_) / 10, 1);
    perf_length_ = mm(200, dpi_) / 10;
    strip_width_ = perforated_ ? mm(350, dpi_) : mm(610, dpi_);
    // Dust over the first frames, a few steps to a few tens of steps wide.
    const uint32_t span = first_frame_ + 3 * (frame_length_ + gap_);
    for (uint32_t i = 0; i < 12; ++i) {
        const uint64_t h = hash(seed_, 0xD057, i, 0);
        specks_.push_back(Speck{static_cast<uint32_t>(h % std::max<uint32_t>(strip_width_, 1)),
                                static_cast<uint32_t>((h >> 20) % std::max<uint32_t>(span, 1)),
                                2 + static_cast<uint32_t>((h >> 40) % 12) * dpi_ / 2000});
    }
    // A hair running across the first frame.
    hair_ = Hair{0, int64_t{first_frame_} + frame_length_ / 3, int64_t{strip_width_},
                 int64_t{first_frame_} + frame_length_ / 2, std::max<uint32_t>(dpi_ / 1000, 1)};
}

bool FilmStrip::in_frame(uint32_t y) const {
    if (y < first_frame_) return false;
    return (y - first_frame_) % (frame_length_ + gap_) < frame_length_;
}

bool FilmStrip::in_perforation(uint32_t x, uint32_t y) const {
    if (!perforated_) return false;
    const bool band = x < perf_band_ || (x >= strip_width_ - perf_band_ && x < strip_width_);
    return band && x >= perf_band_ / 4 && (x < strip_width_ - perf_band_ / 4) && y % perf_pitch_ < perf_length_;
}

uint32_t FilmStrip::dirt(uint32_t x, uint32_t y) const {
    for (const Speck& s : specks_) {
        const int64_t dx = int64_t{x} - s.x;
        const int64_t dy = int64_t{y} - s.y;
        if (dx * dx + dy * dy <= int64_t{s.radius} * s.radius) return 60000;
    }
    // Distance from the hair's line, compared squared: |cross|^2 <= w^2 |d|^2.
    const int64_t ex = hair_.x1 - hair_.x0;
    const int64_t ey = hair_.y1 - hair_.y0;
    const int64_t cross = (int64_t{x} - hair_.x0) * ey - (int64_t{y} - hair_.y0) * ex;
    const int64_t len2 = ex * ex + ey * ey;
    // Only near the hair, which keeps the squares well inside 64 bits.
    const int64_t near = int64_t{hair_.width} + 1;
    if (x <= strip_width_ && len2 > 0 && int64_t{y} + near >= std::min(hair_.y0, hair_.y1) &&
        int64_t{y} <= std::max(hair_.y0, hair_.y1) + near) {
        if (cross * cross <= int64_t{hair_.width} * hair_.width * len2) return 52000;
    }
    return 0;
}

uint16_t FilmStrip::transmittance(uint32_t x, uint32_t y, uint8_t channel) const {
    if (in_perforation(x, y)) return 65535;
    int64_t t = 0;
    if (!in_frame(y)) {
        // Film base: the orange mask, clear to infrared.
        switch (channel) {
            case 1: t = 50000; break;
            case 2: t = 35000; break;
            case 3: t = 20000; break;
            case kInfraredChannel: t = 60000; break;
            default: t = 35000; break;
        }
    } else {
        const uint32_t within = (y - first_frame_) % (frame_length_ + gap_);
        const int64_t fx = int64_t{std::min(x, strip_width_)} * 65535 / std::max<uint32_t>(strip_width_, 1);
        const int64_t fy = int64_t{within} * 65535 / std::max<uint32_t>(frame_length_, 1);
        const int64_t r = 6000 + fx * 3 / 4;
        const int64_t g = 6000 + fy * 3 / 4;
        const int64_t b = 6000 + (fx + fy) * 3 / 8;
        const int64_t texture = static_cast<int64_t>(hash(seed_, x / 3, y / 3, channel) & 0xFFF) - 0x800;
        switch (channel) {
            case 1: t = r + texture; break;
            case 2: t = g + texture; break;
            case 3: t = b + texture; break;
            case kInfraredChannel: t = 58000 + texture / 8; break;
            default: t = (r + g + b) / 3 + texture; break;
        }
    }
    const uint32_t covered = dirt(x, y);
    t = t * (65535 - covered) / 65535;
    return clamp16(t);
}

uint32_t expose(uint16_t transmittance, uint32_t exposure, uint32_t gain, uint32_t full_scale_exposure,
                uint32_t full_scale) {
    const uint64_t e = exposure == 0 ? full_scale_exposure : exposure;
    const uint64_t fse = std::max<uint32_t>(full_scale_exposure, 1);
    // transmittance x full scale x exposure fits 64 bits (16 + 16 + 32).
    const uint64_t full = std::min<uint32_t>(full_scale, 65535);
    const uint64_t num = uint64_t{transmittance} * full * e;
    const uint64_t den = 65535 * fse;
    const uint64_t whole = num / den;
    if (whole > full * 256) return full_scale;
    // Gain in 1/256 steps, the remainder kept so that unit gain is exact.
    const uint64_t g = std::min<uint32_t>(gain, 65535);
    const uint64_t v = (whole * g + (num % den) * g / den) / 256;
    return static_cast<uint32_t>(std::min<uint64_t>(v, full_scale));
}

}  // namespace kestro::emulator
