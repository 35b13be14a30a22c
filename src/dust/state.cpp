/*
 * Builds the constants of one dust-removal run from the settings, the profile row and the
 * calibration. Sample fractions become log units through fraction_sample and log_units, strength
 * is clamped to [0, 1], and free_repair picks either a detail scale of 1.25 with raise-only
 * repairs or a scale of 1 with unrestricted ones.
 */
#include "dust/state.h"

#include "dust/log_table.h"

namespace kestro {

namespace {

// A fraction of full scale as a sample: times 65535, clamped, truncated.
uint16_t fraction_sample(float fraction) {
    const float x = fraction * 65535.0f;
    // Negative and NaN fractions fail this test and give 0. For example, 0.5 gives 32767.5,
    // truncated to 32767.
    if (!(x > 0.0f)) return 0;
    if (x >= 65535.0f) return 65535;
    return static_cast<uint16_t>(x);
}

}  // namespace

DustState make_dust_state(const CleanSettings& settings, const DustProfile& profile, const Calibration& calibration) {
    DustState s;
    s.grain_floor = log_units(fraction_sample(profile.grain_low));
    s.grain_ceiling = log_units(fraction_sample(profile.grain_high));
    s.dead_zone = profile.dead_zone;
    s.c = calibration.c;
    s.ir_ref = calibration.ir_ref;
    float strength = settings.strength;
    // A NaN strength fails the comparison too, so it counts as 0.
    if (!(strength > 0.0f)) strength = 0.0f;
    if (strength > 1.0f) strength = 1.0f;
    s.ir_offset = profile.ir_offset + (log_units(fraction_sample(strength)) - 65535.0f);
    s.clear_level = (calibration.ir_ref + CLEAR_FILM_LOG) - 65535.0f;
    s.weight_slope = 1.0f / profile.weight_divisor;
    s.opaque_threshold = OPAQUE_LOG;
    s.ir_gain = profile.ir_gain;
    s.detail_scale = settings.free_repair ? 1.0f : 1.25f;
    s.raise_only = !settings.free_repair;
    s.min_filter = settings.resolution > 550;
    s.neighbour_search = settings.resolution > profile.search_above_dpi;
    return s;
}

}  // namespace kestro
