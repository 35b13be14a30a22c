// Film-strip fit: finds the frames on a thumbnail of a film strip whatever
// the film's polarity. A frame is where the picture has detail and the bare
// film between two frames reads flat, so the fit measures the detail of every
// thumbnail column, finds the stretch of the strip that holds pictures and
// searches pitches and phases for the regular grid of frames that puts the
// most detail inside the frames, the least on the gaps and the most similar
// brightness at the gaps. Pure computation on a plane view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/decode.h"

namespace kestro {

// A half-open range of thumbnail columns, first..end.
struct ColumnRange {
    uint64_t first = 0;
    uint64_t end = 0;

    bool operator==(const ColumnRange&) const = default;
};

// "[13..108, 113..208]"
std::string debug_string(std::span<const ColumnRange> ranges);

// The grid of frames a fit chose.
struct StripFit {
    std::vector<ColumnRange> frames;  // in order along the strip
    uint64_t pitch = 0;               // frame pitch in columns
    float contrast = 0.0f;            // the grid's score

    bool operator==(const StripFit&) const = default;
};

// How the grid search goes: Pruned leaves out the grids that cannot beat the
// best so far, Exhaustive scores every one. Both answer the same fit.
enum class GridSearch : uint8_t { Pruned, Exhaustive };

// The frames on `view`'s colour planes (the infrared plane is not used), for
// frames about `n` columns long; nothing when no grid fits or the strip holds
// no picture (no column spreads more than its grain and noise).
std::optional<StripFit> fit_film_strip(const PlaneView& view, uint64_t n, GridSearch search = GridSearch::Pruned);

// The element at index min(len - 1, trunc(q × len)) of the values sorted
// ascending, the product taken in single precision (a negative one counts as
// 0). Empty values answer 0.
float float_quantile(std::span<const float> values, float q);

// For every index i, the index of the least value among the indices
// max(i - 2, 0) to min(len, i + 3) - 1, compared in the IEEE total order; the
// leftmost of equal values.
std::vector<uint64_t> argmin_in_windows(std::span<const float> values);

// The runs, in order, at least `minimum` columns long.
std::vector<ColumnRange> runs_at_least(std::span<const ColumnRange> runs, uint64_t minimum);

}  // namespace kestro
