// The small records infrared cleaning works from: the crosstalk calibration
// of a frame, the settings of one cleaning run, and the per-family rows of
// dust-removal coefficients with the rule that picks a row from the model.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "device/model.h"

namespace kestro {

// How much of the red image shows in the infrared plane, measured on clear
// film. Both values are in log units.
struct Calibration {
    float c = 0.0f;       // share of red log-domain detail seen in the infrared
    float ir_ref = 0.0f;  // infrared level of clear film with the crosstalk removed

    bool operator==(const Calibration&) const = default;
};

// "Calibration { c: 0.05, ir_ref: 54000.0 }": each value in its shortest
// round-tripping form, ".0" added to whole numbers.
std::string fmt_calibration_debug(const Calibration& calibration);

// The settings of one cleaning run.
struct CleanSettings {
    uint32_t resolution = 0;     // dots per inch across the strip
    float strength = 0.97f;
    uint8_t profile = 0;         // row of DUST_PROFILES
    bool free_repair = false;    // false: repairs only ever brighten, clean film is never touched

    bool operator==(const CleanSettings&) const = default;
};

// One unit family's dust-removal coefficients.
struct DustProfile {
    float grain_low;                 // grain band, fractions of full scale
    float grain_high;
    std::array<float, 18> dead_zone; // (a, b) pairs: red, green, blue, each for scales d1, d2, d3
    float ir_offset;
    std::array<float, 3> ir_gain;    // red, green, blue
    uint32_t search_above_dpi;       // four-neighbour search above this resolution
    float weight_divisor;            // negative: log units per unit of clean weight lost
};

inline constexpr std::array<DustProfile, 3> DUST_PROFILES{{
    // clang-format off
    {0.04f, 0.96f,
     {1.36f, 1.32f, 1.37f, 1.30f, 1.34f, 1.25f,
      1.37f, 1.30f, 1.35f, 1.29f, 1.30f, 1.24f,
      1.34f, 1.25f, 1.32f, 1.25f, 1.25f, 1.21f},
     0.0f, {1.10f, 1.10f, 1.10f}, 950, -960.42f},
    {0.01f, 0.99f,
     {1.21f, 1.09f, 1.17f, 1.08f, 1.04f, 0.96f,
      1.23f, 1.13f, 1.14f, 1.05f, 0.93f, 0.84f,
      1.13f, 1.04f, 1.08f, 1.02f, 0.97f, 0.89f},
     1.0f, {1.10f, 1.10f, 1.10f}, 1600, -960.42f},
    {0.01f, 0.99f,
     {2.21f, 2.09f, 2.17f, 2.08f, 2.04f, 1.96f,
      2.23f, 2.13f, 2.14f, 2.05f, 1.93f, 1.84f,
      2.13f, 2.04f, 2.08f, 2.02f, 1.97f, 1.89f},
     1.0f, {1.00f, 1.00f, 1.00f}, 2500, -960.52f},
    // clang-format on
}};

// Whether the model names a known unit family (none and Unknown do not).
bool known_model(std::optional<ScannerModel> model);

// The row of DUST_PROFILES for a model: LS-8000 and LS-9000 row 0, LS-4000
// and LS-5000 row 1, LS-40 and LS-50 row 2, anything not known row 0.
uint8_t profile_for_model(std::optional<ScannerModel> model);

}  // namespace kestro
