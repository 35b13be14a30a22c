// The film the emulated unit looks through: a synthetic strip per holder
// with frames of picture detail (smooth gradients plus a deterministic
// texture), film base between the frames, perforations on 135 film, dust
// specks and a hair. Addresses are optical steps of the unit: x across the
// strip, y along it. Everything is integer arithmetic, so a sample is the
// same on every build.
//
// The unit's exposure response turns a transmittance into a sample:
//   sample = min(full_scale, transmittance x exposure x gain x k)
// with k chosen so that a clear film at `full_scale_exposure` (ten-nanosecond
// units) and unit gain reaches full scale.
#pragma once

#include <cstdint>
#include <vector>

namespace kestro::emulator {

// A dark speck of dust: a disc.
struct Speck {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t radius = 0;
};

// A hair: a thin line from one point to another.
struct Hair {
    int64_t x0 = 0;
    int64_t y0 = 0;
    int64_t x1 = 0;
    int64_t y1 = 0;
    uint32_t width = 0;
};

// Channel identifiers as the windows name them: 0 gray, 1 red, 2 green,
// 3 blue, 9 infrared.
inline constexpr uint8_t kInfraredChannel = 9;

class FilmStrip {
public:
    // A strip for a holder of the unit's `holder_code` (49 and 50 the 135
    // strip holders, which are perforated) at `optical_dpi`, its texture
    // seeded by `seed`.
    FilmStrip(uint8_t holder_code, uint32_t optical_dpi, uint32_t seed = 1);

    // Transmittance at (x, y) for a channel, 0 (opaque) to 65535 (clear).
    uint16_t transmittance(uint32_t x, uint32_t y, uint8_t channel) const;

    bool perforated() const { return perforated_; }
    uint32_t frame_length() const { return frame_length_; }
    uint32_t frame_gap() const { return gap_; }
    uint32_t first_frame() const { return first_frame_; }
    const std::vector<Speck>& specks() const { return specks_; }
    const Hair& hair() const { return hair_; }

private:
    bool in_frame(uint32_t y) const;
    bool in_perforation(uint32_t x, uint32_t y) const;
    uint32_t dirt(uint32_t x, uint32_t y) const;  // 0 clean to 65535 fully covered

    uint32_t dpi_;
    uint32_t seed_;
    bool perforated_;
    uint32_t first_frame_;
    uint32_t frame_length_;
    uint32_t gap_;
    uint32_t perf_band_;
    uint32_t perf_pitch_;
    uint32_t perf_length_;
    uint32_t strip_width_;
    std::vector<Speck> specks_;
    Hair hair_;
};

// The unit's exposure response (see the top of this file). `gain` is in
// 1/256 steps (256 is unit gain); an `exposure` of 0 means the unit's own,
// `full_scale_exposure`.
uint32_t expose(uint16_t transmittance, uint32_t exposure, uint32_t gain, uint32_t full_scale_exposure,
                uint32_t full_scale);

}  // namespace kestro::emulator
