/*
 * Builds the scan windows of one frame rectangle and the length rule that keeps a frame on the
 * stage. windows_for_frame checks the recipe first, then picks the channels (infrared first when
 * asked, then red, green and blue or the default window). It clamps the origin into each axis's
 * origin range and derives the frame length, rounded to whole CCD line blocks under multi-line
 * simultaneous interleaving. It then takes the deepest advertised depth and writes the same
 * geometry and scan mode into every window. fit_length_to_axis and check_frame_length apply the
 * block rule and the length check on their own; only fit_length_to_axis logs.
 */
#include "session/frame_windows.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace kestro {

namespace {

// Log target under which fit_length_to_axis reports a trimmed frame length.
constexpr std::string_view kTarget = "kestro::scan::window";

// Page 0xD1's depth bits from the deepest down, with the sample depth of each.
constexpr std::pair<uint8_t, uint8_t> kDepths[] = {{0x20, 16}, {0x10, 14}, {0x08, 12},
                                                   {0x04, 10}, {0x02, 8},  {0x01, 1}};

// CCD lines the unit reads in one go: the line gap times the lines at once.
uint64_t line_block(const MechanicsPage& m) { return uint64_t{m.line_gap} * m.lines_at_once; }

// Callers pass a block of 2 or more. For example, value 10 with block 4 gives 13 / 4 * 4 = 12, and
// value 0 stays 0.
uint64_t round_up(uint64_t value, uint64_t block) { return (value + block - 1) / block * block; }

// A window origin on an axis: `value` moved into the axis's origin range.
// An axis whose first origin lies past its last takes no window at all.
Result<uint32_t, ScannerError> clamp_origin(const AxisRange& axis, char letter, uint32_t value) {
    // This is tested before std::clamp because std::clamp needs its low bound at or below its high
    // bound, and the call is undefined otherwise.
    if (axis.first_origin > axis.last_origin) {
        return err(ScannerError::unsupported("frame table", fmt::format("the unit's {} axis runs from {} back to {}",
                                                                        letter, axis.first_origin, axis.last_origin)));
    }
    // With first origin 100 and last origin 5000, a value of 20 becomes 100 and 6000 becomes 5000.
    return std::clamp(value, axis.first_origin, axis.last_origin);
}

}  // namespace

// The identifier is the channel's code, and byte 45 is the one field given a non-default value.
Window default_window_for_channel(Channel channel, ImageComposition composition, uint8_t depth) {
    Window w;
    w.id = channel.code();
    w.composition = composition;
    w.bits_per_pixel = depth;
    w.byte45 = 0xFF;
    return w;
}

std::vector<Window> collect_channel_windows(std::span<const Channel> channels, ImageComposition composition,
                                            uint8_t depth) {
    std::vector<Window> out;
    out.reserve(channels.size());
    for (Channel c : channels) out.push_back(default_window_for_channel(c, composition, depth));
    return out;
}

// kDepths runs deepest first, so the first set bit wins: depths 0x0A matches 0x08 before 0x02 and
// gives 12. Bits outside the table (0x40, 0x80) leave depth 0 and so count as no depth.
Result<std::vector<Window>, ScannerError> window_list_with_depth(uint8_t depths, std::span<const Channel> channels) {
    uint8_t depth = 0;
    for (const auto& [bit, bits] : kDepths) {
        if ((depths & bit) != 0) {
            depth = bits;
            break;
        }
    }
    if (depth == 0) {
        return err(ScannerError::unsupported("scan window", "this unit advertises no pixel depth"));
    }
    // Only non-infrared channels count. Infrared plus the default window gives 1 and MultilevelBW,
    // while infrared plus red, green and blue gives 3 and MultilevelRGB; no channels at all gives
    // 0 and RGB.
    const auto colours =
        std::count_if(channels.begin(), channels.end(), [](Channel c) { return c.kind() != Channel::Kind::Infrared; });
    const ImageComposition composition =
        colours == 1 ? ImageComposition::MultilevelBW : ImageComposition::MultilevelRGB;
    return collect_channel_windows(channels, composition, depth);
}

// Example with extent 1000 and block 6: wanted 995 rounds to 996 and is returned. Wanted 999
// rounds to 1002, which passes 1000, so 996 is kept. With a block below 2, wanted is returned
// unless it passes the extent, and then the extent itself is kept.
uint32_t fit_length_to_axis(const UnitCapabilities& caps, uint32_t wanted) {
    const uint64_t limit = caps.mechanics.y.extent;
    const uint64_t block = line_block(caps.mechanics);
    uint64_t asked = wanted;
    uint64_t kept = limit;
    if (block >= 2) {
        asked = round_up(wanted, block);
        if (asked <= limit) return static_cast<uint32_t>(asked);
        // The extent rounded down to whole blocks: 1000 - 1000 % 6 = 996.
        kept = limit - limit % block;
    } else if (asked <= limit) {
        return wanted;
    }
    KESTRO_DEBUG(kTarget, "the format is longer than the axis reaches, so the frame is trimmed",
                 log::field("wanted", asked), log::field("limit", limit), log::field("kept", kept));
    return static_cast<uint32_t>(kept);
}

std::vector<Channel> color_channels(const UnitCapabilities& caps) {
    // Bit 0x04 clear means the unit scans colour in one window, so the default channel stands for
    // all three.
    if ((caps.reading.color_windows & 0x04) == 0) return {Channel::from_code(channel_code::kDefault)};
    return {Channel::from_code(channel_code::kRed), Channel::from_code(channel_code::kGreen),
            Channel::from_code(channel_code::kBlue)};
}

// The length is taken in 64 bits because windows_for_frame may round it past 32 bits before this
// check.
std::optional<ScannerError> check_frame_length(uint64_t length, uint32_t extent) {
    if (length == 0) return ScannerError::unsupported("frame table", "a frame of length 0 is not a frame");
    if (length > extent) {
        return ScannerError::unsupported(
            "frame table",
            fmt::format("a frame of {} is past the {} boundary and would stall the stage", length, extent));
    }
    return std::nullopt;
}

Result<std::vector<Window>, ScannerError> windows_for_frame(const ScanRecipe& recipe, const UnitCapabilities& caps,
                                                            const Rect& rect) {
    // The recipe is validated against the unit before any geometry is derived, so its errors come
    // first.
    if (auto checked = check_scan_request(recipe.dpi, recipe.samples, recipe.interleave, caps); !checked) {
        return err(std::move(checked).error());
    }
    const MechanicsPage& m = caps.mechanics;

    std::vector<Channel> channels;
    // The infrared window leads the list, and every per-window step below keeps this order.
    if (recipe.infrared) channels.push_back(Channel::from_code(channel_code::kInfrared));
    for (const Channel& c : color_channels(caps)) channels.push_back(c);

    auto x = clamp_origin(m.x, 'X', rect.left);
    if (!x) return err(std::move(x).error());
    auto y = clamp_origin(m.y, 'Y', rect.top);
    if (!y) return err(std::move(y).error());

    // 64 bits: rounding up to whole line blocks may pass what 32 bits hold.
    uint64_t length = rect.bottom > *y ? rect.bottom - *y : 0;
    const bool simultaneous = (recipe.interleave & ColorInterleaving::MULTILINE_SIMULTANEOUS.bits()) != 0;
    if (simultaneous) {
        // Room is what lies between the origin and the last Y origin, capped at the extent.
        // Example: origin 100, last origin 1100 and extent 2000 give room 1000. Length 997 with
        // block 6 rounds to 1002, passes the room, and drops one block to 996.
        const uint64_t room = std::min<uint64_t>(m.y.last_origin > *y ? m.y.last_origin - *y : 0, m.y.extent);
        const uint64_t block = line_block(m);
        if (block >= 2) length = round_up(length, block);
        // Exactly one block is taken off, never more. A length no larger than one block falls to
        // 0, which check_frame_length then refuses.
        if (length > room) length = length > block ? length - block : 0;
    }
    if (auto refused = check_frame_length(length, m.y.extent)) return err(std::move(*refused));

    auto listed = window_list_with_depth(caps.reading.depths, channels);
    if (!listed) return err(std::move(listed).error());
    std::vector<Window> windows = std::move(listed).value();

    // HIGH_SPEED needs all three: simultaneous interleaving, a resolution below the X axis's
    // optical dpi, and the unit listing the mode. Otherwise the scan runs at NORMAL_QUALITY, and
    // two or more samples add MULTI_READING to either mode.
    const bool below_optical = recipe.dpi < m.x.optical_dpi;
    const bool fast = simultaneous && below_optical;
    ScanMode mode = fast && caps.reading.scan_modes.contains(ScanMode::HIGH_SPEED) ? ScanMode::HIGH_SPEED
                                                                                   : ScanMode::NORMAL_QUALITY;
    if (recipe.samples >= 2) mode = mode | ScanMode::MULTI_READING;
    // The width is zero when the right edge is at or before the clamped origin. Otherwise it is
    // capped at the X extent, and unlike the length it is not checked.
    const uint32_t width = rect.right > *x ? std::min(rect.right - *x, m.x.extent) : 0;

    for (Window& w : windows) {
        w.resolution = {recipe.dpi, recipe.dpi};
        w.origin = {*x, *y};
        w.size = {width, static_cast<uint32_t>(length)};
        w.scan_kind = ScanKind::IMAGE;
        w.scan_mode = mode;
        w.interleaving = ColorInterleaving(recipe.interleave);
        // Byte 41 follows the fast flag alone, whether or not HIGH_SPEED was granted.
        w.byte41_flags = fast ? 0x01 : 0x81;
        // The unit takes the reading count less one, so 3 samples are sent as 2.
        w.readings_minus_one = static_cast<uint8_t>(recipe.samples - 1);
    }
    return windows;
}

}  // namespace kestro
