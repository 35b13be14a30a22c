/*
 * Turns a set of scan windows, the unit's optics and its optional truncation margins into a
 * PassPlan, then serves the byte stream a READ of that pass returns. plan_pass fixes the geometry,
 * sample size, readings per line, rows read at once, margins and record sizes. ImageStream then
 * builds one record at a time, a reading of a group of rows, from the film's modelled
 * transmittance and keeps the last record and its group's samples cached. make locates the record
 * under a byte offset and copies from it, and read can also keep every contiguous byte produced
 * from the stream's start. ground_truth gives the same samples without margins or the paired
 * reading offsets.
 */
#include "emulator/image_stream.h"

#include <algorithm>
#include <cstring>

#include "emulator/ccd_rows.h"
#include "emulator/unit_model.h"

namespace kestro::emulator {

namespace {

constexpr uint8_t kPixelInterleave = 0x01;
constexpr uint8_t kLineInterleave = 0x02;
constexpr uint8_t kAllRowsAtOnce = 0x40;
constexpr uint8_t kMarginByte = 0xC3;  // what the unit sends outside the window

// A pitch ratio under the unit's rule: 2 takes the largest divisor of the
// line gap from `ratio` down to 2 (1 when none), 3 rounds down to even.
uint32_t pitched(uint32_t ratio, uint8_t rule, uint32_t gap) {
    if (rule == 2) {
        for (uint32_t d = ratio; d >= 2; --d)
            if (gap % d == 0) return d;
        return 1;
    }
    if (rule == 3) return ratio < 2 ? 1 : ratio & ~1u;
    return ratio;
}

void put_margin(std::vector<uint8_t>& b, uint64_t n) { b.insert(b.end(), n, kMarginByte); }

}  // namespace

std::vector<uint8_t> UnitTruncation::record() const {
    // Fixed header bytes, then the position split into its low byte and the two bits above it;
    // higher bits of position are dropped.
    std::vector<uint8_t> b = {6, 0, 0, 0, 0, static_cast<uint8_t>(position), static_cast<uint8_t>((position >> 8) & 3)};
    // The five margin pairs always go in this order, first value then last value of each.
    for (const MarginPair& m : {per_color, all_colors, infrared_reading, lines, frame}) {
        wire::put16(b, m.first);
        wire::put16(b, m.last);
    }
    return b;
}

uint32_t PassPlan::colors() const {
    return static_cast<uint32_t>(
        std::count_if(windows.begin(), windows.end(), [](const UnitWindow& w) { return w.id != kInfraredChannel; }));
}

int64_t PassPlan::film_line(uint64_t line) const {
    const uint64_t address = uint64_t{y0} + line * y_pitch;
    return static_cast<int64_t>(address * feed_num / std::max<uint32_t>(feed_den, 1)) + film_shift;
}

bool PassPlan::has_infrared() const { return colors() < windows.size(); }

uint64_t PassPlan::line_bytes() const {
    const uint64_t b = uint64_t{pixels} * sample_bytes;
    const uint64_t n = windows.size();
    // With several readings the first carries every window, with infrared margins when there is an
    // infrared window; each later reading carries only the colour windows. Example: 100 two-byte
    // pixels, three colours plus infrared, two readings, no margins: 800 + 600 = 1400 bytes.
    if (readings <= 1) return b * n + color_lead + color_trail;
    const uint64_t l0 = has_infrared() ? infrared_lead : color_lead;
    const uint64_t t0 = has_infrared() ? infrared_trail : color_trail;
    return (b * n + l0 + t0) + uint64_t{readings - 1} * (b * colors() + color_lead + color_trail);
}

uint64_t PassPlan::group_bytes() const { return uint64_t{rows} * line_bytes(); }

bool PassPlan::whole_records(uint64_t at, uint64_t length) const {
    // Uniform records ignore `at`. Otherwise the walk starts at at's place in the cycle, where
    // only position 0 opens a first record. Example: first 800, later 600, cycle 1400: length 1400
    // from 0 ends on a boundary, length 1000 overshoots to 1400 and fails. A length of 0 is always
    // whole.
    if (first_record == later_record) return length % first_record == 0;
    uint64_t position = at % record_cycle;
    uint64_t taken = 0;
    while (taken < length) {
        const uint64_t r = position == 0 ? first_record : later_record;
        taken += r;
        position = (position + r) % record_cycle;
    }
    return taken == length;
}

std::optional<PassPlan> plan_pass(const std::vector<UnitWindow>& windows, const Optics& optics,
                                  const std::optional<UnitTruncation>& truncation) {
    if (windows.empty()) return std::nullopt;
    // The first window alone decides pitch, size, bits, readings and interleaving for the whole
    // pass.
    const UnitWindow& w = windows.front();
    PassPlan p;
    p.windows = windows;
    const uint32_t xo = optics.x_optical;
    const uint32_t yo = optics.y_optical;
    const uint32_t xd = w.x_dpi;
    const uint32_t yd = w.y_dpi != 0 ? w.y_dpi : xd;
    if (xo == 0 || xd == 0) return std::nullopt;
    const uint32_t q = std::max(xo / xd, 1u);
    // Y uses the larger of the two optical resolutions, so a finer Y optic gives a larger line
    // pitch than X for the same dpi.
    const uint32_t r = std::max(std::max(xo, yo) / yd, 1u);
    // With kind bit 0x02 set the ratios are used as computed; otherwise the optics' pitch rule
    // adjusts them.
    if ((w.kind & 0x02) != 0) {
        p.x_pitch = q;
        p.y_pitch = r;
    } else {
        p.x_pitch = pitched(q, optics.pitch_rule, optics.line_gap);
        p.y_pitch = pitched(r, optics.pitch_rule, optics.line_gap);
    }
    // Window units are 1/1200 inch under that divisor, optical steps otherwise;
    // both directions count in the X optical resolution.
    if (optics.divisor == 1200) {
        // Example: width 1200 (one inch), xo 2400, x_pitch 2 gives 1200 pixels.
        p.pixels = static_cast<uint32_t>(uint64_t{w.width} * xo / (uint64_t{p.x_pitch} * 1200));
        p.lines = static_cast<uint32_t>(uint64_t{w.length} * xo / (uint64_t{p.y_pitch} * 1200));
        p.x0 = static_cast<uint32_t>(uint64_t{w.x} * xo / 1200);
        p.y0 = static_cast<uint32_t>(uint64_t{w.y} * xo / 1200);
    } else {
        p.pixels = w.width / p.x_pitch;
        p.lines = w.length / p.y_pitch;
        p.x0 = w.x;
        p.y0 = w.y;
    }
    p.bits = w.bits;
    p.sample_bytes = (p.bits + 7) / 8;
    // 1 to 8 bits take one byte, 9 to 16 two, 25 to 32 four; 0 bits and 17 to 24 bits give no
    // plan.
    if (p.sample_bytes != 1 && p.sample_bytes != 2 && p.sample_bytes != 4) return std::nullopt;
    // The high nibble of byte40 gives 1 to 16 readings per line.
    p.readings = (w.byte40 >> 4) + 1u;
    p.interleaving = w.interleaving;
    if ((p.interleaving & (kPixelInterleave | kLineInterleave | kAllRowsAtOnce)) == 0) return std::nullopt;
    // Only this case reads several rows per group; otherwise rows keeps PassPlan's own value.
    if ((p.interleaving & kAllRowsAtOnce) != 0 && !optics.multi_line_cooperation) {
        p.rows = std::max<uint32_t>(optics.lines_at_once, 1);
    }
    if (p.rows > 1) {
        // The rows of a group lie this many plan lines apart, at least 1.
        p.gap = std::max(optics.line_gap / p.y_pitch, 1u);
        p.ccd_points = optics.ccd_points;
    }

    if (truncation) {
        const UnitTruncation& t = *truncation;
        p.color_lead = uint32_t{t.per_color.first} + t.all_colors.first;
        p.color_trail = uint32_t{t.per_color.last} + t.all_colors.last;
        // Either of bits 0x30 gives the infrared reading its own margins; without them it shares
        // the colour margins.
        if ((t.position & 0x30) != 0) {
            p.infrared_lead = uint32_t{t.per_color.first} + t.infrared_reading.first;
            p.infrared_trail = uint32_t{t.per_color.last} + t.infrared_reading.last;
        } else {
            p.infrared_lead = p.color_lead;
            p.infrared_trail = p.color_trail;
        }
        p.lines_before = t.lines.first;
        p.lines_after = t.lines.last;
    }

    // READ units.
    const uint64_t b = uint64_t{p.pixels} * p.sample_bytes;
    const uint64_t n = windows.size();
    const uint64_t nc = p.colors();
    const uint64_t l0 = nc < n ? p.infrared_lead : p.color_lead;
    const uint64_t t0 = nc < n ? p.infrared_trail : p.color_trail;
    const uint64_t s = b * n + p.color_lead + p.color_trail;
    const uint64_t y = p.line_bytes();
    const uint64_t rows = p.rows;
    // Flag 0x02: a record is one reading of a group. With one reading or no infrared window all
    // records are alike; otherwise the first record is the all-window reading, each later one a
    // colour reading, and the cycle is the whole group.
    if ((optics.first_flags & 0x02) != 0) {
        if (p.readings == 1 || nc == n) {
            p.first_record = p.later_record = p.record_cycle = rows * s;
        } else {
            p.first_record = rows * (b * n + l0 + t0);
            p.later_record = rows * (b * nc + p.color_lead + p.color_trail);
            p.record_cycle = rows * y;
        }
    } else if ((optics.first_flags & 0x04) != 0) {
        uint64_t unit = b;
        if (truncation) {
            const UnitTruncation& t = *truncation;
            if (t.all_colors.first == 0 && t.all_colors.last == 0) {
                unit = b + t.per_color.first + t.per_color.last;
            } else {
                unit = p.readings == 1 ? rows * s : rows * y;
            }
        }
        p.first_record = p.later_record = p.record_cycle = unit;
    } else {
        // With neither flag any length is whole.
        p.first_record = p.later_record = p.record_cycle = 1;
    }
    // No record size may be 0, since whole_records takes remainders by them.
    p.first_record = std::max<uint64_t>(p.first_record, 1);
    p.later_record = std::max<uint64_t>(p.later_record, 1);
    p.record_cycle = std::max<uint64_t>(p.record_cycle, 1);
    // Margin lines before and after the window cost a full line each.
    p.total = y * (uint64_t{p.lines} + p.lines_before + p.lines_after);
    return p;
}

std::optional<PassPlan> unit_pass(const Unit& unit, const std::vector<UnitWindow>& windows) {
    std::optional<PassPlan> plan = plan_pass(windows, unit.optics(), unit.scan_settings().truncation);
    // The unit is given the plan through position_film before the plan is returned, and only when
    // planning succeeded.
    if (plan) unit.position_film(*plan);
    return plan;
}

std::optional<GroundTruth> ground_truth(const Unit& unit, const std::vector<UnitWindow>& windows) {
    std::optional<PassPlan> plan = unit_pass(unit, windows);
    if (!plan) return std::nullopt;
    return ImageStream(std::move(*plan), unit.film(), unit.scan_settings().exposure).ground_truth();
}

ImageStream::ImageStream(PassPlan plan, FilmStrip film, Exposure exposure, uint32_t extra_lines)
    : plan_(std::move(plan)), film_(std::move(film)), exposure_(exposure) {
    size_ = plan_.total + uint64_t{extra_lines} * plan_.line_bytes();
    // Colour windows take the first planes in window order and infrared ones follow, so a plane
    // index at or past colors() is infrared and later readings can take just the leading planes.
    for (std::size_t i = 0; i < plan_.windows.size(); ++i)
        if (plan_.windows[i].id != kInfraredChannel) order_.push_back(i);
    for (std::size_t i = 0; i < plan_.windows.size(); ++i)
        if (plan_.windows[i].id == kInfraredChannel) order_.push_back(i);
}

uint32_t ImageStream::truth(std::size_t plane, uint32_t pixel, uint32_t line) const {
    const UnitWindow& w = plan_.windows[order_[plane]];
    const uint32_t full = plan_.bits >= 32 ? UINT32_MAX : (1u << plan_.bits) - 1;
    const uint64_t x = uint64_t{plan_.x0} + uint64_t{pixel} * plan_.x_pitch;
    // Film lines before the film start are clamped to 0, and both coordinates are clipped to 32
    // bits.
    const int64_t y = std::max<int64_t>(plan_.film_line(line), 0);
    const uint32_t fx = static_cast<uint32_t>(std::min<uint64_t>(x, UINT32_MAX));
    const uint32_t fy = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(y), UINT32_MAX));
    const uint16_t t = film_.transmittance(fx, fy, w.id);
    // The CCD's noise is part of the sample the unit reads.
    return film_.sense(
        expose(t, w.exposure, exposure_.gain, exposure_.full_scale_exposure, std::min<uint32_t>(full, 65535)),
        std::min<uint32_t>(full, 65535), fx, fy, w.id, exposure_.noise);
}

GroundTruth ImageStream::ground_truth() const {
    GroundTruth g;
    g.pixels = plan_.pixels;
    g.lines = plan_.lines;
    for (std::size_t plane = 0; plane < order_.size(); ++plane) {
        g.channels.push_back(plan_.windows[order_[plane]].id);
        std::vector<uint32_t> samples;
        samples.reserve(uint64_t{g.pixels} * g.lines);
        for (uint32_t y = 0; y < g.lines; ++y)
            for (uint32_t p = 0; p < g.pixels; ++p) samples.push_back(truth(plane, p, y));
        g.planes.push_back(std::move(samples));
    }
    return g;
}

void ImageStream::build_record(uint64_t group, uint32_t reading) {
    const PassPlan& p = plan_;
    record_.clear();
    const bool single = p.readings <= 1;
    const bool infrared_margins = !single && reading == 0 && p.has_infrared();
    const uint64_t lead = infrared_margins ? p.infrared_lead : p.color_lead;
    const uint64_t trail = infrared_margins ? p.infrared_trail : p.color_trail;
    const std::size_t planes = reading == 0 ? order_.size() : p.colors();
    // Reading 0 carries every plane, later readings only the colour planes; these sizes must match
    // what make assumes for first and later records.
    const uint64_t data = uint64_t{p.pixels} * p.sample_bytes * planes * p.rows;
    put_margin(record_, p.rows * lead);

    const uint64_t line = group * p.rows;
    // Lines in the leading or trailing margin give margin bytes in place of samples.
    const bool margin_line = line < p.lines_before || (line >= uint64_t{p.lines_before} + p.lines &&
                                                       line < uint64_t{p.lines_before} + p.lines + p.lines_after);
    if (margin_line) {
        put_margin(record_, data);
    } else {
        // Past the window's lines (the surplus) the unit goes on reading film.
        uint64_t j = (line - p.lines_before) / p.rows;
        // Surplus lines past the trailing margin continue the window's numbering as if the margin
        // were not there.
        if (line >= uint64_t{p.lines_before} + p.lines + p.lines_after)
            j = (line - p.lines_after - p.lines_before) / p.rows;
        const uint64_t block = j / p.gap;
        const uint64_t g = j % p.gap;
        std::vector<uint32_t> film_line(p.rows);
        for (uint32_t r = 0; r < p.rows; ++r)
            film_line[r] = static_cast<uint32_t>(block * p.rows * p.gap + uint64_t{r} * p.gap + g);
        const uint32_t full = p.bits >= 32 ? UINT32_MAX : (1u << p.bits) - 1;
        // A row's code is clipped where the sample's bytes end.
        const uint32_t ceiling = p.sample_bytes == 1 ? 0xFF : p.sample_bytes == 2 ? 0xFFFF : full;
        // Every reading of the group is made from the same perfect samples:
        // worked out once, for the planes the first record built needs.
        if (!group_known_ || group_line_ != film_line[0] || group_planes_ < planes) {
            // Samples are stored plane by plane, then pixel, then row.
            group_truth_.resize(planes * p.pixels * p.rows);
            for (std::size_t plane = 0; plane < planes; ++plane)
                for (uint32_t px = 0; px < p.pixels; ++px)
                    for (uint32_t r = 0; r < p.rows; ++r)
                        group_truth_[(plane * p.pixels + px) * p.rows + r] = truth(plane, px, film_line[r]);
            group_known_ = true;
            group_line_ = film_line[0];
            group_planes_ = planes;
        }
        const std::size_t colors = p.colors();
        auto put = [&](std::size_t plane, uint32_t pixel, uint32_t row) {
            const uint32_t v = group_truth_[(plane * p.pixels + pixel) * p.rows + row];
            // Readings straddle the sample by a step that cancels in pairs.
            const uint32_t step = std::min({std::max(full / 1024, 1u), v, full - v});
            uint32_t s = v;
            // The infrared window is read once.
            const bool once = plane >= colors || (p.readings % 2 == 1 && reading == p.readings - 1);
            if (!once) s = reading % 2 == 0 ? v + step : v - step;
            if (!p.ccd_points.empty()) s = ccd_row_reading(p.ccd_points, row, p.rows, s, ceiling);
            // Each sample goes out most significant byte first.
            for (uint32_t k = p.sample_bytes; k-- > 0;) record_.push_back(static_cast<uint8_t>(s >> (8 * k)));
        };
        // Line or all-rows interleaving sends each plane whole before the next; pixel interleaving
        // sends all planes of a row's pixel together.
        if ((p.interleaving & (kLineInterleave | kAllRowsAtOnce)) != 0) {
            for (std::size_t plane = 0; plane < planes; ++plane)
                for (uint32_t px = 0; px < p.pixels; ++px)
                    for (uint32_t r = 0; r < p.rows; ++r) put(plane, px, r);
        } else {
            for (uint32_t px = 0; px < p.pixels; ++px)
                for (uint32_t r = 0; r < p.rows; ++r)
                    for (std::size_t plane = 0; plane < planes; ++plane) put(plane, px, r);
        }
    }
    put_margin(record_, p.rows * trail);
}

void ImageStream::keep_bytes() {
    if (keeping_) return;
    keeping_ = true;
    // Reserves the whole stream; size_ includes any extra lines.
    kept_.reserve(static_cast<std::size_t>(size_));
}

void ImageStream::read(uint64_t offset, std::span<uint8_t> out) {
    if (!keeping_) return make(offset, out);
    // Bytes already kept come from memory; only what lies beyond them is built.
    if (offset < kept_.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(out.size(), kept_.size() - offset));
        std::memcpy(out.data(), kept_.data() + offset, n);
        offset += n;
        out = out.subspan(n);
    }
    if (out.empty()) return;
    make(offset, out);
    // Only bytes that follow on from the kept ones are kept.
    if (offset == kept_.size() && offset < size_) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(out.size(), size_ - offset));
        kept_.insert(kept_.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

void ImageStream::make(uint64_t offset, std::span<uint8_t> out) {
    const PassPlan& p = plan_;
    const uint64_t group_size = std::max<uint64_t>(p.group_bytes(), 1);
    const uint64_t b = uint64_t{p.pixels} * p.sample_bytes;
    const uint64_t n = p.windows.size();
    const bool infrared_margins = p.readings > 1 && p.has_infrared();
    // Every group has one first record then later ones of equal size, matching build_record.
    const uint64_t first = p.rows * (b * n + (infrared_margins ? uint64_t{p.infrared_lead} + p.infrared_trail
                                                               : uint64_t{p.color_lead} + p.color_trail));
    const uint64_t later = p.rows * (b * p.colors() + p.color_lead + p.color_trail);
    std::size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = offset + done;
        // Bytes past the stream's end read as zero.
        if (at >= size_) {
            std::memset(out.data() + done, 0, out.size() - done);
            return;
        }
        const uint64_t group = at / group_size;
        uint64_t within = at % group_size;
        uint32_t reading = 0;
        uint64_t start = group * group_size;
        if (within >= first) {
            // Example: group 1400, first 800, later 600: offset 2300 is group 1, 900 in, so
            // reading 1 starting at 2200, and copying begins 100 bytes into that record.
            reading = static_cast<uint32_t>(1 + (within - first) / std::max<uint64_t>(later, 1));
            start += first + (reading - 1) * later;
        }
        // The cached record is reused when the next offset falls in it, so sequential reads build
        // each record once.
        if (record_start_ != start || record_.empty()) {
            build_record(group, reading);
            record_start_ = start;
        }
        within = at - start;
        const std::size_t n_copy =
            static_cast<std::size_t>(std::min<uint64_t>({record_.size() - within, out.size() - done, size_ - at}));
        if (n_copy == 0) {  // an empty record: nothing more to give
            std::memset(out.data() + done, 0, out.size() - done);
            return;
        }
        std::memcpy(out.data() + done, record_.data() + within, n_copy);
        done += n_copy;
    }
}

}  // namespace kestro::emulator
