// The image passes: the sequence every pass runs (SCAN over a window set, a
// decoder for what it delivers, the pipelined read and the pass figures),
// the pass over a frame's windows, and the low-resolution thumbnail pass
// over the whole holder with its windows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "protocol/caps/caps.h"
#include "protocol/planes.h"
#include "protocol/window.h"
#include "session/pipeline.h"
#include "util/clock.h"
#include "util/result.h"

namespace kestro {

class Session;

// How long the unit may take to become ready after the thumbnail SCAN.
inline constexpr Duration kThumbnailReadyLimit = std::chrono::seconds(600);

// How a pass writes its samples into the planes: as the unit read them, or
// stretched to the full 16-bit range while they are decoded (exactly what
// scale_planes_to_full_range does over the finished planes).
enum class PassSamples { AsRead, FullRange };

// SCAN over `windows` (waiting up to `ready_limit` for the unit), then the
// pipelined read and decode into `planes`, sized and zeroed for the pass.
// Logs the "pass" figures and, when the unit gave less than the layout
// promised, a warning; such a pass is answered with complete false. A pass
// that reads several CCD rows at once first reads the unit's curves again
// when the session owes them, and fails before SCAN when they still cannot
// be read (Session::read_owed_ccd_curves). Errors: those, those of SCAN, of
// a decoder that cannot be made for the layout (the scan is then stopped)
// and of the pipeline (Cancelled when `progress` asked to stop).
Result<PassResult, ScannerError> run_pass_sequence(Session& session, std::span<const Window> windows,
                                                   Duration ready_limit, Planes& planes,
                                                   const ProgressCallback& progress, std::string_view stage,
                                                   uint64_t pass_number, PassSamples samples = PassSamples::AsRead);

// The pass over a frame's windows: stage "scan", pass number 0.
Result<PassResult, ScannerError> scan_pass(Session& session, std::span<const Window> windows, Duration ready_limit,
                                           Planes& planes, const ProgressCallback& progress,
                                           PassSamples samples = PassSamples::AsRead);

// The thumbnail pass over the whole holder with the unit's start-up
// exposures: stage "discover", pass number 0, 600 s for the unit to get
// ready. A unit without thumbnail scanning is refused before anything is
// sent; a start-up exposure that cannot be read ends it before SCAN.
Result<PassResult, ScannerError> thumbnail_pass(Session& session, Planes& planes, const ProgressCallback& progress);

// The windows of the thumbnail pass, exposure 0. Errors (Unsupported, op
// "thumbnail window"): a unit without line ordering, or of no known model.
Result<std::vector<Window>, ScannerError> thumbnail_windows(const UnitCapabilities& caps);

}  // namespace kestro
