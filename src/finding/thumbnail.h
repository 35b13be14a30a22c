// Thumbnail measurement: turns the planes of frame discovery's thumbnail pass
// into frames on the film. Both measurements trim the thumbnail to the
// columns the pass really filled, fit frames of one pitch to it and convert
// the fitted thumbnail columns into film addresses: as frame rectangles
// (a unit that takes a frame table) or as measured frame positions carrying
// the unit's perforation reading at each frame's top (a unit that counts
// perforations). A thumbnail column is one pass line, running along the strip.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "finding/strip_fit.h"
#include "protocol/caps/caps.h"
#include "protocol/decode.h"
#include "protocol/frames.h"
#include "protocol/planes.h"
#include "session/pipeline.h"
#include "util/result.h"

namespace kestro {

// Film addresses one thumbnail column spans, as the fraction num / den.
struct ColumnScale {
    uint64_t num = 1;
    uint64_t den = 1;

    bool operator==(const ColumnScale&) const = default;
};

// What a measurement answers: the frames (`Rect`s or `FramePosition`s), the
// column scale it converted them with, the frame length in film addresses
// after fitting to the axis (kept by the perforated measurement only) and
// the fit's score (absent when no fit was found).
template <class Frame>
struct MeasuredStrip {
    std::vector<Frame> frames;
    ColumnScale scale;
    std::optional<uint32_t> frame_length;
    std::optional<float> contrast;

    bool operator==(const MeasuredStrip&) const = default;
};

// Frames of a unit that takes a frame table, from the thumbnail pass; one
// column spans the pass's line pitch. `frame_length` is the film format's
// nominal frame length in film addresses. Fails on a frame length that
// comes to 0 ("frame table") and on planes that do not match the pass
// ("decode").
Result<MeasuredStrip<Rect>, ScannerError> measure_strip_plain(const UnitCapabilities& caps, const PassResult& pass,
                                                              const Planes& planes, uint32_t frame_length);

// Measured frame positions of a unit that counts perforations, from the
// thumbnail pass and the perforation readings taken along it (one per line).
// The column scale is measured from the readings when they allow, else taken
// from the nominal thumbnail resolution. Fails as measure_strip_plain.
Result<MeasuredStrip<FramePosition>, ScannerError> measure_strip_perforated(
    const UnitCapabilities& caps, const PassResult& pass, const Planes& planes,
    std::span<const PerforationInformation> readings, uint32_t frame_length);

// A view of the pass's planes up to the last column holding a non-zero
// colour sample (the columns after it were never filled).
Result<PlaneView, ScannerError> trim_thumbnail_width(const PassResult& pass, const Planes& planes);

// The film addresses a thumbnail column spans, measured from the perforation
// count the unit read along the pass: none when the count did not move by at
// least four perforations or the span is not within a quarter of what the
// nominal thumbnail resolution predicts.
std::optional<ColumnScale> measure_column_scale(const UnitCapabilities& caps,
                                                std::span<const PerforationInformation> readings);

// The film address at which each fitted frame of `length` starts: centred on
// its run, kept between the Y axis's first and last address. None when a
// frame of that length does not fit the axis.
std::vector<uint32_t> frame_starts_from_runs(std::span<const ColumnRange> frames, const UnitCapabilities& caps,
                                             ColumnScale scale, uint32_t length);

// A rectangle of `length` along the strip from each start, spanning
// x_origin .. x_origin + x_extent across it.
std::vector<Rect> rects_from_starts(std::span<const uint32_t> starts, uint32_t x_origin, uint32_t length,
                                    uint32_t x_extent);

// The frame position of every start that has a perforation reading.
std::vector<FramePosition> frame_positions_from_columns(std::span<const uint32_t> starts, ColumnScale scale,
                                                        const UnitCapabilities& caps,
                                                        std::span<const PerforationInformation> readings);

// The frame position of a frame starting at `top`, carrying the reading of
// the thumbnail line over that top; none (logged) when there is none.
std::optional<FramePosition> frame_position_at(ColumnScale scale, const UnitCapabilities& caps,
                                               std::span<const PerforationInformation> readings, uint32_t top);

}  // namespace kestro
