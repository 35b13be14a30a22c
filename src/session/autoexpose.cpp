/*
 * Sets a scan's exposures before the frame pass, either by letting the unit run its own AE pass or
 * by metering on the host. choose_metering picks the mechanism from the unit's capabilities,
 * metering_recipe and metering_pass_windows build the windows of the metering pass, and
 * auto_expose runs one of the two paths. On the host path each pass's planes go through
 * channel_levels (a percentile per window), exposure_factors (target over level) and next_exposure
 * (current exposure times factor, clamped to the unit's range). The new exposures are written back
 * into the windows the next pass runs with. Both paths answer the exposures as a map from channel
 * to exposure.
 */
#include "session/autoexpose.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "protocol/data_pages.h"
#include "session/internal.h"
#include "session/pass.h"
#include "session/session.h"

namespace kestro {

using namespace session_detail;

namespace {

// The window id of the infrared channel: such a window is measured on the infrared plane and,
// under locked white balance, keeps its own factor.
constexpr uint8_t kInfraredId = channel_code::kInfrared;
// How long the unit may take to become ready after a metering SCAN.
constexpr Duration kMeteringReadyLimit = std::chrono::seconds(300);

// A float as its shortest decimal that reads back the same, with ".0" on a
// whole number ("0.97", "3.0").
std::string float_text(float v) {
    std::string s = fmt::format("{}", v);
    // Only an all-digit text with an optional minus is a whole number; "inf", "nan" and exponent
    // forms carry letters and stay as they are.
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
    return s;
}

// clamp(v, 0, 1) that keeps a NaN a NaN.
float unit_interval(float v) { return std::isnan(v) ? v : std::clamp(v, 0.0f, 1.0f); }

// A level, or the empty text when there is none.
std::string optional_text(const std::optional<uint16_t>& v) { return v ? fmt::format("{}", *v) : std::string(); }

}  // namespace

Metering host_metering(bool lock_white_balance) {
    // Every field but the lock keeps the Metering defaults.
    Metering m;
    m.lock_white_balance = lock_white_balance;
    return m;
}

std::string debug_string(const Metering& m) {
    return fmt::format("Metering {{ target: {}, percentile: {}, lock_white_balance: {}, max_passes: {} }}",
                       float_text(m.target), float_text(m.percentile), m.lock_white_balance, m.max_passes);
}

std::string debug_string(const MeteringMechanism& mechanism) {
    if (const Metering* m = mechanism.host_metering()) return fmt::format("Host({})", debug_string(*m));
    // An empty kind is printed when unit_kind answers none.
    return fmt::format("Unit({})", debug_string(mechanism.unit_kind().value_or(ScanKind{})));
}

// The order decides the mechanism. When locking is asked for, only AE_WB counts as a unit pass, so
// a unit offering AE alone falls to host metering; without locking, only AE counts. Host metering
// needs exposure-time or exposure-value control, and a unit with neither is refused with the
// controls it does offer named in the text.
Result<MeteringMechanism, ScannerError> choose_metering(const UnitCapabilities& caps, bool lock_white_balance) {
    const ScanKind kinds = caps.reading.scan_kinds;
    if (lock_white_balance && kinds.contains(ScanKind::AE_WB)) return MeteringMechanism::unit(ScanKind::AE_WB);
    if (!lock_white_balance && kinds.contains(ScanKind::AE)) return MeteringMechanism::unit(ScanKind::AE);
    const AnalogControl controls = caps.reading.analog_control;
    if (controls.intersects(AnalogControl::EXPOSURE_TIME | AnalogControl::EXPOSURE_VALUE)) {
        return MeteringMechanism::host(host_metering(lock_white_balance));
    }
    return err(ScannerError::unsupported(
        "exposure",
        fmt::format("this unit runs no AE pass and offers no exposure control, only {}", debug_string(controls))));
}

// Bit depths 1 to 15 give 2^bits − 1 (12 bits give 4095); 0 and anything above 15 give the 16-bit
// full scale.
uint16_t full_scale_code(uint32_t bits) {
    if (bits >= 1 && bits <= 15) return static_cast<uint16_t>((1u << bits) - 1);
    return 65535;
}

uint16_t target_code(float target, uint16_t full_scale) {
    // Example: target 0.5 at full scale 4095 gives 2047.5, truncated to 2047; a NaN or
    // non-positive target gives 0.
    const float t = unit_interval(target) * static_cast<float>(full_scale);
    if (std::isnan(t) || t <= 0.0f) return 0;
    return static_cast<uint16_t>(std::min(t, 65535.0f));
}

// Ranks the samples through a 65536-bin histogram rather than a sort: rank is floor((n − 1) × p),
// and the answer is the smallest value whose cumulative count exceeds it. Example: samples 10, 20,
// 30, 40 at p = 0.5 give product 1.5 and rank 1; the count first passes 1 at value 20, which is
// answered. A NaN p leaves rank 0, answering the smallest sample.
std::optional<uint16_t> percentile_u16(std::span<const uint16_t> samples, float p) {
    if (samples.empty()) return std::nullopt;
    std::vector<uint32_t> bins(65536, 0);
    for (uint16_t s : samples) ++bins[s];
    const float product = static_cast<float>(samples.size() - 1) * unit_interval(p);
    uint64_t rank = 0;
    // The bound is 2^64, at or past which the cast to uint64_t would overflow.
    if (product >= 18446744073709551616.0f) {
        rank = std::numeric_limits<uint64_t>::max();
    } else if (product > 0.0f) {  // false for NaN
        rank = static_cast<uint64_t>(product);
    }
    uint64_t sum = 0;
    for (uint32_t v = 0; v < bins.size(); ++v) {
        sum += bins[v];
        if (sum > rank) return static_cast<uint16_t>(v);
    }
    // A rank past the last sample (p = 1 in single precision can round up):
    // the largest sample.
    for (uint32_t v = 65536; v-- > 0;) {
        if (bins[v] != 0) return static_cast<uint16_t>(v);
    }
    return std::nullopt;
}

std::vector<std::optional<uint16_t>> channel_levels(std::span<const Window> windows, const PlaneView& view,
                                                    float percentile) {
    // The samples of a plane that the view lets through: all of them, or the
    // first `columns` of each row.
    auto level_of = [&](std::span<const uint16_t> plane) -> std::optional<uint16_t> {
        if (view.columns >= view.lines) return percentile_u16(plane, percentile);
        std::vector<uint16_t> kept;
        kept.reserve(std::size_t{view.pixels} * view.columns);
        for (uint32_t row = 0; row < view.pixels; ++row) {
            const std::size_t at = std::size_t{row} * view.lines;
            // A row that would run past the plane's end stops the walk, so a short plane is
            // measured over its complete rows only.
            if (at + view.columns > plane.size()) break;
            kept.insert(kept.end(), plane.begin() + at, plane.begin() + at + view.columns);
        }
        return percentile_u16(kept, percentile);
    };
    std::vector<std::optional<uint16_t>> levels;
    levels.reserve(windows.size());
    std::size_t next_color = 0;
    for (const Window& w : windows) {
        // Windows map to planes by position: the infrared window reads the infrared plane (no
        // level when that plane is empty), and the others take the colour planes in their order; a
        // colour window past the last colour plane gets no level.
        if (w.id == kInfraredId) {
            levels.push_back(level_of(view.infrared));
        } else if (next_color < view.color.size()) {
            levels.push_back(level_of(view.color[next_color++]));
        } else {
            levels.push_back(std::nullopt);
        }
    }
    return levels;
}

std::vector<std::optional<double>> exposure_factors(std::span<const std::optional<uint16_t>> levels, uint16_t target,
                                                    uint16_t full_scale) {
    std::vector<std::optional<double>> factors;
    factors.reserve(levels.size());
    for (const auto& level : levels) {
        if (!level) {
            factors.push_back(std::nullopt);
        } else if (*level >= full_scale) {
            factors.push_back(0.5);  // at full scale: halve the exposure
        } else if (*level == 0) {
            factors.push_back(std::nullopt);
        } else {
            factors.push_back(static_cast<double>(target) / static_cast<double>(*level));
        }
    }
    return factors;
}

uint32_t next_exposure(const Window& window, std::optional<double> factor, std::optional<double> common,
                       ExposureRange range) {
    std::optional<double> used = factor;
    // A finite common factor overrides a colour window's own, even an absent one; an infinite one
    // (no colour channel had a factor) is ignored, so each window falls back to its own.
    if (common && std::isfinite(*common) && window.id != kInfraredId) used = common;
    // No factor leaves the exposure as the pass ran it.
    if (!used) return window.exposure;
    // Example: exposure 1000 at factor 2.047 rounds to 2047, which is then clamped to the unit's
    // range; a NaN product gives 0.
    const double x = std::round(*used * static_cast<double>(window.exposure));
    if (std::isnan(x)) return 0;
    // A range reported the other way round is taken between its two ends.
    const double low = std::min(range.min, range.max);
    const double high = std::max(range.min, range.max);
    return static_cast<uint32_t>(std::clamp(x, low, high));
}

std::vector<uint32_t> collect_next_exposures(std::span<const Window> windows,
                                             std::span<const std::optional<double>> factors,
                                             std::optional<double> common, ExposureRange range) {
    // Windows and factors pair by position; extra entries on the longer side are dropped.
    const std::size_t n = std::min(windows.size(), factors.size());
    std::vector<uint32_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(next_exposure(windows[i], factors[i], common, range));
    return out;
}

Result<std::vector<uint32_t>, ScannerError> meter_pass(const Metering& metering, const UnitCapabilities& caps,
                                                       const PlaneView& view, std::span<const Window> windows) {
    // Each window must have a plane; the infrared plane counts only when it holds samples.
    const std::size_t planes = view.color.size() + (view.infrared.empty() ? 0 : 1);
    if (planes != windows.size()) {
        return err(ScannerError::unsupported(
            "metering", fmt::format("the pass carried {} channels and there are {} windows", planes, windows.size())));
    }
    const uint16_t full_scale = full_scale_code(view.bits);
    const uint16_t target = target_code(metering.target, full_scale);
    const auto levels = channel_levels(windows, view, metering.percentile);
    const auto factors = exposure_factors(levels, target, full_scale);
    const std::size_t n = std::min(windows.size(), factors.size());

    std::optional<double> common;
    if (metering.lock_white_balance) {
        // The colour channel nearest to full scale sets the factor for all
        // of them; infrared keeps its own.
        double smallest = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i) {
            if (windows[i].id == kInfraredId || !factors[i] || std::isnan(*factors[i])) continue;
            smallest = std::min(smallest, *factors[i]);
        }
        common = smallest;
    }
    const ExposureRange range{caps.reading.exposure_min, caps.reading.exposure_max};
    return collect_next_exposures(windows.first(n), std::span(factors).first(n), common, range);
}

namespace {

// The unit's own AE pass: SCAN with the AE kind on every window, the ready
// wait while the unit meters, ABORT, then the exposures the unit set into
// its windows.
Result<Exposures, ScannerError> unit_metering(Session& session, std::span<const Window> frame_windows, ScanKind kind) {
    std::vector<Window> ae;
    KESTRO_READ(ae, metering_pass_windows(session.caps(), frame_windows, MeteringMechanism::unit(kind)));
    KESTRO_TRY(session.start_scan(ae, kMeteringReadyLimit));
    KESTRO_TRY(session.abort());
    std::vector<Window> unit_windows;
    KESTRO_READ(unit_windows, session.read_windows());

    // Windows the unit does not report back keep the exposure they were sent with; ids are
    // matched, so the order of the unit's windows does not matter.
    Exposures exposures = exposures_from_windows(frame_windows);
    for (const Window& w : frame_windows) {
        const auto found =
            std::find_if(unit_windows.begin(), unit_windows.end(), [&](const Window& u) { return u.id == w.id; });
        if (found != unit_windows.end()) exposures[Channel::from_code(w.id)] = found->exposure;
    }
    return exposures;
}

// The "metering levels" report of the last pass: each window's level beside
// what the unit's Setup page says of it (read only when tracing).
void report_levels(Session& session, std::span<const Window> windows, std::span<const std::optional<uint16_t>> levels) {
    const std::size_t n = std::min(levels.size(), windows.size());
    std::vector<std::optional<SetupPage>> setups(windows.size());
    // Setup pages cost a read per window, so they are fetched only when tracing is on and the unit
    // offers Setup reads; a failed read leaves that window's unit columns blank.
    if (log::enabled(log::Level::Trace, kAutoexpose) && session.caps().features.offers_read(DataType::Setup)) {
        for (std::size_t i = 0; i < windows.size(); ++i) {
            auto page = session.read_setup(windows[i].id);
            if (page) setups[i] = *std::move(page);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<SetupPage>& setup = setups[i];
        const SetupEntry* first = setup && !setup->entries.empty() ? &setup->entries.front() : nullptr;
        KESTRO_DEBUG(kAutoexpose, "metering levels", log::field("channel", i), log::field("id", windows[i].id),
                     log::Field{"ours", optional_text(levels[i])},
                     log::Field{"base_level", setup ? fmt::format("{}", setup->base_level) : std::string()},
                     log::Field{"unit_min", first ? fmt::format("{}", first->unit_min) : std::string()},
                     log::Field{"unit_max", first ? fmt::format("{}", first->unit_max) : std::string()});
    }
}

// Host metering: passes over the metering windows from the unit's start-up
// exposures, each scaling the exposures by what it measured, until a pass
// comes off full scale or the passes run out.
Result<Exposures, ScannerError> host_metering_passes(Session& session, std::span<const Window> frame_windows,
                                                     const Metering& metering, const ProgressCallback& progress) {
    const UnitCapabilities& caps = session.caps();
    std::vector<Window> started;
    // Metering starts from the unit's start-up exposures rather than the frame windows' own.
    KESTRO_READ(started, session.read_startup_exposures(frame_windows));
    std::vector<Window> windows;
    KESTRO_READ(windows, metering_pass_windows(caps, started, MeteringMechanism::host(metering)));

    Planes planes;
    std::vector<std::optional<uint16_t>> levels;
    // A max_passes of 0 still runs one pass.
    const uint64_t pass_limit = std::max<uint64_t>(metering.max_passes, 1);
    for (uint64_t k = 0;;) {
        PassResult pass;
        KESTRO_READ(pass, run_pass_sequence(session, windows, kMeteringReadyLimit, planes, progress, "meter", k + 1));
        if (pass.blocks == 0) {
            // Planes the unit put nothing into have no level, and measuring
            // them would answer the exposures the pass ran at as if metered.
            return err(invalid_data(fmt::format("metering pass {} delivered no image data", k + 1)));
        }
        PlaneView view;
        KESTRO_READ(view, plane_view(pass.layout, planes));
        // From here on k counts completed passes; before the increment the pass is numbered k + 1
        // in its progress and error text.
        ++k;
        std::vector<uint32_t> exposures;
        KESTRO_READ(exposures, meter_pass(metering, caps, view, windows));
        // The new exposures go into the windows before the full-scale test, so the answer carries
        // the scaling of the last pass even when that pass already measured.
        for (std::size_t i = 0; i < exposures.size() && i < windows.size(); ++i) windows[i].exposure = exposures[i];

        const uint16_t full_scale = full_scale_code(pass.layout.bits);
        levels = channel_levels(windows, view, metering.percentile);
        // These are the levels meter_pass just computed, from the same planes; a pass counts as
        // measured when no channel reached full scale, and a channel without a level counts as
        // below it.
        const bool measured = std::none_of(levels.begin(), levels.end(),
                                           [&](const auto& level) { return level && *level >= full_scale; });
        KESTRO_DEBUG(kAutoexpose, "metering pass", log::field("pass", k), log::field("measured", measured));
        if (measured) break;
        if (k >= pass_limit) {
            KESTRO_DEBUG(kAutoexpose, "metering never came off full scale", log::field("passes", k));
            break;
        }
    }
    // The levels reported are those of the last pass, beside the exposures it produced.
    report_levels(session, windows, levels);
    return exposures_from_windows(windows);
}

}  // namespace

// The metering pass reads at the unit's lowest horizontal resolution with one sample per pixel;
// infrared is carried over from the scan's recipe, and every other recipe field keeps its default.
ScanRecipe metering_recipe(const UnitCapabilities& caps, const ScanRecipe& recipe) {
    ScanRecipe metering;
    metering.dpi = caps.mechanics.x.min_dpi;
    metering.samples = 1;
    metering.interleave = caps.reading.interleavings.contains(ColorInterleaving::LINE_WITHOUT_DISTANCE)
                              ? ColorInterleaving::LINE_WITHOUT_DISTANCE.bits()
                              : ColorInterleaving::MULTILINE_SIMULTANEOUS.bits();
    metering.infrared = recipe.infrared;
    return metering;
}

Result<std::vector<Window>, ScannerError> metering_pass_windows(const UnitCapabilities& caps,
                                                                std::span<const Window> frame_windows,
                                                                const MeteringMechanism& mechanism) {
    // A unit pass runs over the frame's own windows with only the scan kind changed; host metering
    // builds separate windows at the lowest resolution, in high-speed mode when the unit offers
    // it.
    if (const auto kind = mechanism.unit_kind()) {
        std::vector<Window> ae(frame_windows.begin(), frame_windows.end());
        for (Window& w : ae) w.scan_kind = *kind;
        return ae;
    }
    return metering_windows(frame_windows, caps, caps.mechanics.x.min_dpi,
                            caps.reading.scan_modes.contains(ScanMode::HIGH_SPEED));
}

Result<Exposures, ScannerError> auto_expose(Session& session, const Rect& rect, const ScanRecipe& recipe,
                                            bool lock_white_balance, const ProgressCallback& progress) {
    const UnitCapabilities& caps = session.caps();
    std::vector<Window> frame_windows;
    KESTRO_READ(frame_windows, windows_for_frame(metering_recipe(caps, recipe), caps, rect));

    // The placeholder only gives the variable a value until choose_metering's answer replaces it.
    MeteringMechanism mechanism = MeteringMechanism::host(Metering{});
    KESTRO_READ(mechanism, choose_metering(caps, lock_white_balance));
    KESTRO_DEBUG(kAutoexpose, "metering", log::Field{"mechanism", debug_string(mechanism)});

    // Unit metering makes a single SCAN; host metering may make up to max_passes passes.
    if (const auto kind = mechanism.unit_kind()) return unit_metering(session, frame_windows, *kind);
    return host_metering_passes(session, frame_windows, *mechanism.host_metering(), progress);
}

}  // namespace kestro
