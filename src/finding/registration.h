// Registering a frame in a perforation-counting unit's measured frame table:
// such a unit positions the film by the perforation reading paired with each
// frame top, so a rectangle whose top the table does not hold is added to a
// copy of the table (with the reading of its thumbnail line) before the frame
// is focused, metered or scanned.
#pragma once

#include "error/error.h"
#include "protocol/frames.h"
#include "util/result.h"

namespace kestro {

class Session;

// Sends the measured table amended with `rect.top` when the unit counts
// perforations and the table does not yet hold that top: true when it sent
// the amended copy, false when registration does not apply or has nothing to
// do. The session keeps the measured table, for the caller to send back.
Result<bool, ScannerError> register_frame(Session& session, const Rect& rect);

}  // namespace kestro
