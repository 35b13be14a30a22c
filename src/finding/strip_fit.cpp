#include "finding/strip_fit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "log/log.h"

namespace kestro {

namespace {

// The log target keeps the name it had when this code lived in src/scan/.
constexpr const char* kTarget = "kestro::scan::strip";

// Rows left out at each edge of the thumbnail when measuring a column: the
// holder's edges and the film's rebate are there.
constexpr uint32_t EDGE_ROWS = 8;
// Below this many rows nothing is measured.
constexpr uint32_t MIN_ROWS = 18;
// The smallest pitch searched.
constexpr uint64_t MIN_PITCH = 14;
// For normal noise of standard deviation s, the mean absolute deviation is
// s x sqrt(2 / pi) and the mean step between neighbours s x 2 / sqrt(pi):
// these read both as s.
constexpr float MEAN_DEVIATION_TO_SPREAD = 1.2533f;
constexpr float MEAN_STEP_TO_SPREAD = 0.8862f;
// A column holds a picture where its detail is more than this many times its
// grain (grain and noise alone come out near 1, dust on bare film below 1.5).
constexpr float GRAIN_FACTOR = 1.5f;

// The IEEE total order as a signed integer order: negative values have their
// magnitude bits flipped, so -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int32_t total_order_key(float v) noexcept {
    const int32_t bits = std::bit_cast<int32_t>(v);
    return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

bool total_less(float a, float b) noexcept { return total_order_key(a) < total_order_key(b); }

// trunc(q × len), the product in single precision, a negative (or NaN)
// product counting as 0, at most len - 1.
std::size_t fraction_index(float q, std::size_t len) {
    const float product = q * static_cast<float>(len);
    if (!(product > 0.0f)) return 0;
    if (product >= static_cast<float>(len)) return len - 1;
    return std::min(len - 1, static_cast<std::size_t>(product));
}

// trunc(f × n) in single precision, for the run lengths measured in frames.
uint64_t fraction_of(float f, uint64_t n) {
    const float product = f * static_cast<float>(n);
    if (!(product > 0.0f)) return 0;
    if (product >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(product);
}

// Whether a view's planes hold every sample it names.
bool view_is_whole(const PlaneView& view) {
    if (view.columns > view.lines) return false;
    const uint64_t need = static_cast<uint64_t>(view.pixels) * view.lines;
    return std::all_of(view.color.begin(), view.color.end(),
                       [need](std::span<const uint16_t> plane) { return plane.size() >= need; });
}

// Detail (population standard deviation) and level (mean) of every column,
// averaged over the colour planes, over the rows away from the edges. The
// rows are walked in order for every column, plane after plane, so the sums
// come out the same on every build. A column whose samples are all alike in
// every plane has no detail at all: its single-precision mean can miss the
// sample by a rounding step, and that residue, different at each level,
// would otherwise pass for detail once the detail is scaled to the strip's
// own (bare film beside the empty holder past a strip's end would be framed).
//
// Beside them, for telling a picture from bare film (PictureTest): the
// column's spread as its mean absolute deviation, which a speck of dust or a
// hair over a few rows hardly moves, and its grain, what the film's grain
// and the sensor's noise alone spread it by at the column's own level. Grain
// and noise have no extent, each sample's share is its own, so the steps
// between neighbouring rows carry them whole, while a picture's shapes,
// which span many rows, show there only at their few edges. Both are scaled
// to read as a standard deviation for noise.
struct PictureTest {
    std::vector<float> spread;
    std::vector<float> grain;
};

void column_statistics(const PlaneView& view, std::vector<float>& detail, std::vector<float>& level,
                       PictureTest& test) {
    const uint32_t rows = view.pixels;
    const std::size_t columns = view.columns;
    if (rows < MIN_ROWS || view.color.empty() || columns == 0) return;
    const uint32_t first_row = EDGE_ROWS;
    const uint32_t end_row = rows - EDGE_ROWS;
    const float used = static_cast<float>(end_row - first_row);
    const uint32_t vmax = (view.bits >= 1 && view.bits <= 15) ? (1u << view.bits) - 1u : 65535u;
    const float scale = 1.0f / static_cast<float>(vmax);

    std::vector<float> sum(columns);
    std::vector<float> squares(columns);
    std::vector<float> deviations(columns);
    std::vector<float> steps(columns);
    std::vector<uint8_t> varies(columns, 0);
    for (std::span<const uint16_t> plane : view.color) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        std::fill(squares.begin(), squares.end(), 0.0f);
        std::fill(deviations.begin(), deviations.end(), 0.0f);
        std::fill(steps.begin(), steps.end(), 0.0f);
        const uint16_t* first = plane.data() + static_cast<std::size_t>(first_row) * view.lines;
        for (uint32_t r = first_row; r < end_row; ++r) {
            const uint16_t* row = plane.data() + static_cast<std::size_t>(r) * view.lines;
            for (std::size_t c = 0; c < columns; ++c) {
                sum[c] += static_cast<float>(row[c]) * scale;
                varies[c] |= static_cast<uint8_t>(row[c] != first[c]);
            }
        }
        for (std::size_t c = 0; c < columns; ++c) sum[c] = sum[c] / used;  // the mean
        for (uint32_t r = first_row; r < end_row; ++r) {
            const uint16_t* row = plane.data() + static_cast<std::size_t>(r) * view.lines;
            for (std::size_t c = 0; c < columns; ++c) {
                const float d = static_cast<float>(row[c]) * scale - sum[c];
                squares[c] += d * d;
                deviations[c] += std::fabs(d);
            }
            if (r == first_row) continue;
            const uint16_t* above = row - view.lines;
            for (std::size_t c = 0; c < columns; ++c) {
                steps[c] += static_cast<float>(row[c] > above[c] ? row[c] - above[c] : above[c] - row[c]);
            }
        }
        for (std::size_t c = 0; c < columns; ++c) {
            detail[c] += std::sqrt(squares[c] / used);
            level[c] += sum[c];
            test.spread[c] += deviations[c] / used * MEAN_DEVIATION_TO_SPREAD;
            // At least a code's worth: samples are whole codes, and their
            // rounding hides the noise of a column flatter than that.
            test.grain[c] += std::max(steps[c] / (used - 1.0f), 1.0f) * scale * MEAN_STEP_TO_SPREAD;
        }
    }
    const float planes = static_cast<float>(view.color.size());
    for (std::size_t c = 0; c < columns; ++c) {
        detail[c] = varies[c] ? detail[c] / planes : 0.0f;
        level[c] = level[c] / planes;
        test.spread[c] = varies[c] ? test.spread[c] / planes : 0.0f;
        test.grain[c] = test.grain[c] / planes;
    }
}

// Whether at least `enough` columns spread more than grain and noise could:
// by more than GRAIN_FACTOR times their grain. Bare film and an empty holder
// have none, whatever the level of their noise; scaled to the strip's own
// detail (as the fit does next), their noise would pass for pictures.
bool holds_a_picture(const PictureTest& test, uint64_t enough) {
    uint64_t found = 0;
    for (std::size_t c = 0; c < test.spread.size() && found < enough; ++c) {
        if (test.spread[c] > GRAIN_FACTOR * test.grain[c]) ++found;
    }
    return found >= enough;
}

// The element at index `at` of the values in ascending total order.
float select_at(std::vector<float>& values, std::size_t at) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end(), total_less);
    return values[at];
}

// Maximal stretches of columns whose detail is above the threshold (a NaN
// counts as above), a stretch that starts at most `merge` columns after the
// previous one ends joining it.
std::vector<ColumnRange> picture_runs(std::span<const float> detail, float threshold, uint64_t merge) {
    std::vector<ColumnRange> runs;
    const std::size_t columns = detail.size();
    std::size_t c = 0;
    while (c < columns) {
        if (detail[c] <= threshold) {
            ++c;
            continue;
        }
        const std::size_t start = c;
        while (c < columns && !(detail[c] <= threshold)) ++c;
        if (!runs.empty() && start - runs.back().end <= merge) {
            runs.back().end = c;
        } else {
            runs.push_back(ColumnRange{start, c});
        }
    }
    return runs;
}

struct Candidate {
    int64_t phase = 0;
    uint64_t pitch = 0;
    uint64_t frames = 0;
    float score = 0.0f;
};

// Reused between candidates so that scoring one allocates nothing.
struct GridScratch {
    std::vector<float> levels;
    std::vector<float> deviations;
};

// The score of one grid, or nothing when it cannot beat `beat`: the score is
// its frames' detail less its gaps' less twice a deviation that is never
// negative, so a grid whose frames are no more detailed than its gaps by
// more than `beat` scores at most `beat` (and only a greater score replaces
// the best). The selections of the median and its deviation are then left
// out. Without `beat` every grid is scored.
std::optional<float> grid_score(std::span<const float> detail, std::span<const float> level,
                                std::span<const double> prefix, std::span<const uint64_t> gap_columns, int64_t phase,
                                uint64_t pitch, uint64_t frames, std::optional<float> beat, GridScratch& scratch) {
    const std::size_t columns = detail.size();
    const uint64_t o = static_cast<uint64_t>(phase);

    // The gaps: the least detailed column within two of every grid line.
    float gap_sum = 0.0f;
    scratch.levels.clear();
    for (uint64_t v = 0; v <= frames; ++v) {
        const uint64_t line = std::min<uint64_t>(columns - 1, o + v * pitch);
        const uint64_t gap = gap_columns[line];
        gap_sum += detail[gap];
        scratch.levels.push_back(level[gap]);
    }
    const float gap_detail = gap_sum / static_cast<float>(frames + 1);

    // The frames: mean detail between three columns after a grid line and
    // two before the next.
    float frame_sum = 0.0f;
    for (uint64_t j = 0; j < frames; ++j) {
        const uint64_t s = o + j * pitch + 3;
        const uint64_t e = std::min<uint64_t>(columns, o + (j + 1) * pitch - 2);
        float mean = 0.0f;
        if (s < e) mean = static_cast<float>((prefix[e] - prefix[s]) / static_cast<double>(e - s));
        frame_sum += mean;
    }
    const float frame_detail = frame_sum / static_cast<float>(frames);
    // Rounding keeps the order: (a - b) - x is never above a - b for x >= 0.
    const float bound = frame_detail - gap_detail;
    if (beat && bound <= *beat) return std::nullopt;

    // How alike the bare film reads at the gaps: the median absolute
    // deviation of their levels.
    const std::size_t middle = static_cast<std::size_t>((frames + 1) / 2);
    const float median = select_at(scratch.levels, middle);
    scratch.deviations.clear();
    for (float l : scratch.levels) scratch.deviations.push_back(std::fabs(l - median));
    const float mad = select_at(scratch.deviations, middle);

    return bound - 2.0f * mad;
}

}  // namespace

std::string debug_string(std::span<const ColumnRange> ranges) {
    std::string out = "[";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("{}..{}", ranges[i].first, ranges[i].end);
    }
    out += "]";
    return out;
}

float float_quantile(std::span<const float> values, float q) {
    if (values.empty()) return 0.0f;
    std::vector<float> copy(values.begin(), values.end());
    return select_at(copy, fraction_index(q, copy.size()));
}

std::vector<uint64_t> argmin_in_windows(std::span<const float> values) {
    const std::size_t len = values.size();
    std::vector<uint64_t> out(len);
    for (std::size_t i = 0; i < len; ++i) {
        const std::size_t first = i >= 2 ? i - 2 : 0;
        const std::size_t last = std::min(len, i + 3) - 1;
        std::size_t best = first;
        for (std::size_t k = first + 1; k <= last; ++k) {
            if (total_less(values[k], values[best])) best = k;
        }
        out[i] = best;
    }
    return out;
}

std::vector<ColumnRange> runs_at_least(std::span<const ColumnRange> runs, uint64_t minimum) {
    std::vector<ColumnRange> kept;
    for (const ColumnRange& run : runs) {
        const uint64_t length = run.end >= run.first ? run.end - run.first : 0;
        if (length >= minimum) kept.push_back(run);
    }
    return kept;
}

std::optional<StripFit> fit_film_strip(const PlaneView& view, uint64_t n, GridSearch search) {
    const std::size_t columns = view.columns;
    if (n == 0 || columns == 0) return std::nullopt;
    if (!view_is_whole(view)) return std::nullopt;

    std::vector<float> detail(columns, 0.0f);
    std::vector<float> level(columns, 0.0f);
    PictureTest test{std::vector<float>(columns, 0.0f), std::vector<float>(columns, 0.0f)};
    column_statistics(view, detail, level, test);

    // No picture, no frames: a strip with fewer picture columns than a tenth
    // of a frame is bare film, blank frames or an empty holder, whatever
    // the level of its noise.
    if (!holds_a_picture(test, std::max<uint64_t>(1, fraction_of(0.1f, n)))) {
        KESTRO_DEBUG(kTarget, "no picture stands out of the film's grain", log::field("cols", columns),
                     log::field("length", n));
        return std::nullopt;
    }

    // Detail relative to the well-detailed columns, level relative to the
    // strip's range, so that neither the film's density nor its polarity
    // matters.
    const float top_detail = float_quantile(detail, 0.9f);
    if (top_detail > 0.0f) {
        for (float& d : detail) d = std::min(d / top_detail, 1.0f);
    }
    const float lo = float_quantile(level, 0.02f);
    const float hi = float_quantile(level, 0.98f);
    if (hi > lo) {
        for (float& m : level) m = std::clamp((m - lo) / (hi - lo), 0.0f, 1.0f);
    }

    std::vector<double> prefix(columns + 1, 0.0);
    for (std::size_t c = 0; c < columns; ++c) prefix[c + 1] = prefix[c] + static_cast<double>(detail[c]);
    const std::vector<uint64_t> gap_columns = argmin_in_windows(detail);

    std::vector<float> sorted = detail;
    std::sort(sorted.begin(), sorted.end(), total_less);
    const float q10 = sorted[fraction_index(0.1f, columns)];
    const float q90 = sorted[fraction_index(0.9f, columns)];
    const float threshold = q10 + 0.15f * (q90 - q10);

    const std::vector<ColumnRange> runs = picture_runs(detail, threshold, fraction_of(0.7f, n));
    const std::vector<ColumnRange> kept = runs_at_least(runs, std::max<uint64_t>(1, fraction_of(0.5f, n)));
    const ColumnRange extent = kept.empty() ? ColumnRange{} : ColumnRange{kept.front().first, kept.back().end};
    KESTRO_DEBUG(kTarget, "the picture in the pass",
                 log::Field{"film", fmt::format("{}..{}", extent.first, extent.end)}, log::field("cols", columns),
                 log::field("length", n));

    const int64_t a = static_cast<int64_t>(extent.first);
    const int64_t b = static_cast<int64_t>(extent.end);
    const uint64_t width = static_cast<uint64_t>(std::max<int64_t>(b - a, 0));
    const uint64_t first_pitch = std::max<uint64_t>(MIN_PITCH, n / 20 * 18 + n % 20 * 18 / 20);
    const uint64_t last_pitch = std::max<uint64_t>(MIN_PITCH, n / 20 * 31 + n % 20 * 31 / 20);

    GridScratch scratch;
    std::optional<Candidate> best;
    for (uint64_t p = first_pitch; p <= last_pitch; ++p) {
        const uint64_t frames = (width + p / 2) / p;
        // Fewer frames with every longer pitch: none from here on.
        if (frames == 0) break;
        const int64_t pitch = static_cast<int64_t>(p);
        const int64_t first_phase = std::max<int64_t>(a - pitch, 0);
        const int64_t last_phase =
            std::min<int64_t>(static_cast<int64_t>(columns) - 1, b + pitch) - static_cast<int64_t>(frames) * pitch;
        if (last_phase < 0 || last_phase < first_phase) continue;
        for (int64_t o = first_phase; o <= last_phase; ++o) {
            const std::optional<float> beat =
                best && search == GridSearch::Pruned ? std::optional<float>(best->score) : std::nullopt;
            const std::optional<float> score =
                grid_score(detail, level, prefix, gap_columns, o, p, frames, beat, scratch);
            if (score && (!best || *score > best->score)) best = Candidate{o, p, frames, *score};
        }
        if (p == std::numeric_limits<uint64_t>::max()) break;
    }
    if (!best) return std::nullopt;

    StripFit fit;
    fit.pitch = best->pitch;
    fit.contrast = best->score;
    const uint64_t o = static_cast<uint64_t>(best->phase);
    for (uint64_t i = 0; i < best->frames; ++i) {
        const uint64_t next_line = o + (i + 1) * best->pitch;
        fit.frames.push_back(ColumnRange{o + i * best->pitch + 3, next_line >= 2 ? next_line - 2 : 0});
    }
    KESTRO_DEBUG(kTarget, "fitted the strip", log::Field{"found", debug_string(fit.frames)},
                 log::field("pitch", fit.pitch), log::field("contrast", fit.contrast));
    return fit;
}

}  // namespace kestro
