// DustState: the constants of one dust-removal run, derived once from the
// settings, the profile row and the calibration, and read by every pass.
#pragma once

#include <array>

#include "dust/profile.h"

namespace kestro {

struct DustState {
    float grain_floor = 0.0f;       // L of the grain band's lower edge
    float grain_ceiling = 0.0f;     // L of its upper edge
    std::array<float, 18> dead_zone{};
    float c = 0.0f;
    float ir_ref = 0.0f;
    float ir_offset = 0.0f;         // subtracted from the corrected infrared
    float clear_level = 0.0f;       // corrected infrared at and above which film counts as clean
    float weight_slope = 0.0f;      // 1 / weight_divisor (negative)
    float opaque_threshold = 0.0f;  // corrected infrared below which a pixel is opaque
    std::array<float, 3> ir_gain{};
    float detail_scale = 1.0f;
    bool raise_only = true;         // repairs may only brighten; clean film is never rebuilt
    bool min_filter = false;        // clean weight from the three-pixel minimum along the row
    bool neighbour_search = false;  // detail ranges widened by the four neighbours
};

// L(64224): the clear-film level's distance below full scale is L(64224) − 65535.
inline constexpr float CLEAR_FILM_LOG = 65415.58984375f;
// L(4259).
inline constexpr float OPAQUE_LOG = 49383.234375f;

DustState make_dust_state(const CleanSettings& settings, const DustProfile& profile, const Calibration& calibration);

}  // namespace kestro
