#include "emulator/film.h"

#include <algorithm>
#include <bit>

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

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

constexpr int64_t kPulses = 256;  // per perforation: four quarters of 64

// The film's grain: the standard deviation of its transmittance, per mille.
constexpr int64_t kGrain = 20;

// Four 16-bit parts of a hash summed and centred: nearly normal, with a
// standard deviation of kNormalSpread.
constexpr int64_t kNormalSpread = 37837;  // sqrt(4 x (65536^2 - 1) / 12)
int64_t normal_of(uint64_t h) {
    return static_cast<int64_t>((h & 0xFFFF) + ((h >> 16) & 0xFFFF) + ((h >> 32) & 0xFFFF) + (h >> 48)) - 131070;
}

uint64_t isqrt(uint64_t v) {
    uint64_t r = 0;
    // From the largest power of four not above v: the steps above it leave
    // r at 0 and v as it is.
    const int top = v == 0 ? 0 : (static_cast<int>(std::bit_width(v)) - 1) & ~1;
    for (uint64_t bit = uint64_t{1} << top; bit != 0; bit >>= 2) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

// n / d rounded to the nearest, halves away from zero (d > 0).
int64_t round_div(int64_t n, int64_t d) { return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d); }

// A share of 65536 drawn from a hash: lo + (hi - lo) x the share.
int64_t between(uint64_t h, int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>((h & 0xFFFF) * uint64_t(hi - lo) >> 16);
}

}  // namespace

FilmStrip::FilmStrip(Holder holder, const FilmSpec& spec, uint32_t seed)
    : holder_(std::move(holder)), kind_(spec.kind), seed_(seed) {
    const uint32_t dpi = std::max<uint32_t>(holder_.dpi, 1);
    const std::size_t places = holder_.places.size();
    const std::size_t n = std::min<std::size_t>(spec.frames.value_or(static_cast<uint32_t>(places)), places);
    for (std::size_t i = 0; i < n; ++i) {
        const FramePlace& p = holder_.places[i];
        FrameTruth truth{p.top, p.left, p.bottom, p.right, spec.content_of(static_cast<uint32_t>(i))};
        // The photograph: what it shows, how hard the light was (three in
        // ten flat, two in ten hard) and where its things lie.
        const uint64_t h = hash(seed_, 0x5CE7, i, 0);
        truth.scene = static_cast<Scene>(h % 4);
        const uint64_t c = (h >> 8) % 10;
        truth.contrast = c < 3 ? 250 : c < 8 ? 600 : 1000;
        frames_.push_back(truth);
        for (uint64_t k = 0; k < 3; ++k) tints_.push_back(static_cast<uint32_t>(hash(seed_, 0x7147, i, k) % 14000));
        Layout layout;
        layout.horizon = between(hash(seed_, 0x4012, i, 0), 18000, 46000);
        layout.split = between(hash(seed_, 0x4012, i, 1), 12000, 54000);
        layout.sky = between(hash(seed_, 0x4012, i, 2), 36000, 60000);
        layout.ground = between(hash(seed_, 0x4012, i, 3), 8000, 30000);
        const uint64_t shapes = 2 + hash(seed_, 0x4012, i, 4) % 5;
        for (uint64_t k = 0; k < shapes; ++k) {
            const uint64_t a = hash(seed_, 0x5A9E, i, k);
            const uint64_t b = hash(seed_, 0x5A9F, i, k);
            Shape shape;
            const int64_t cx = between(a, 4000, 61000);
            const int64_t cy = between(a >> 16, 4000, 61000);
            const int64_t hw = between(a >> 32, 2500, 16000);
            const int64_t hl = between(a >> 48, 2500, 14000);
            shape.x0 = cx - hw;
            shape.x1 = cx + hw;
            shape.y0 = cy - hl;
            shape.y1 = cy + hl;
            if (truth.scene == Scene::Landscape)
                shape.x1 = std::max(shape.x1, layout.horizon + 2000);  // standing on the ground
            shape.tone = between(b, 2000, 63000);
            shape.round = ((b >> 16) & 3) == 0 || truth.scene == Scene::Foliage;
            shape.textured = ((b >> 18) & 1) != 0;
            layout.shapes.push_back(shape);
        }
        if (truth.scene == Scene::Portrait) {
            // The figure, in the middle.
            layout.shapes.push_back(Shape{12000, 65535 + 20000, 20000, 45000, layout.ground, true, true});
        }
        layouts_.push_back(std::move(layout));
    }
    // The strip runs from the start of the axis to halfway to the next place
    // after its last frame (a millimetre past it when there is none).
    if (n > 0) {
        const uint32_t bottom = frames_.back().bottom;
        strip_end_ = n < places && holder_.places[n].top > bottom ? bottom + (holder_.places[n].top - bottom) / 2
                                                                  : bottom + mm(10, dpi);
        if (n == places && places >= 2 && holder_.places[1].top > holder_.places[0].bottom) {
            strip_end_ = bottom + (holder_.places[1].top - holder_.places[0].bottom) / 2;
        }
    }
    if (holder_.perforated) {
        // Holes 1.98 mm long, 12.7 mm to 15.5 mm from the middle of the
        // opening, the first anywhere within the first pitch.
        const uint64_t pitch = kPerforationNum * dpi / kPerforationDen;
        perf0_ = static_cast<uint32_t>(hash(seed_, 0x9E4F, 0, 0) % std::max<uint64_t>(pitch, 1));
        perf_length_ = mm(198, dpi) / 10;
        perf_inner_ = mm(127, dpi);
        perf_outer_ = mm(155, dpi);
    }
    if (spec.dust && n > 0) {
        // Dust over the first frames, a few steps to a few tens of steps
        // wide, and a hair across the first.
        const FrameTruth& first = frames_.front();
        const uint32_t span = std::max<uint32_t>(frames_[std::min<std::size_t>(n, 3) - 1].bottom - first.top, 1);
        const uint32_t width = std::max<uint32_t>(holder_.opening_right - holder_.opening_left, 1);
        for (uint32_t i = 0; i < 12; ++i) {
            const uint64_t h = hash(seed_, 0xD057, i, 0);
            specks_.push_back(Speck{holder_.opening_left + static_cast<uint32_t>(h % width),
                                    first.top + static_cast<uint32_t>((h >> 20) % span),
                                    2 + static_cast<uint32_t>((h >> 40) % 12) * dpi / 2000});
        }
        const uint32_t length = first.bottom - first.top;
        hair_ = Hair{int64_t{holder_.opening_left}, int64_t{first.top} + length / 3, int64_t{holder_.opening_right},
                     int64_t{first.top} + length / 2, std::max<uint32_t>(dpi / 1000, 1)};
        // The lines the dust covers, with room for the hair's width.
        dust_top_ = first.top;
        dust_bottom_ = first.top + span;
        for (const Speck& s : specks_) {
            dust_top_ = std::min(dust_top_, s.y - std::min(s.y, s.radius));
            dust_bottom_ = std::max(dust_bottom_, s.y + s.radius + 1);
        }
        dust_top_ -= std::min<uint32_t>(dust_top_, hair_->width + 2);
        dust_bottom_ += hair_->width + 2;
        const uint32_t bands = (dust_bottom_ - dust_top_ + kDustBand - 1) / kDustBand;
        std::vector<std::vector<uint32_t>> in_band(bands);
        for (uint32_t i = 0; i < specks_.size(); ++i) {
            const Speck& s = specks_[i];
            const uint32_t from = (s.y - std::min(s.y, s.radius) - dust_top_) / kDustBand;
            const uint32_t last = std::min((s.y + s.radius - dust_top_) / kDustBand, bands - 1);
            for (uint32_t b = from; b <= last; ++b) in_band[b].push_back(i);
        }
        band_start_.push_back(0);
        for (const auto& band : in_band) {
            band_specks_.insert(band_specks_.end(), band.begin(), band.end());
            band_start_.push_back(static_cast<uint32_t>(band_specks_.size()));
        }
    }
}

std::optional<std::size_t> FilmStrip::frame_at(uint32_t y) const {
    for (std::size_t i = 0; i < frames_.size(); ++i)
        if (y >= frames_[i].top && y < frames_[i].bottom) return i;
    return std::nullopt;
}

std::vector<uint32_t> FilmStrip::perforations() const {
    std::vector<uint32_t> tops;
    if (!holder_.perforated) return tops;
    const uint64_t dpi = std::max<uint32_t>(holder_.dpi, 1);
    for (uint64_t k = 0;; ++k) {
        const uint64_t top = perf0_ + k * kPerforationNum * dpi / kPerforationDen;
        if (top >= strip_end_) break;
        tops.push_back(static_cast<uint32_t>(top));
    }
    return tops;
}

PerforationCount FilmStrip::count_at(int64_t y) const {
    if (!holder_.perforated) return {};
    const int64_t dpi = std::max<uint32_t>(holder_.dpi, 1);
    // Pulses since a hole one pitch before the first: the count starts at 1
    // as the first hole passes the reading line.
    const int64_t steps =
        floor_div((y - int64_t{perf0_}) * kPulses * int64_t{kPerforationDen}, dpi * int64_t{kPerforationNum}) + kPulses;
    if (steps <= 0) return {};
    PerforationCount c;
    c.number = static_cast<uint16_t>(std::min<int64_t>(steps / kPulses, 65535));
    c.quarter = static_cast<uint8_t>((steps % kPulses) / 64);
    c.pulse = static_cast<uint8_t>(steps % 64);
    return c;
}

int64_t FilmStrip::position_of(const PerforationCount& count) const {
    const int64_t dpi = std::max<uint32_t>(holder_.dpi, 1);
    const int64_t steps = int64_t{count.number} * kPulses + int64_t{count.quarter % 4} * 64 + (count.pulse % 64);
    return int64_t{perf0_} +
           ceil_div((steps - kPulses) * dpi * int64_t{kPerforationNum}, kPulses * int64_t{kPerforationDen});
}

bool FilmStrip::in_film(uint32_t x, uint32_t y) const {
    (void)y;
    const int64_t middle = (int64_t{holder_.opening_left} + holder_.opening_right) / 2;
    const int64_t d = int64_t{x} - middle;
    return 2 * (d < 0 ? -d : d) < int64_t{holder_.film_width};
}

bool FilmStrip::in_perforation(uint32_t x, uint32_t y) const {
    if (!holder_.perforated || y < perf0_ || y >= strip_end_) return false;
    const int64_t middle = (int64_t{holder_.opening_left} + holder_.opening_right) / 2;
    int64_t d = int64_t{x} - middle;
    d = d < 0 ? -d : d;
    if (d < perf_inner_ || d >= perf_outer_) return false;
    const uint64_t dpi = std::max<uint32_t>(holder_.dpi, 1);
    const uint64_t k = uint64_t{y - perf0_} * kPerforationDen / (dpi * kPerforationNum);
    const uint64_t top = perf0_ + k * kPerforationNum * dpi / kPerforationDen;
    return y - top < perf_length_;
}

uint32_t FilmStrip::dirt(uint32_t x, uint32_t y) const {
    if (y < dust_top_ || y >= dust_bottom_) return 0;
    const uint32_t band = (y - dust_top_) / kDustBand;
    for (uint32_t k = band_start_[band]; k < band_start_[band + 1]; ++k) {
        const Speck& s = specks_[band_specks_[k]];
        const int64_t dx = int64_t{x} - s.x;
        const int64_t dy = int64_t{y} - s.y;
        if (dx * dx + dy * dy <= int64_t{s.radius} * s.radius) return 60000;
    }
    if (!hair_) return 0;
    const Hair& hair = *hair_;
    // Distance from the hair's line, compared squared: |cross|^2 <= w^2 |d|^2.
    const int64_t ex = hair.x1 - hair.x0;
    const int64_t ey = hair.y1 - hair.y0;
    const int64_t cross = (int64_t{x} - hair.x0) * ey - (int64_t{y} - hair.y0) * ex;
    const int64_t len2 = ex * ex + ey * ey;
    // Only near the hair, which keeps the squares well inside 64 bits.
    const int64_t near = int64_t{hair.width} + 1;
    if (int64_t{x} + near >= std::min(hair.x0, hair.x1) && int64_t{x} <= std::max(hair.x0, hair.x1) + near &&
        len2 > 0 && int64_t{y} + near >= std::min(hair.y0, hair.y1) &&
        int64_t{y} <= std::max(hair.y0, hair.y1) + near) {
        if (cross * cross <= int64_t{hair.width} * hair.width * len2) return 52000;
    }
    return 0;
}

uint16_t FilmStrip::base(uint8_t channel) const {
    if (kind_ == FilmKind::Slide) {
        // Unexposed slide film: nearly black, clear to infrared.
        switch (channel) {
            case 1: return 600;
            case 2: return 500;
            case 3: return 700;
            case kInfraredChannel: return 56000;
            default: return 600;
        }
    }
    // Negative film base: the orange mask, clear to infrared.
    switch (channel) {
        case 1: return 50000;
        case 2: return 35000;
        case 3: return 20000;
        case kInfraredChannel: return 60000;
        default: return 35000;
    }
}

int64_t FilmStrip::texture(uint32_t x, uint32_t y, uint32_t cell, uint64_t salt) const {
    const uint32_t c = std::max<uint32_t>(cell, 1);
    return static_cast<int64_t>(hash(seed_, x / c, y / c, salt) & 0xFFF) - 0x800;
}

// The scene's tone at (x, y) of a frame, about 0 (dark) to 65535 (light),
// before its contrast and tint.
int64_t FilmStrip::scene_tone(const FrameTruth& f, std::size_t index, uint32_t x, uint32_t y) const {
    const Layout& l = layouts_[index];
    const int64_t fx = int64_t{x - f.left} * 65535 / std::max<uint32_t>(f.right - f.left, 1);
    const int64_t fy = int64_t{y - f.top} * 65535 / std::max<uint32_t>(f.bottom - f.top, 1);
    // Texture at two scales: clumps a 30th of the frame, and fine detail.
    const uint32_t clump = std::max<uint32_t>((f.right - f.left) / 30, 2);
    const int64_t rough = texture(x, y, clump, 0x7E11 + index) * 4 + texture(x, y, 3, 0x7E12);
    for (auto it = l.shapes.rbegin(); it != l.shapes.rend(); ++it) {
        const Shape& s = *it;
        bool inside = fx >= s.x0 && fx < s.x1 && fy >= s.y0 && fy < s.y1;
        if (inside && s.round) {
            // An ellipse in the box, compared in units of 1/256.
            const int64_t rx = std::max<int64_t>((s.x1 - s.x0) / 2, 1);
            const int64_t ry = std::max<int64_t>((s.y1 - s.y0) / 2, 1);
            const int64_t dx = (fx - (s.x0 + rx)) * 256 / rx;
            const int64_t dy = (fy - (s.y0 + ry)) * 256 / ry;
            inside = dx * dx + dy * dy <= 65536;
        }
        if (inside) return s.tone + (s.textured ? rough : 0);
    }
    switch (f.scene) {
        case Scene::Landscape:
            // A sky lighter towards the top, over textured ground.
            return fx < l.horizon ? l.sky - fx / 8 : l.ground + rough;
        case Scene::Room:
            // Two flat walls meeting in a corner, and a floor.
            if (fx >= l.horizon) return l.ground + rough / 2;
            return fy < l.split ? l.sky : (l.sky + l.ground) / 2;
        case Scene::Portrait:
            // A flat backdrop, lit from one side.
            return l.sky - fy / 6;
        case Scene::Foliage: return (l.sky + l.ground) / 2 + rough * 3 / 2;
    }
    return l.sky;
}

uint16_t FilmStrip::frame_transmittance(const FrameTruth& f, std::size_t index, uint32_t x, uint32_t y,
                                        uint8_t channel) const {
    if (f.blank()) return base(channel);
    const int64_t fine = texture(x, y, 3, channel);
    if (channel == kInfraredChannel) return clamp16(58000 + fine / 8);
    if (channel != 1 && channel != 2 && channel != 3) {
        return static_cast<uint16_t>((uint32_t{frame_transmittance(f, index, x, y, 1)} +
                                      frame_transmittance(f, index, x, y, 2) + frame_transmittance(f, index, x, y, 3)) /
                                     3);
    }
    const int64_t tint = tints_[3 * index + (channel - 1)];
    int64_t scene = 0;
    switch (f.content) {
        case FrameContent::LowDetail: scene = 26000 + tint / 8 + fine / 16; break;
        default: {
            // The scene at its contrast about a middle grey, each colour its
            // own tint.
            const int64_t tone = scene_tone(f, index, x, y);
            const int64_t picture = 30000 + (tone - 32768 + (tint - 7000) / 2) * int64_t{f.contrast} / 1000;
            if (f.content == FrameContent::Bright)
                scene = 40000 + picture * 2 / 5;
            else if (f.content == FrameContent::Dark)
                scene = 700 + tint / 8 + std::clamp<int64_t>(picture, 0, 65535) / 20;
            else
                scene = picture;
            break;
        }
    }
    scene = std::clamp<int64_t>(scene, 0, 65535);
    if (kind_ == FilmKind::Slide) return clamp16(scene);
    // A negative: denser where the scene was brighter, under the mask.
    return clamp16(int64_t{base(channel)} * (65535 - scene * 7 / 8) / 65535);
}

uint32_t FilmStrip::sense(uint32_t sample, uint32_t full, uint32_t x, uint32_t y, uint8_t channel,
                          const SensorNoise& noise) const {
    if (full == 0 || (noise.read_noise == 0 && noise.full_well == 0)) return sample;
    // In 16-bit codes, squared and in 1/65536: the read noise's variance and
    // the shot noise's (the signal's electrons, scaled back to codes).
    const uint64_t full16 = std::min<uint32_t>(full, 65535);
    const uint64_t v16 = std::min<uint64_t>(uint64_t{sample} * 65535 / std::max<uint64_t>(full16, 1), 65535);
    uint64_t variance = uint64_t{noise.read_noise} * noise.read_noise * 65536;
    if (noise.full_well != 0) variance += v16 * 65535 / noise.full_well * 65536;
    const int64_t sigma = static_cast<int64_t>(isqrt(variance));  // 16-bit codes x 256
    const int64_t z = normal_of(hash(seed_ ^ 0x5E45u, x, y, channel));
    // z x sigma x full stays within 2^17 x 2^24 x 2^16.
    const int64_t delta = round_div(z * sigma * static_cast<int64_t>(full16), kNormalSpread * 65535 * 256);
    return static_cast<uint32_t>(std::clamp<int64_t>(int64_t{sample} + delta, 0, static_cast<int64_t>(full16)));
}

uint16_t FilmStrip::transmittance(uint32_t x, uint32_t y, uint8_t channel) const {
    if (in_perforation(x, y)) return kClear;
    if (!in_film(x, y)) return 0;  // the holder's body beside the strip
    if (y >= strip_end_) return kClear;
    int64_t t = base(channel);
    if (const auto i = frame_at(y)) {
        const FrameTruth& f = frames_[*i];
        if (x >= f.left && x < f.right) t = frame_transmittance(f, *i, x, y, channel);
    }
    {
        // Grain: the film's own random density, weaker in infrared where
        // the dyes pass the light.
        const int64_t per_mille = channel == kInfraredChannel ? kGrain / 2 : kGrain;
        t += round_div(t * per_mille * normal_of(hash(seed_ ^ 0x6A1u, x, y, channel)), 1000 * kNormalSpread);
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
