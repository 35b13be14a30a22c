// The emulated unit's image data: what a pass over the film delivers for the
// windows SCAN named, worked out from the unit's own optics and arithmetic.
//
// A pass is a run of records, one per reading of each line group. A line
// group is the CCD rows the unit reads at once (`rows`, one unless the
// windows ask for all rows at once); the record of the first reading carries
// every window, each later reading only the colour windows. A record is the
// lead margins of its rows, the samples, then the trail margins of its rows.
// Samples are ordered by window (colour windows in SCAN order, then the
// infrared window), then pixel, then CCD row; pixel interleaving puts the
// windows innermost instead. With several rows read at once, row r of line
// group j (block k = j / gap, g = j mod gap) is film line k x rows x gap +
// r x gap + g: the rows are `gap` lines apart on the film. Samples are one
// byte, or two or four bytes big-endian. Plane order and the interleavings
// with distance are not delivered: their READs are an invalid field in the
// command block.
//
// With several rows read at once, every reading a row takes carries that
// row's difference from the middle row, as the curves of the unit's CcdData
// describe it (ccd_rows.h): the stream is then what those curves correct.
//
// Several readings of a colour line differ by a small amount that cancels:
// their rounded average is the sample a perfect scan gives. The infrared
// window is read once, in the first reading. Margins and the lines outside
// the window (a truncating unit's) are filler bytes; lines past the pass (the
// surplus fault) go on reading the film. A truncation's lines count whole
// lines; with several rows read at once they are best a whole number of
// row groups, which is how the unit counts them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emulator/film.h"
#include "emulator/scan_settings.h"
#include "emulator/unit_values.h"

namespace kestro::emulator {

class Unit;

// The shape of one pass as the unit delivers it.
struct PassPlan {
    std::vector<UnitWindow> windows;  // in SCAN order
    uint32_t pixels = 0;
    uint32_t lines = 0;
    uint32_t x_pitch = 1;
    uint32_t y_pitch = 1;
    uint32_t x0 = 0;  // optical address of the first pixel and line
    uint32_t y0 = 0;
    uint32_t bits = 8;
    uint32_t sample_bytes = 1;
    uint32_t readings = 1;
    uint8_t interleaving = 0;
    uint32_t rows = 1;  // CCD rows delivered together
    uint32_t gap = 1;   // delivered lines between them
    // With several rows: the CCD measuring points whose curves say how each
    // row answers against the middle one (emulator/ccd_rows.h).
    std::vector<uint16_t> ccd_points;
    uint32_t color_lead = 0, color_trail = 0;
    uint32_t infrared_lead = 0, infrared_trail = 0;
    uint32_t lines_before = 0, lines_after = 0;
    uint64_t first_record = 1;
    uint64_t later_record = 1;
    uint64_t record_cycle = 1;
    uint64_t total = 0;  // the bytes the pass delivers
    // Where the film lies under the pass (Unit::position_film): pass line n
    // sees the strip's line (y0 + n x y_pitch) x feed_num / feed_den +
    // film_shift. As laid out, each line sees its own address.
    int64_t film_shift = 0;
    uint32_t feed_num = 1;
    uint32_t feed_den = 1;

    uint32_t colors() const;        // windows that are not infrared
    int64_t film_line(uint64_t line) const;  // the strip's line under pass line `line`
    bool has_infrared() const;
    uint64_t line_bytes() const;    // one line over all its readings
    uint64_t group_bytes() const;   // one line group's records
    // Whether `length` bytes from stream offset `at` are whole READ units.
    bool whole_records(uint64_t at, uint64_t length) const;

    bool operator==(const PassPlan&) const = default;
};

// The pass for `windows` (nothing: the unit cannot stream it: a sample width
// other than 1, 2 or 4 bytes, an interleaving it does not deliver, no
// optical resolution).
std::optional<PassPlan> plan_pass(const std::vector<UnitWindow>& windows, const Optics& optics,
                                  const std::optional<UnitTruncation>& truncation);

// What a perfect scan of a pass gives: per plane (the colour windows in SCAN
// order, then the infrared window) the samples line after line, each line
// pixel after pixel in the order the unit delivers them.
struct GroundTruth {
    std::vector<uint8_t> channels;
    uint32_t pixels = 0;
    uint32_t lines = 0;
    std::vector<std::vector<uint32_t>> planes;
};

// The pass `unit` would deliver for `windows` (in SCAN order) as it stands
// now (its optics, divisor and truncation, and where it would put the film
// under them), and what a perfect scan of them gives from the film in its
// holder.
std::optional<PassPlan> unit_pass(const Unit& unit, const std::vector<UnitWindow>& windows);
std::optional<GroundTruth> ground_truth(const Unit& unit, const std::vector<UnitWindow>& windows);

class ImageStream {
public:
    // `extra_lines` lines past the pass (multi-line registration surplus).
    ImageStream(PassPlan plan, FilmStrip film, Exposure exposure, uint32_t extra_lines = 0);

    const PassPlan& plan() const { return plan_; }
    // The bytes the unit holds: the pass and any surplus.
    uint64_t size() const { return size_; }
    // Stream bytes from `offset` into `out` (past the end: zeros).
    void read(uint64_t offset, std::span<uint8_t> out);
    // From now on keeps the bytes it makes from the start of the stream on,
    // so that reading them again (a later pass served by this stream) copies
    // them instead of making them anew. Costs the memory of the bytes kept.
    void keep_bytes();

    // The perfect sample of plane `plane` (GroundTruth order), pixel, line.
    uint32_t truth(std::size_t plane, uint32_t pixel, uint32_t line) const;
    GroundTruth ground_truth() const;

private:
    void build_record(uint64_t group, uint32_t reading);
    void make(uint64_t offset, std::span<uint8_t> out);

    PassPlan plan_;
    FilmStrip film_;
    Exposure exposure_;
    uint64_t size_ = 0;
    std::vector<std::size_t> order_;  // window index of each plane
    std::vector<uint8_t> record_;
    uint64_t record_start_ = UINT64_MAX;
    // The perfect samples of the line group whose first line is pass line
    // group_line_, by plane (the first group_planes_), pixel and row.
    std::vector<uint32_t> group_truth_;
    bool group_known_ = false;
    uint32_t group_line_ = 0;
    std::size_t group_planes_ = 0;
    bool keeping_ = false;
    std::vector<uint8_t> kept_;  // bytes [0, kept_.size()) of the stream
};

}  // namespace kestro::emulator
