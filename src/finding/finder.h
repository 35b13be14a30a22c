// Frame discovery: finds every frame on the loaded holder by one of four
// mechanisms chosen from what the unit reports about itself — its own
// published frame table, a thumbnail of the strip, a thumbnail measured
// against the unit's perforation count, or frames laid at the address pitch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "finding/thumbnail.h"
#include "protocol/caps/caps.h"
#include "protocol/film.h"
#include "protocol/frames.h"
#include "protocol/planes.h"
#include "session/pipeline.h"
#include "util/result.h"

namespace kestro {

class Session;

enum class FramingMechanism : uint8_t { Published, Thumbnail, Perforation, Address };

// "Published", "Thumbnail", "Perforation", "Address".
const char* to_string(FramingMechanism mechanism);

// The mechanism the unit's capabilities call for.
FramingMechanism framing_mechanism(const UnitCapabilities& caps);

// What one discovery answers; the thumbnail's samples are in the caller's planes.
struct Discovery {
    std::vector<Rect> frames;  // in the order found
    std::optional<PassResult> thumbnail;  // absent for Published and Address
    std::optional<ColumnScale> column_scale;  // for Thumbnail and Perforation
    std::optional<float> contrast;  // the strip fit's score
};

// The frame length in film addresses of a format on this unit: the nominal
// length (1/4000 inch) at the Y axis's optical resolution, to the nearest address.
uint32_t frame_length_for(const UnitCapabilities& caps, const FilmFormat& format);

// One frame per measured position: `frame_length` long from its top, across
// the X range from `x_origin`.
std::vector<Rect> rects_from_positions(std::span<const FramePosition> positions, uint32_t x_origin, uint32_t x_extent,
                                       uint32_t frame_length);

// The frames of the unit's own published table (every entry valid), each
// length rounded up to the line-gap block; nothing is sent.
Result<Discovery, ScannerError> frames_from_published(const UnitCapabilities& caps);

// Frames laid at the Y axis's address pitch (its extent) from its first
// address; nothing is sent.
Result<Discovery, ScannerError> frames_from_addresses(const UnitCapabilities& caps);

// Finds the frames on the loaded holder; where it measured them, the table
// it found is sent to the unit so that later frame scans position by it.
Result<Discovery, ScannerError> run_frame_discovery(Session& session, const std::optional<FilmFormat>& format,
                                                    Planes& planes, const ProgressCallback& progress);

}  // namespace kestro
