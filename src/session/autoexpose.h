// Metering: the exposure each window of a frame should be scanned at. The
// unit meters the frame with its own AE pass when it offers the kind the
// caller needs; otherwise the host runs up to three low-resolution metering
// passes and scales each channel's exposure until the bright end of its
// samples sits just below full scale.
//
// The arithmetic of one host metering step is here as pure functions of
// their arguments; auto_expose drives the unit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "error/error.h"
#include "protocol/caps/caps.h"
#include "protocol/codes.h"
#include "protocol/decode.h"
#include "protocol/flags.h"
#include "protocol/frames.h"
#include "protocol/window.h"
#include "session/frame_windows.h"
#include "session/pipeline.h"
#include "util/result.h"

namespace kestro {

class Session;

// The host metering settings.
struct Metering {
    // The fraction of the full-scale code the chosen percentile should reach.
    float target = 0.97f;
    // The rank, as a fraction, of the sample that stands for a channel's level.
    float percentile = 0.999f;
    // Scale every colour channel by the same factor (the smallest), keeping
    // their balance from the start-up exposures.
    bool lock_white_balance = false;
    uint64_t max_passes = 3;

    bool operator==(const Metering&) const = default;
};

// The settings metering runs with: target 0.97, percentile 0.999, three passes.
Metering host_metering(bool lock_white_balance);

// "Metering { target: 0.97, percentile: 0.999, lock_white_balance: true, max_passes: 3 }"
std::string debug_string(const Metering& metering);

// How a frame is metered: by the unit's own AE pass of a scanning kind (AE or
// AE_WB), or by metering passes the host runs and measures.
class MeteringMechanism {
public:
    static MeteringMechanism unit(ScanKind kind) { return MeteringMechanism(kind); }
    static MeteringMechanism host(Metering metering) { return MeteringMechanism(metering); }

    // The AE kind of the unit's pass; nothing for host metering.
    std::optional<ScanKind> unit_kind() const {
        if (const auto* k = std::get_if<ScanKind>(&v_)) return *k;
        return std::nullopt;
    }
    const Metering* host_metering() const noexcept { return std::get_if<Metering>(&v_); }

    bool operator==(const MeteringMechanism&) const = default;

private:
    explicit MeteringMechanism(ScanKind kind) : v_(kind) {}
    explicit MeteringMechanism(Metering metering) : v_(metering) {}
    std::variant<ScanKind, Metering> v_;
};

// "Unit(ScanKind(AE_WB))", "Host(Metering { ... })"
std::string debug_string(const MeteringMechanism& mechanism);

// How a frame is metered on this unit: its AE pass of the kind asked for
// (AE_WB with the white balance locked, else AE) when offered, else host
// metering when the unit controls its exposure. Unsupported ("exposure")
// for a unit that can do neither.
Result<MeteringMechanism, ScannerError> choose_metering(const UnitCapabilities& caps, bool lock_white_balance);

// The full-scale code M of a pass of `bits` per sample: 2^bits - 1 for 1 to
// 15 bits, else 65535.
uint16_t full_scale_code(uint32_t bits);

// The target code T: `target` (clamped to 0..1) of `full_scale`, in single
// precision, truncated.
uint16_t target_code(float target, uint16_t full_scale);

// The sample at rank `p` (0 the smallest, 1 the largest) of 16-bit samples;
// nothing for no samples. Counts the samples in 65536 bins, no sort.
std::optional<uint16_t> percentile_u16(std::span<const uint16_t> samples, float p);

// Each window's level, in window order: the infrared window (identifier 9)
// takes the infrared plane, every other window the next colour plane; a
// window without samples has no level.
std::vector<std::optional<uint16_t>> channel_levels(std::span<const Window> windows, const PlaneView& view,
                                                    float percentile);

// The factor each level asks its exposure to be scaled by: 0.5 at full scale
// or above, target / level otherwise; nothing for no level or level 0.
std::vector<std::optional<double>> exposure_factors(std::span<const std::optional<uint16_t>> levels, uint16_t target,
                                                    uint16_t full_scale);

// The unit's exposure range, in ten-nanosecond units.
struct ExposureRange {
    uint32_t min = 0;
    uint32_t max = 0;
};

// The new exposure of one window: scaled by the common factor (a finite one,
// never for infrared) or else its own, rounded and kept inside the range;
// unchanged without a factor.
uint32_t next_exposure(const Window& window, std::optional<double> factor, std::optional<double> common,
                       ExposureRange range);

// next_exposure over the windows paired with their factors, as many as the
// shorter list holds.
std::vector<uint32_t> collect_next_exposures(std::span<const Window> windows,
                                             std::span<const std::optional<double>> factors,
                                             std::optional<double> common, ExposureRange range);

// One host metering step over the planes of one pass and the metering
// windows that produced them: the new exposure of each window, in window
// order. Unsupported ("metering") when the pass carried another number of
// channels than there are windows.
Result<std::vector<uint32_t>, ScannerError> meter_pass(const Metering& metering, const UnitCapabilities& caps,
                                                       const PlaneView& view, std::span<const Window> windows);

// The recipe metering reads a frame at when it is scanned with `recipe`: the
// unit's lowest resolution, one reading, one row at a time where the unit
// reads that way, and the recipe's infrared.
ScanRecipe metering_recipe(const UnitCapabilities& caps, const ScanRecipe& recipe);

// The windows a pass of `mechanism` sets over a frame whose windows at the
// metering recipe are `frame_windows`: those windows for the unit's AE pass,
// their metering windows for a host metering pass. Their exposures are
// those of `frame_windows`.
Result<std::vector<Window>, ScannerError> metering_pass_windows(const UnitCapabilities& caps,
                                                                std::span<const Window> frame_windows,
                                                                const MeteringMechanism& mechanism);

// Meters the frame `rect`: by the unit's AE pass or by host metering passes
// at the unit's lowest resolution, with the recipe's infrared channel.
// `progress` is handed to every metering pass (stage "meter", pass 1, 2, ...).
// Host metering starts from the unit's start-up exposures; one that cannot
// be read (twice) ends it with that read's error. Answers each channel's
// exposure.
Result<Exposures, ScannerError> auto_expose(Session& session, const Rect& rect, const ScanRecipe& recipe,
                                            bool lock_white_balance, const ProgressCallback& progress);

}  // namespace kestro
