// Frame windows: the scan windows of one frame rectangle under a scan
// recipe, the length rule that keeps a frame within the stage's reach, and
// the bare window of each channel that the thumbnail windows share. All of
// it is a pure function of its arguments and the unit's capabilities.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "protocol/caps/caps.h"
#include "protocol/codes.h"
#include "protocol/frames.h"
#include "protocol/window.h"
#include "util/result.h"

namespace kestro {

// The pass settings of a frame scan.
struct ScanRecipe {
    uint16_t dpi = 0;           // resolution in both directions
    uint8_t samples = 1;        // readings per line
    uint8_t interleave = 0x02;  // one ColorInterleaving bit: 0x02 LINE_WITHOUT_DISTANCE or 0x40 MULTILINE_SIMULTANEOUS
    bool infrared = false;  // take the infrared plane (an infrared window first)

    bool operator==(const ScanRecipe&) const = default;
};

// The windows of one frame: red, green and blue when the unit scans the
// colours in separate windows, else the default window; an infrared window
// in front when the recipe asks for it. Errors: the scan request's check,
// a frame of length 0 or longer than the stage takes ("frame table"), a unit
// offering no pixel depth ("scan window"); all of the Unsupported kind.
Result<std::vector<Window>, ScannerError> windows_for_frame(const ScanRecipe& recipe, const UnitCapabilities& caps,
                                                            const Rect& rect);

// The colour channels the unit scans: red, green and blue in separate
// windows when it takes them (reading.color_windows bit 0x04), else one
// default window.
std::vector<Channel> color_channels(const UnitCapabilities& caps);

// The frame-table check of a frame's length along the strip: none for a
// length from 1 up to the Y axis's extent, else Unsupported "frame table"
// ("a frame of length 0 is not a frame", or past the extent's boundary).
std::optional<ScannerError> check_frame_length(uint64_t length, uint32_t extent);

// A frame length the stage can take: `wanted` rounded up to whole CCD line
// blocks (line gap times lines at once, when that is 2 or more), or, when
// that passes the Y axis's extent, the extent rounded down to whole blocks.
// A trimmed length is logged under kestro::scan::window.
uint32_t fit_length_to_axis(const UnitCapabilities& caps, uint32_t wanted);

// One bare window per channel, in order, at the deepest depth `depths`
// offers (page 0xD1's depth bits). MultilevelBW when exactly one channel is
// not infrared, else MultilevelRGB. No depth bit set: Unsupported, "scan window".
Result<std::vector<Window>, ScannerError> window_list_with_depth(uint8_t depths, std::span<const Channel> channels);

// The bare window of one channel: its identifier, composition, depth and
// byte 45 0xFF; every other field as a descriptor of 50 zero bytes decodes.
Window default_window_for_channel(Channel channel, ImageComposition composition, uint8_t depth);
std::vector<Window> collect_channel_windows(std::span<const Channel> channels, ImageComposition composition,
                                            uint8_t depth);

}  // namespace kestro
