/*
 * Works out the ImageLayout of one pass from the unit's capabilities, a window set, the session's
 * measurement divisor and any truncation report. The helper line_sizes reads pixels, sample_bytes,
 * channels, margins and readings from a layout, so build_image_layout fills those fields before
 * calling it, and pass_bytes reuses it on a finished layout. whole_records turns the layout's
 * three READ units into the size of one READ. Byte counts go through the saturating mul and add.
 */
#include "protocol/layout.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "protocol/caps/caps.h"
#include "protocol/codes.h"
#include "protocol/window.h"

namespace kestro {

namespace {

// Ceiling for the saturating helpers: mul returns it when a exceeds kMax / b (a b of zero gives 0
// without dividing), and add returns it when a exceeds kMax - b.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Saturating arithmetic: a pass too large to count stays at the largest count.
uint64_t mul(uint64_t a, uint64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }
uint64_t add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The line sizes of a layout: one reading's line S over every window, and
// the line over all readings Y (the first reading carries every window,
// each later reading only the colour windows).
struct LineSizes {
    bool infrared = false;   // an infrared window is among the channels
    uint64_t channel = 0;    // B: one channel's line of one reading
    uint64_t first = 0;      // the first reading: B × n + its margins
    uint64_t later = 0;      // each later reading: B × nc + colour margins
    uint64_t reading = 0;    // S
    uint64_t all = 0;        // Y
};

// Example: 1000 pixels of 2 bytes give B = 2000. Channels {1, 2, 3, 9} give n = 4 and nc = 3. With
// colour margins 4 + 4 and infrared margins 6 + 6 this gives first = 8012, later = 6008 and S =
// 8008, and three readings give Y = 8012 + 2 × 6008 = 20028.
LineSizes line_sizes(const ImageLayout& l) {
    const uint64_t n = l.channels.size();
    const uint64_t nc = static_cast<uint64_t>(
        std::count_if(l.channels.begin(), l.channels.end(), [](uint8_t c) { return c != channel_code::kInfrared; }));
    LineSizes s;
    s.infrared = nc < n;
    // The first reading takes the infrared margins only when some window is infrared.
    const uint64_t lead0 = s.infrared ? l.infrared_lead : l.color_lead;
    const uint64_t trail0 = s.infrared ? l.infrared_trail : l.color_trail;
    const uint64_t color_margins = uint64_t{l.color_lead} + l.color_trail;

    s.channel = mul(l.pixels, l.sample_bytes);
    s.first = add(mul(s.channel, n), lead0 + trail0);
    s.later = add(mul(s.channel, nc), color_margins);
    s.reading = add(mul(s.channel, n), color_margins);
    // A readings count of 0 counts as one reading, so the number of later readings cannot wrap.
    s.all = add(s.first, mul(l.readings > 0 ? l.readings - 1u : 0u, s.later));
    return s;
}

// Keeps a layout from carrying a READ unit of zero.
uint64_t at_least_one(uint64_t v) { return v == 0 ? 1 : v; }

ScannerError layout_error(std::string reason) { return ScannerError::unsupported("image layout", std::move(reason)); }

}  // namespace

Result<ImageLayout, ScannerError> build_image_layout(const UnitCapabilities& caps, std::span<const Window> windows,
                                                     uint32_t divisor, const std::optional<Truncation>& truncation) {
    KESTRO_TRY(check_window_set(windows));
    const Window& w = windows.front();
    const auto& m = caps.mechanics;

    const uint32_t xo = m.x.optical_dpi;
    const uint32_t yo = m.y.optical_dpi;
    const uint32_t xd = w.resolution.x;
    // A Y resolution of 0 means the same as X.
    const uint32_t yd = w.resolution.y != 0 ? w.resolution.y : xd;
    if (xo == 0 || xd == 0) {
        return err(layout_error(fmt::format("cannot pitch {} dpi against an optical resolution of {}", xd, xo)));
    }

    ImageLayout l;
    // Pitches are optical-to-asked ratios rounded down and at least 1: 4000 optical at 1000 dpi
    // gives 4, and asking above optical gives 1. The line pitch divides the larger of the two
    // optical resolutions.
    const uint32_t q = std::max<uint32_t>(xo / xd, 1);
    const uint32_t r = std::max<uint32_t>(std::max(xo, yo) / yd, 1);
    // Thumbnails keep the raw ratios; other passes round them through the unit's pitch rule.
    if (w.scan_kind.contains(ScanKind::THUMBNAIL)) {
        l.x_pitch = q;
        l.y_pitch = r;
    } else {
        l.x_pitch = apply_pitch_rule(q, m.pitch_rule, m.line_gap);
        l.y_pitch = apply_pitch_rule(r, m.pitch_rule, m.line_gap);
    }

    uint64_t pixels = 0, lines = 0;
    // Example for divisor 1200: width 12000, X optical 4000 and pitch 4 give 12000 × 4000 / 4800 =
    // 10000 pixels. Any other divisor divides the window size by the pitch directly.
    if (divisor == 1200) {
        // Window units of 1/1200 inch; lines are counted with the X optical
        // resolution as well.
        pixels = uint64_t{w.size.width} * xo / (uint64_t{l.x_pitch} * 1200);
        lines = uint64_t{w.size.length} * xo / (uint64_t{l.y_pitch} * 1200);
    } else {
        pixels = w.size.width / l.x_pitch;
        lines = w.size.length / l.y_pitch;
    }
    // Counts are formed in 64 bits and refused, not truncated, when they pass the 32-bit fields.
    if (pixels > std::numeric_limits<uint32_t>::max() || lines > std::numeric_limits<uint32_t>::max()) {
        return err(layout_error(fmt::format("{} pixels by {} lines is more than a pass can count", pixels, lines)));
    }
    l.pixels = static_cast<uint32_t>(pixels);
    l.lines = static_cast<uint32_t>(lines);

    const unsigned bits = w.bits_per_pixel;
    // Bytes per sample are the bits rounded up: 12 bits give 2 bytes, while 24 bits give 3 and are
    // refused.
    const unsigned sample_bytes = (bits + 7) / 8;
    if (sample_bytes != 1 && sample_bytes != 2 && sample_bytes != 4) {
        return err(layout_error(
            fmt::format("{} bits a sample needs {} bytes, which 2-11-4 cannot encode", bits, sample_bytes)));
    }
    l.sample_bytes = static_cast<uint8_t>(sample_bytes);
    l.bits = static_cast<uint8_t>(bits);

    l.channels.reserve(windows.size());
    for (const Window& each : windows) l.channels.push_back(each.id);

    if (truncation) {
        const Truncation& t = *truncation;
        l.color_lead = uint32_t{t.per_color.first} + t.all_colors.first;
        l.color_trail = uint32_t{t.per_color.last} + t.all_colors.last;
        if (t.position.intersects(Position::INFRARED_FIRST | Position::INFRARED_LAST)) {
            l.infrared_lead = uint32_t{t.per_color.first} + t.infrared_reading.first;
            l.infrared_trail = uint32_t{t.per_color.last} + t.infrared_reading.last;
        } else {
            l.infrared_lead = l.color_lead;
            l.infrared_trail = l.color_trail;
        }
        l.lines_before = t.lines.first;
        l.lines_after = t.lines.last;
    }

    l.dpi = xo / l.x_pitch;
    l.gap_lines = m.line_gap / l.y_pitch;
    // The readings nibble of byte 40, as the unit receives it.
    l.readings = static_cast<uint8_t>((w.readings_minus_one & 0x0F) + 1);
    l.interleaving = w.interleaving.bits();
    l.lines_at_once = m.lines_at_once;
    // Blocks of several lines are used only for simultaneous multi-line reading that the host does
    // not cooperate in. A lines_at_once of 0 still gives blocks of 1.
    const bool multi_line = w.interleaving.contains(ColorInterleaving::MULTILINE_SIMULTANEOUS) &&
                            !caps.features.cooperation.contains(HostCooperation::MULTI_LINE);
    l.lines_per_block = multi_line ? std::max<uint8_t>(m.lines_at_once, 1) : 1;

    const LineSizes s = line_sizes(l);
    const uint64_t block = l.lines_per_block;
    uint64_t first = 1, later = 1, cycle = 1;
    // With bit 0x02 each unit is a block of lines. With bit 0x04 the three values are one size.
    // With neither, all stay 1, so any byte count is whole.
    if ((m.first_flags & 0x02) != 0) {
        if (l.readings == 1 || !s.infrared) {
            first = later = cycle = mul(block, s.reading);
        } else {
            first = mul(block, s.first);
            later = mul(block, s.later);
            cycle = mul(block, s.all);
        }
    } else if ((m.first_flags & 0x04) != 0) {
        uint64_t size = 0;
        if (!truncation) {
            size = s.channel;
        } else if (truncation->all_colors.first == 0 && truncation->all_colors.last == 0) {
            size = s.channel + truncation->per_color.first + truncation->per_color.last;
        } else {
            size = mul(block, l.readings == 1 ? s.reading : s.all);
        }
        first = later = cycle = size;
    }
    l.first_record = at_least_one(first);
    l.later_record = at_least_one(later);
    l.record_cycle = at_least_one(cycle);
    return l;
}

// Example: S = 8008, one reading and 100 lines plus 2 before and 3 after give 105 × 8008 = 840840
// bytes. Several readings use Y instead of S.
uint64_t pass_bytes(const ImageLayout& layout) {
    const LineSizes s = line_sizes(layout);
    const uint64_t line = layout.readings == 1 ? s.reading : s.all;
    return mul(line, add(add(layout.lines, layout.lines_before), layout.lines_after));
}

// With equal units the result is asked rounded up to a unit, capped at the largest multiple that
// fits in chunk. For units of 100 and a chunk of 1050, asked 250 gives 300, asked 2000 gives 1000,
// and asked 0 gives 0.
uint64_t whole_records(uint64_t first, uint64_t later, uint64_t cycle, uint64_t position, uint64_t asked,
                       uint64_t chunk) {
    first = std::max<uint64_t>(first, 1);
    later = std::max<uint64_t>(later, 1);
    if (first == later) {
        const uint64_t most = chunk - chunk % first;
        if (asked < most) return first * ((asked + first - 1) / first);
        return most;
    }
    cycle = std::max<uint64_t>(cycle, 1);
    // Otherwise the cycle is walked. Example: first 100, later 50, cycle 200, position 0 and asked
    // 180 add 100, 50 and 50 and return 200. A record that does not fit in what is left of chunk
    // ends the walk, and if the first one does not fit the result is 0.
    position %= cycle;
    uint64_t total = 0;
    while (total < asked) {
        const uint64_t record = position == 0 ? first : later;
        if (record > chunk - total) break;
        total += record;
        position = (position + record) % cycle;
    }
    return total;
}

}  // namespace kestro
