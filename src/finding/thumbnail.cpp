/*
 * Turns a thumbnail pass into frames on the film by a fixed order of steps: fit the nominal frame
 * length to the axis, trim the planes to the columns the pass filled, pick a column scale, express
 * the frame length in columns for fit_film_strip, then map each fitted run's centre back to a
 * film-address start. The plain path keeps one pass line pitch per column and builds rectangles;
 * the perforated path measures the scale from the perforation readings (or falls back to the
 * nominal thumbnail resolution) and attaches the reading under each start. A strip with no fit
 * answers an empty measurement, not an error.
 */
#include "finding/thumbnail.h"

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "session/frame_windows.h"
#include "util/saturating.h"

namespace kestro {

namespace {

// The log target keeps the name it had when this code lived in src/scan/.
constexpr const char* kTarget = "kestro::scan::thumbnail";

// 4.7498 mm from one perforation to the next, in 1/1016000 inch (so that
// addresses at `o` per inch come to count × o × 47498 / 1016000).
constexpr uint64_t PERFORATION_PITCH = 47498;
constexpr uint64_t PERFORATION_PITCH_DIVISOR = 1016000;
// The least movement of the count, in quarter perforations, worth measuring.
constexpr uint64_t MIN_QUARTERS = 16;

// The count of a reading in quarter perforations.
uint64_t quarters(const PerforationInformation& r) { return 4u * uint64_t{r.perf_number} + r.perf_decimal; }

// The count of a frame's reading, perforations, then quarters, then pulses.
std::tuple<uint16_t, uint8_t, uint8_t> count_of(const FramePosition& p) {
    // The tuple compares lexicographically, so the comparison that drops frames checks
    // perforations first, then quarters, then pulses.
    return {p.perf_number, p.perf_decimal, p.pulse_number};
}

// The frame length fitted to the axis; 0 is no frame.
Result<uint32_t, ScannerError> axis_length(const UnitCapabilities& caps, uint32_t frame_length) {
    // A fitted length of 0 is reported with the error check_frame_length gives for a zero frame
    // length.
    const uint32_t length = fit_length_to_axis(caps, frame_length);
    if (length == 0) return err(*check_frame_length(0, 0));
    return length;
}

}  // namespace

// Samples are read as row-major rows of `columns` (the pass lines) per row of `rows` (the pixels
// across the strip).
Result<PlaneView, ScannerError> trim_thumbnail_width(const PassResult& pass, const Planes& planes) {
    // Check the planes against the pass first, so that the search below reads
    // only samples they hold.
    auto whole = plane_view(pass.layout, planes);
    if (!whole) return err(std::move(whole).error());
    const uint32_t rows = whole->pixels;
    const uint32_t columns = whole->lines;
    // The width is the largest index plus one of a non-zero colour sample over every plane and
    // row. An all-zero set of planes leaves it at 0.
    uint32_t width = 0;
    if (rows != 0 && columns != 0) {
        for (std::span<const uint16_t> plane : whole->color) {
            for (uint32_t r = 0; r < rows && width < columns; ++r) {
                const uint16_t* row = plane.data() + static_cast<std::size_t>(r) * columns;
                // Each row is scanned from the right only down to the width already found, so no
                // column is checked twice. Example: a first row whose last non-zero sample is at
                // column 9 sets width 10, and later rows look only at columns 10 and beyond.
                for (uint32_t c = columns; c > width; --c) {
                    if (row[c - 1] != 0) {
                        width = c;
                        break;
                    }
                }
            }
        }
    }
    // The planes were checked once in full above; this second view is cut to the found width.
    return plane_view(pass.layout, planes, width);
}

std::optional<ColumnScale> measure_column_scale(const UnitCapabilities& caps,
                                                std::span<const PerforationInformation> readings) {
    if (readings.empty()) return std::nullopt;
    const std::size_t k = readings.size();
    const uint64_t q0 = quarters(readings[0]);
    // j is the first reading whose count differs from the first one. f is the first reading of the
    // final run of equal counts. Measuring between these two changes leaves out the plateaus at
    // either end, where the line and the count are out of step.
    std::size_t j = 0;
    while (j < k && quarters(readings[j]) == q0) ++j;
    if (j == k) return std::nullopt;  // the count never moved
    const uint64_t q_last = quarters(readings[k - 1]);
    std::size_t f = k - 1;
    while (f > 0 && quarters(readings[f - 1]) == q_last) --f;

    const uint64_t qj = quarters(readings[j]);
    const uint64_t qf = quarters(readings[f]);
    // Fails when the count changed only once (j equals f, as for quarters 0,0,5,5), ran backwards,
    // or moved by under 16 quarters.
    if (!(j < f) || qf < qj || qf - qj < MIN_QUARTERS) return std::nullopt;
    const uint64_t dq = qf - qj;

    // o is the finer of the two axes' optical resolutions.
    const uint64_t o = std::max(caps.mechanics.x.optical_dpi, caps.mechanics.y.optical_dpi);
    const uint64_t num = dq * o * PERFORATION_PITCH / PERFORATION_PITCH_DIVISOR;
    const uint64_t den = f - j;
    const uint64_t thumb = caps.mechanics.thumbnail_min_dpi;
    // The nominal addresses over the same lines: o / thumbnail_min_dpi per line, at least 1. With
    // no thumbnail resolution it is one address per line.
    const uint64_t expect = thumb != 0 ? den * std::max<uint64_t>(1, o / thumb) : den;
    const uint64_t off = expect > num ? expect - num : num - expect;
    // The measured span must lie within a quarter of the nominal one. Example: for expect 800, num
    // 1000 gives off 200 and 4 × 200 = 800, which passes, while num 1001 fails.
    if (saturating_mul(4, off) > expect) return std::nullopt;
    return ColumnScale{num, den};
}

std::vector<uint32_t> frame_starts_from_runs(std::span<const ColumnRange> frames, const UnitCapabilities& caps,
                                             ColumnScale scale, uint32_t length) {
    std::vector<uint32_t> starts;
    const AxisRange& y = caps.mechanics.y;
    if (y.last_origin < length) return starts;  // a frame this long does not fit the axis
    const uint64_t last_start = y.last_origin - length;
    const uint64_t floor = std::min<uint64_t>(y.first_origin, last_start);
    const uint64_t den = std::max<uint64_t>(scale.den, 1);
    const uint64_t half = length / 2;
    for (const ColumnRange& run : frames) {
        // An empty or inverted run uses its first column as its centre.
        const uint64_t centre = run.end <= run.first ? run.first : run.first + (run.end - run.first) / 2;
        uint64_t s = y.first_origin + saturating_mul(centre, scale.num) / den;
        // The frame starts half its length before the centre. Example: with first_origin 100,
        // last_origin 10000, length 2000 and scale 10/1, run 13..108 has centre 60, giving address
        // 700. That is under the half length of 1000, so it goes to 0, is lifted to 100 because it
        // is below the floor, and stays 100 after the cap at 8000.
        s = s < half ? 0 : s - half;
        // When first_origin lies beyond last_start, the floor is last_start. Such a start is moved
        // to first_origin and then pulled back to last_start by the next line.
        if (s < floor) s = y.first_origin;
        s = std::min(s, last_start);
        starts.push_back(static_cast<uint32_t>(s));
    }
    return starts;
}

std::vector<Rect> rects_from_starts(std::span<const uint32_t> starts, uint32_t x_origin, uint32_t length,
                                    uint32_t x_extent) {
    std::vector<Rect> rects;
    rects.reserve(starts.size());
    for (uint32_t s : starts) {
        rects.push_back(
            Rect{s, x_origin, static_cast<uint32_t>(s + length), static_cast<uint32_t>(x_origin + x_extent)});
    }
    return rects;
}

std::optional<FramePosition> frame_position_at(ColumnScale scale, const UnitCapabilities& caps,
                                               std::span<const PerforationInformation> readings, uint32_t top) {
    const uint64_t first = caps.mechanics.y.first_origin;
    const uint64_t past = top > first ? top - first : 0;
    const uint64_t num = std::max<uint64_t>(scale.num, 1);
    // The inverse of the start conversion, rounded to the nearest column. Example: with scale 10/1
    // and first_origin 100, top 700 gives (600 + 5) / 10 = 60. A top before the first origin
    // counts as column 0.
    const uint64_t column = (saturating_mul(std::max<uint64_t>(scale.den, 1), past) + num / 2) / num;
    // Each reading belongs to one thumbnail line, so the column indexes the readings directly. A
    // column past the table has no reading.
    const PerforationInformation* reading = column < readings.size() ? &readings[column] : nullptr;
    KESTRO_DEBUG(kTarget, "the pass over a frame", log::field("col", column), log::field("top", top),
                 log::Field{"perf", reading ? fmt::format("Some({})", debug_string(*reading)) : std::string("None")});
    if (!reading) {
        KESTRO_WARN(kTarget, "no perforation reading for this frame, dropped", log::field("col", column),
                    log::field("top", top));
        return std::nullopt;
    }
    return FramePosition{top, reading->perf_number, reading->perf_decimal, reading->pulse_number};
}

std::vector<FramePosition> frame_positions_from_columns(std::span<const uint32_t> starts, ColumnScale scale,
                                                        const UnitCapabilities& caps,
                                                        std::span<const PerforationInformation> readings) {
    std::vector<FramePosition> positions;
    for (uint32_t top : starts) {
        // A start with no reading is skipped, so the result can hold fewer positions than there
        // are starts.
        std::optional<FramePosition> position = frame_position_at(scale, caps, readings, top);
        if (!position) continue;
        // The count only grows along the strip. A frame whose reading has
        // not moved past the one before it lies where the unit stopped
        // counting (past the strip's last perforation): that reading is the
        // earlier frame's place, so the frame has none of its own.
        if (!positions.empty() && count_of(*position) <= count_of(positions.back())) {
            KESTRO_WARN(kTarget, "the perforation count stopped before this frame, dropped", log::field("top", top),
                        log::Field{"perf", debug_string(*position)});
            continue;
        }
        positions.push_back(*position);
    }
    return positions;
}

Result<MeasuredStrip<Rect>, ScannerError> measure_strip_plain(const UnitCapabilities& caps, const PassResult& pass,
                                                              const Planes& planes, uint32_t frame_length) {
    auto fitted_length = axis_length(caps, frame_length);
    if (!fitted_length) return err(std::move(fitted_length).error());
    const uint32_t length = *fitted_length;
    auto view = trim_thumbnail_width(pass, planes);
    if (!view) return err(std::move(view).error());

    // One column is one pass line: the pass's line pitch in film addresses.
    const uint64_t d = std::max<uint32_t>(pass.layout.y_pitch, 1);
    // One column is d addresses exactly.
    const ColumnScale scale{d, 1};
    // The frames span what the thumbnail window spanned across the strip.
    uint32_t x_origin = caps.mechanics.x.first_origin;
    uint32_t x_extent = caps.mechanics.x.extent;
    // When the unit publishes frames, the first one's left and width set the span across the strip
    // for every rectangle.
    if (caps.published_frames && !caps.published_frames->empty()) {
        x_origin = caps.published_frames->front().left;
        x_extent = caps.published_frames->front().width;
    }

    MeasuredStrip<Rect> measured;
    measured.scale = scale;
    // The frame length in columns, rounded. Example: length 2000 with d 21 gives (2000 + 10) / 21
    // = 95.
    const uint64_t n = (length + d / 2) / d;
    const std::optional<StripFit> fit = fit_film_strip(*view, n);
    if (!fit) {
        KESTRO_INFO(kTarget, "nothing on the strip to frame");
        // With no fit, the answer keeps its scale but has no frames and no contrast.
        return measured;
    }
    const std::vector<uint32_t> starts = frame_starts_from_runs(fit->frames, caps, scale, length);
    measured.frames = rects_from_starts(starts, x_origin, length, x_extent);
    measured.contrast = fit->contrast;
    KESTRO_INFO(kTarget, "measured the loaded strip", log::field("frames", measured.frames.size()),
                log::field("pitch", saturating_mul(d, fit->pitch)), log::field("contrast", fit->contrast));
    for (std::size_t i = 0; i < measured.frames.size(); ++i) {
        KESTRO_DEBUG(kTarget, "frame rect", log::field("frame", i + 1),
                     log::Field{"rect", debug_string(measured.frames[i])});
    }
    return measured;
}

Result<MeasuredStrip<FramePosition>, ScannerError> measure_strip_perforated(
    const UnitCapabilities& caps, const PassResult& pass, const Planes& planes,
    std::span<const PerforationInformation> readings, uint32_t frame_length) {
    auto fitted_length = axis_length(caps, frame_length);
    if (!fitted_length) return err(std::move(fitted_length).error());
    const uint32_t length = *fitted_length;
    auto view = trim_thumbnail_width(pass, planes);
    if (!view) return err(std::move(view).error());

    ColumnScale scale;
    if (const std::optional<ColumnScale> measured = measure_column_scale(caps, readings)) {
        scale = *measured;
        KESTRO_DEBUG(
            kTarget, "measured the thumbnail line against the perforation table",
            log::field("per_thousand_lines", saturating_mul(scale.num, 1000) / std::max<uint64_t>(scale.den, 1)));
    } else {
        KESTRO_DEBUG(kTarget, "no perforation table to measure the thumbnail line against");
        const MechanicsPage& m = caps.mechanics;
        const uint64_t o = std::max(m.x.optical_dpi, m.y.optical_dpi);
        // Uses the same nominal addresses per line that measure_column_scale checks against.
        scale = ColumnScale{m.thumbnail_min_dpi == 0 ? 1 : std::max<uint64_t>(1, o / m.thumbnail_min_dpi), 1};
    }

    MeasuredStrip<FramePosition> measured;
    measured.scale = scale;
    measured.frame_length = length;
    const uint64_t num = std::max<uint64_t>(scale.num, 1);
    // Example: length 2000 with scale 7293/90 gives (180000 + 3646) / 7293 = 25 columns.
    const uint64_t n = (saturating_mul(length, scale.den) + num / 2) / num;
    const std::optional<StripFit> fit = fit_film_strip(*view, n);
    if (!fit) {
        KESTRO_INFO(kTarget, "nothing on the strip to frame");
        return measured;
    }
    const std::vector<uint32_t> starts = frame_starts_from_runs(fit->frames, caps, scale, length);
    // A mismatch is only logged; any frame whose column falls past the table is dropped in
    // frame_position_at.
    if (readings.size() != view->columns) {
        KESTRO_DEBUG(kTarget, "the perforation table does not run the length of the thumbnail pass",
                     log::field("perfs", readings.size()), log::field("columns", view->columns));
    }
    // Frames can be dropped here, so the count may fall below that of the fitted runs.
    measured.frames = frame_positions_from_columns(starts, scale, caps, readings);
    measured.contrast = fit->contrast;
    KESTRO_INFO(kTarget, "measured the loaded strip", log::field("frames", measured.frames.size()),
                log::field("pitch", saturating_mul(fit->pitch, scale.num) / std::max<uint64_t>(scale.den, 1)),
                log::field("contrast", fit->contrast));
    for (std::size_t i = 0; i < measured.frames.size(); ++i) {
        KESTRO_DEBUG(kTarget, "frame position", log::field("frame", i + 1),
                     log::Field{"frame", debug_string(measured.frames[i])});
    }
    return measured;
}

}  // namespace kestro
