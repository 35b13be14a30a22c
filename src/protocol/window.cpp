/*
 * Encodes the fixed-size window descriptor with big-endian multi-byte fields at fixed offsets,
 * decodes it back, and wraps it in SET WINDOW data. It also checks one window against the unit's
 * capabilities and a window set against itself, rounds pitch ratios by a unit's pitch rule, checks
 * a scan request, and derives the metering copies of windows. Each check returns its first failing
 * rule as an Unsupported error naming the operation. build_image_layout relies on check_window_set
 * and apply_pitch_rule.
 */
#include "protocol/window.h"

#include <bit>

#include <fmt/format.h>

#include "log/log.h"
#include "protocol/big_endian.h"
#include "util/byte_reader.h"

namespace kestro {

namespace {

constexpr std::string_view kTarget = "kestro::protocol::window";

ScannerError unsupported(const char* op, std::string reason) {
    return ScannerError::unsupported(op, std::move(reason));
}

// The depth bit of page 0xD1 for a sample depth; 0 for a depth it has none for.
uint8_t depth_bit(uint8_t bits) {
    switch (bits) {
        case 16: return 0x20;
        case 14: return 0x10;
        case 12: return 0x08;
        case 10: return 0x04;
        case 8: return 0x02;
        case 1: return 0x01;
        default: return 0;
    }
}

// The asked bits must be non-empty and a subset of the offered ones. Example: asking 0x06 of 0x03
// keeps only 0x02 and is refused, and asking 0 is refused too.
Result<void, ScannerError> check_offer(const char* op, uint8_t asked, uint8_t offered) {
    if (asked == 0 || (asked & offered) != asked) {
        return err(unsupported(op, fmt::format("asked for {:#04x} of the {:#04x} this unit offers", asked, offered)));
    }
    return {};
}

// Checks the origin against the allowed origin range and requires a non-zero extent. An extent
// larger than the opening is only logged. When the first and last origins are equal and non-zero,
// the axis cannot be cropped and the extent must match the opening exactly; with both at 0 that
// rule is skipped.
Result<void, ScannerError> check_axis(char letter, uint32_t origin, uint32_t extent, const AxisRange& axis) {
    if (origin < axis.first_origin || origin > axis.last_origin) {
        return err(unsupported("window origin", fmt::format("{} {} is outside {} to {}", letter, origin,
                                                            axis.first_origin, axis.last_origin)));
    }
    if (extent == 0) return err(unsupported("window size", fmt::format("{} is empty", letter)));
    if (extent > axis.extent) {
        KESTRO_DEBUG(kTarget, "window reaches past the adapter's opening", log::field("name", letter),
                     log::field("size", extent), log::field("opening", axis.extent));
    }
    if (axis.last_origin != 0 && axis.first_origin == axis.last_origin && extent != axis.extent) {
        return err(unsupported("window size",
                               fmt::format("{} cannot be cropped, so it has to be exactly {}", letter, axis.extent)));
    }
    return {};
}

}  // namespace

std::string debug_string(const DescriptorError& e) { return fmt::format("TooShort {{ got: {} }}", e.got); }

std::string display_string(const DescriptorError& e) {
    return fmt::format("window descriptor was {} bytes, need {}", e.got, kWindowDescriptorBytes);
}

std::array<uint8_t, kWindowDescriptorBytes> encode_window_descriptor(const Window& w) {
    std::array<uint8_t, kWindowDescriptorBytes> d{};
    d[0] = w.id;
    d[1] = w.automatic ? 0x01 : 0x00;
    store_be16(&d[2], w.resolution.x);
    store_be16(&d[4], w.resolution.y);
    store_be32(&d[6], w.origin.x);
    store_be32(&d[10], w.origin.y);
    store_be32(&d[14], w.size.width);
    store_be32(&d[18], w.size.length);
    d[22] = w.brightness;
    d[23] = w.threshold;
    d[24] = w.contrast;
    d[25] = composition_byte(w.composition);
    d[26] = w.bits_per_pixel;
    store_be16(&d[27], w.halftone);
    d[29] = w.padding_type;
    store_be16(&d[30], w.bit_ordering);
    d[32] = w.compression_type;
    d[33] = w.compression_argument;
    // Bytes 34 to 39 are reserved and stay zero.
    d[40] = static_cast<uint8_t>((w.readings_minus_one << 4) | (w.color_ordering & 0x0F));
    // Setup mode occupies bits 1 to 3. Example: setup mode 5 gives 0x0A, and byte41_flags is ORed
    // over it unmasked.
    d[41] = static_cast<uint8_t>(((w.setup_mode << 1) & 0x0E) | w.byte41_flags);
    d[42] = w.scan_kind.bits();
    d[43] = w.scan_mode.bits();
    d[44] = w.interleaving.bits();
    d[45] = w.byte45;
    store_be32(&d[46], w.exposure);
    return d;
}

Result<Window, DescriptorError> decode_window_descriptor(std::span<const uint8_t> bytes) {
    // Shorter input reports its length. Longer input is accepted, and bytes past the descriptor
    // are ignored.
    if (bytes.size() < kWindowDescriptorBytes) return err(DescriptorError{bytes.size()});
    // With 50 bytes present every read below succeeds.
    const ByteReader r(bytes.first(kWindowDescriptorBytes), 0);
    Window w;
    w.id = r.u8_at(0).value_or(0);
    w.automatic = (r.u8_at(1).value_or(0) & 0x01) != 0;
    w.resolution = {r.u16_at(2).value_or(0), r.u16_at(4).value_or(0)};
    w.origin = {r.u32_at(6).value_or(0), r.u32_at(10).value_or(0)};
    w.size = {r.u32_at(14).value_or(0), r.u32_at(18).value_or(0)};
    w.brightness = r.u8_at(22).value_or(0);
    w.threshold = r.u8_at(23).value_or(0);
    w.contrast = r.u8_at(24).value_or(0);
    w.composition = composition_from_byte(r.u8_at(25).value_or(0));
    w.bits_per_pixel = r.u8_at(26).value_or(0);
    w.halftone = r.u16_at(27).value_or(0);
    w.padding_type = r.u8_at(29).value_or(0);
    w.bit_ordering = r.u16_at(30).value_or(0);
    w.compression_type = r.u8_at(32).value_or(0);
    w.compression_argument = r.u8_at(33).value_or(0);
    const uint8_t b40 = r.u8_at(40).value_or(0);
    w.readings_minus_one = b40 >> 4;
    w.color_ordering = b40 & 0x0F;
    const uint8_t b41 = r.u8_at(41).value_or(0);
    // The flag mask leaves out the setup-mode bits, so re-encoding puts them back only through
    // setup_mode.
    w.byte41_flags = b41 & 0xE1;
    w.setup_mode = (b41 >> 1) & 0x07;
    // These masks drop any bit the input carries outside them before the flag sets are built.
    w.scan_kind = ScanKind(r.u8_at(42).value_or(0) & 0x7F);
    w.scan_mode = ScanMode(r.u8_at(43).value_or(0) & 0x57);
    w.interleaving = ColorInterleaving(r.u8_at(44).value_or(0) & 0x77);
    w.byte45 = r.u8_at(45).value_or(0);
    w.exposure = r.u32_at(46).value_or(0);
    return w;
}

// The header before the descriptor is zero except for the descriptor length, stored big-endian at
// bytes 6 and 7. The descriptor follows from byte 8.
std::array<uint8_t, kSetWindowDataBytes> encode_set_window_data(const Window& w) {
    std::array<uint8_t, kSetWindowDataBytes> data{};
    store_be16(&data[6], static_cast<uint16_t>(kWindowDescriptorBytes));
    const auto descriptor = encode_window_descriptor(w);
    std::copy(descriptor.begin(), descriptor.end(), data.begin() + 8);
    return data;
}

Result<void, ScannerError> check_window(const Window& w, const UnitCapabilities& caps) {
    const auto& m = caps.mechanics;
    const auto& reading = caps.reading;

    // Identifiers 0 to 3 and the infrared code are accepted; anything else is refused first.
    if (w.id > 3 && w.id != channel_code::kInfrared) {
        return err(
            unsupported("window identifier",
                        fmt::format("{} is not a scanning color: 2-10-4 defines 0 to 3, and 9 is infrared", w.id)));
    }

    const bool thumbnail = w.scan_kind.contains(ScanKind::THUMBNAIL);
    // Thumbnail windows are held to the thumbnail resolution range, and other windows to the X
    // range.
    const uint16_t lo = thumbnail ? m.thumbnail_min_dpi : m.x.min_dpi;
    const uint16_t hi = thumbnail ? m.thumbnail_max_dpi : m.x.max_dpi;
    if (w.resolution.x < lo || w.resolution.x > hi) {
        return err(unsupported("resolution", fmt::format("{} dpi is outside the {} to {} this unit offers for {}",
                                                         w.resolution.x, lo, hi, thumbnail ? "thumbnails" : "images")));
    }

    KESTRO_TRY(check_axis('X', w.origin.x, w.size.width, m.x));
    KESTRO_TRY(check_axis('Y', w.origin.y, w.size.length, m.y));

    // The sum is taken in 64 bits, so a large origin plus width cannot wrap past the sensor check.
    if (uint64_t{w.origin.x} + w.size.width > m.sensor_limit) {
        return err(unsupported("window size", fmt::format("X {} from {} runs past the {} pixel sensor", w.size.width,
                                                          w.origin.x, m.sensor_limit)));
    }

    // A width that is not a multiple of the line gap only logs a warning during simultaneous
    // multi-line reading.
    if (m.line_gap != 0 && w.interleaving.contains(ColorInterleaving::MULTILINE_SIMULTANEOUS) &&
        w.size.width % m.line_gap != 0) {
        KESTRO_WARN(kTarget, "width is not a whole number of line-gap blocks", log::field("width", w.size.width),
                    log::field("block", m.line_gap));
    }

    KESTRO_TRY(check_offer("scanning kind", w.scan_kind.bits(), reading.scan_kinds.bits()));
    KESTRO_TRY(check_offer("scanning mode", w.scan_mode.bits(), reading.scan_modes.bits()));
    KESTRO_TRY(check_offer("color interleaving", w.interleaving.bits(), reading.interleavings.bits()));

    const uint8_t depth = depth_bit(w.bits_per_pixel);
    if (depth == 0) {
        return err(
            unsupported("pixel composition", fmt::format("{} bits is not a depth 2-2-2-4 defines", w.bits_per_pixel)));
    }
    if ((reading.depths & depth) == 0) {
        return err(unsupported("pixel composition", fmt::format("this unit does not offer {} bits", w.bits_per_pixel)));
    }

    // Only the two multi-level compositions pass, which are also the two whose plane counts
    // check_window_set knows.
    if (w.composition != ImageComposition::MultilevelBW && w.composition != ImageComposition::MultilevelRGB) {
        return err(unsupported("image composition",
                               fmt::format("2-10-6 supports neither {} nor anything else it lists past the two "
                                           "multi-level codes",
                                           debug_string(w.composition))));
    }

    // A setup mode of 0 needs nothing. Any other value needs SETUP_2 offered and must not exceed
    // the unit's maximum.
    if (w.setup_mode != 0) {
        if (!reading.scan_kinds.contains(ScanKind::SETUP_2)) {
            return err(unsupported("setup mode",
                                   "this unit does not offer setup scanning 2, which is what makes byte 41 bits 3-1 "
                                   "mean anything"));
        }
        if (w.setup_mode > reading.max_setup_mode) {
            return err(unsupported(
                "setup mode", fmt::format("{} is past the {} this unit offers", w.setup_mode, reading.max_setup_mode)));
        }
    }

    // Several readings need MULTI_READING both offered by the unit and set in the window's
    // scanning mode.
    if (w.readings_minus_one != 0) {
        if (w.readings_minus_one >= 16) {
            return err(unsupported("multiple reading",
                                   fmt::format("{} does not fit the nibble byte 40 gives it", w.readings_minus_one)));
        }
        if (reading.scan_modes.contains(ScanMode::MULTI_READING)) {
            if (!w.scan_mode.contains(ScanMode::MULTI_READING)) {
                return err(unsupported("multiple reading",
                                       fmt::format("{} readings needs {} in the scanning mode, which is {}",
                                                   w.readings_minus_one + 1, debug_string(ScanMode::MULTI_READING),
                                                   debug_string(w.scan_mode))));
            }
        } else {
            return err(unsupported("multiple reading", "this unit reads each line once"));
        }
    }

    if (w.color_ordering >= 4) {
        return err(unsupported("color ordering", fmt::format("{} is not a read position", w.color_ordering)));
    }

    // An exposure of 0 skips the range check.
    if (w.exposure != 0 && (w.exposure < reading.exposure_min || w.exposure > reading.exposure_max)) {
        return err(
            unsupported("exposure", fmt::format("{} is outside the {} to {} ten-nanosecond units this unit offers",
                                                w.exposure, reading.exposure_min, reading.exposure_max)));
    }

    // Each listed field must be 0; the first non-zero one in this order is the one reported.
    const struct {
        const char* op;
        unsigned value;
    } zeros[] = {
        {"padding type", w.padding_type},
        {"compression type", w.compression_type},
        {"compression argument", w.compression_argument},
        {"bit ordering", w.bit_ordering},
    };
    for (const auto& z : zeros) {
        if (z.value != 0) return err(unsupported(z.op, fmt::format("2-10 defines this as 0, not {}", z.value)));
    }
    return {};
}

Result<void, ScannerError> check_window_set(std::span<const Window> windows) {
    // The default identifier may only be scanned on its own.
    if (windows.empty()) return err(unsupported("window set", "a scan needs at least one window"));
    if (windows.size() > 1) {
        for (const Window& w : windows) {
            if (w.id == channel_code::kDefault) {
                return err(unsupported("window set", "the default color cannot be scanned alongside another"));
            }
        }
    }

    const Window& first = windows.front();
    for (const Window& w : windows.subspan(1)) {
        // Every later window must match the first in these shared fields. Fields left out here,
        // such as the Y resolution and the exposure, may differ.
        const bool same = w.origin == first.origin && w.size == first.size && w.resolution.x == first.resolution.x &&
                          w.bits_per_pixel == first.bits_per_pixel && w.composition == first.composition &&
                          w.scan_kind == first.scan_kind && w.scan_mode == first.scan_mode &&
                          w.interleaving == first.interleaving && w.readings_minus_one == first.readings_minus_one &&
                          w.byte41_flags == first.byte41_flags;
        if (!same) {
            return err(unsupported("window set", fmt::format("window {} differs from window {} in a parameter common "
                                                             "to the set",
                                                             w.id, first.id)));
        }
    }

    // Colour ordering is either left at 0 by every window or set to a distinct non-zero position
    // by every window. Example: orderings 1, 2 and 1 fail at the second 1.
    bool pinned = false;
    for (const Window& w : windows) pinned = pinned || w.color_ordering != 0;
    if (pinned) {
        for (const Window& w : windows) {
            if (w.color_ordering == 0) {
                return err(unsupported("color ordering", fmt::format("window {} leaves the order to the unit while "
                                                                     "the rest of the set pins it",
                                                                     w.id)));
            }
        }
        // One flag per possible ordering value, so any value indexes it without a bounds check.
        std::array<bool, 256> seen{};
        for (const Window& w : windows) {
            if (seen[w.color_ordering]) {
                return err(
                    unsupported("color ordering", fmt::format("read position {} is claimed twice", w.color_ordering)));
            }
            seen[w.color_ordering] = true;
        }
    }

    // The number of non-infrared windows must equal the composition's plane count. Example: RGB
    // with identifiers 1, 2, 3 and 9 passes, while 1, 2 and 9 gives 2 against 3 and fails.
    std::size_t planes = 0;
    switch (first.composition) {
        case ImageComposition::MultilevelBW: planes = 1; break;
        case ImageComposition::MultilevelRGB: planes = 3; break;
        default:
            return err(unsupported("image composition", fmt::format("{} puts no known number of planes in the stream",
                                                                    debug_string(first.composition))));
    }
    std::size_t colors = 0;
    for (const Window& w : windows) colors += w.id != channel_code::kInfrared ? 1 : 0;
    if (colors != planes) {
        return err(unsupported("image composition",
                               fmt::format("{} carries {} plane(s) and this set scans {} color channel(s)",
                                           debug_string(first.composition), planes, colors)));
    }
    return {};
}

// Ratios below 2 give 1. Rule 2 returns the largest divisor of line_gap from the ratio down to 2:
// ratio 5 with gap 8 gives 4, and a gap of 0 returns the ratio itself. Rule 3 rounds down to even,
// so 5 gives 4. Other rules keep the ratio.
uint32_t apply_pitch_rule(uint32_t ratio, uint8_t pitch_rule, uint32_t line_gap) {
    if (ratio < 2) return 1;
    switch (pitch_rule) {
        case 2:
            for (uint32_t d = ratio; d >= 2; --d)
                if (line_gap % d == 0) return d;
            return 1;
        case 3: return ratio & ~uint32_t{1};
        default: return ratio;
    }
}

Result<void, ScannerError> check_scan_request(uint16_t dpi, uint8_t readings, uint8_t interleaving,
                                              const UnitCapabilities& caps) {
    const auto& m = caps.mechanics;
    const auto& reading = caps.reading;
    if (dpi < m.x.min_dpi || dpi > m.x.max_dpi) {
        return err(unsupported("scan resolution", fmt::format("{} dpi is outside the {} to {} this unit scans", dpi,
                                                              m.x.min_dpi, m.x.max_dpi)));
    }
    if (readings < 1 || readings > 16) {
        return err(
            unsupported("readings a line", fmt::format("{} readings of a line is outside 1 to {}", readings, 16)));
    }
    if (readings >= 2 && !reading.scan_modes.contains(ScanMode::MULTI_READING)) {
        return err(unsupported("multisampling", ""));
    }
    const ColorInterleaving asked(interleaving);
    // Exactly one interleaving bit must be asked, and the unit must offer it.
    if (std::popcount(interleaving) != 1 || !reading.interleavings.contains(asked)) {
        const char* how = asked == ColorInterleaving::LINE_WITHOUT_DISTANCE    ? "one row at a time"
                          : asked == ColorInterleaving::MULTILINE_SIMULTANEOUS ? "all its rows at once"
                                                                               : "that way";
        return err(unsupported("color interleaving", fmt::format("this unit does not read the CCD {}, only {}", how,
                                                                 debug_string(reading.interleavings))));
    }
    // Simultaneous multi-line reading is refused when the pitched ratio exceeds the line gap.
    // Example: optical 4000 at 500 dpi gives ratio 8, and a gap of 4 fails. Under pitch rule 2,
    // the same gap of 4 rounds 8 to 4, which passes.
    if (asked == ColorInterleaving::MULTILINE_SIMULTANEOUS) {
        const uint32_t optical = std::max(m.x.optical_dpi, m.y.optical_dpi);
        const uint32_t ratio = apply_pitch_rule(optical / std::max<uint32_t>(dpi, 1), m.pitch_rule, m.line_gap);
        if (m.line_gap < ratio) {
            return err(unsupported("color interleaving",
                                   fmt::format("at {} dpi all the CCD rows of this unit give one output line, so the "
                                               "pass must read one row at a time",
                                               dpi)));
        }
    }
    return {};
}

Result<Window, ScannerError> metering_window(const Window& w, const UnitCapabilities& caps, uint16_t dpi,
                                             bool high_speed_offered) {
    Window out = w;
    // The first two named models take the asked dpi across and half of it along. An unknown model
    // is refused, and every other model takes a fixed 285 in both directions.
    switch (caps.model()) {
        case ScannerModel::LS8000:
        case ScannerModel::LS9000: out.resolution = {dpi, static_cast<uint16_t>(dpi / 2)}; break;
        case ScannerModel::Unknown:
            return err(unsupported(
                "metering", fmt::format("no metering resolution is known for the unit '{}'", caps.identity.product)));
        default: out.resolution = {285, 285}; break;
    }
    // Metering reads each line once and clears the top flag bit of byte 41. It uses high speed
    // when that is offered; otherwise it keeps the scanning mode without MULTI_READING.
    out.readings_minus_one = 0;
    out.byte41_flags = w.byte41_flags & 0x7F;
    out.scan_mode = high_speed_offered
                        ? ScanMode::HIGH_SPEED
                        : ScanMode(static_cast<uint8_t>(w.scan_mode.bits() & ~ScanMode::MULTI_READING.bits()));
    return out;
}

Result<std::vector<Window>, ScannerError> metering_windows(std::span<const Window> windows,
                                                           const UnitCapabilities& caps, uint16_t dpi,
                                                           bool high_speed_offered) {
    // The first window that cannot be metered fails the whole list.
    std::vector<Window> out;
    out.reserve(windows.size());
    for (const Window& w : windows) {
        auto m = metering_window(w, caps, dpi, high_speed_offered);
        if (!m) return err(std::move(m).error());
        out.push_back(std::move(m).value());
    }
    return out;
}

Exposures exposures_from_windows(std::span<const Window> windows) {
    Exposures out;
    // Windows that map to the same channel overwrite one another, so the last one wins.
    for (const Window& w : windows) out[Channel::from_code(w.id)] = w.exposure;
    return out;
}

}  // namespace kestro
