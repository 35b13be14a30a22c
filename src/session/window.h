// Windows between host and unit, and the start of a scan: the GET WINDOW
// reply's descriptors, and what Session::start_scan answers. SET WINDOW,
// GET WINDOW and SCAN themselves are members of Session.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/data_pages.h"
#include "protocol/layout.h"
#include "protocol/window.h"
#include "util/result.h"

namespace kestro {

// What a started scan will deliver, and the cooperation records the unit
// asked for while SCAN ran.
struct ScanStart {
    ImageLayout layout;
    std::vector<CooperationRecord> cooperations;
};

class Session;

// Stops a scan that SCAN started for `layout` and that will not be read:
// ABORT, or on a unit without ABORT the pass read off. Failures are logged,
// never answered.
void stop_started_scan(Session& session, const ImageLayout& layout);

// One descriptor of a GET WINDOW reply: its first 50 bytes are read.
Result<Window, DescriptorError> window_from_descriptor_piece(std::span<const uint8_t> piece);

// The descriptors that follow a GET WINDOW reply's 8-byte header, one every
// `stride` bytes; a part-piece at the end is ignored. The first piece that
// does not decode ends the whole list with its error (a stride of 0 is a
// piece too short to decode).
Result<std::vector<Window>, DescriptorError> parse_window_descriptors(std::span<const uint8_t> bytes,
                                                                      std::size_t stride);

}  // namespace kestro
