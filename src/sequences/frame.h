// The one-frame sequences the Python interface runs: scan a frame (register,
// focus, meter or take given exposures, the pass, the frame table put back,
// planes to 16 bits, optional cleaning), meter a frame, focus on a frame.
#pragma once

#include <cstddef>
#include <optional>

#include "error/error.h"
#include "protocol/codes.h"
#include "protocol/frames.h"
#include "protocol/planes.h"
#include "session/frame_windows.h"
#include "session/operations.h"
#include "session/pipeline.h"
#include "util/result.h"

namespace kestro {

class Session;

// The passes a frame sequence takes over its frame: metering (with the white
// balance locked or not) and the scan pass.
struct FramePasses {
    bool meter = false;
    bool lock_white_balance = false;
    bool scan = false;
};

// The frame against the passes a sequence takes over it, before anything is
// sent: Unsupported ("frame size") when a pass would lay out no pixel across
// the strip or no line along it at its resolution, the recipe's for the scan
// and the lowest for metering. Nothing when every pass lays out an image, and
// nothing when a pass's windows cannot be made at all: the sequence answers
// that error where it makes them. The sequences below run it first.
std::optional<ScannerError> check_frame_extent(const Session& session, const ScanRecipe& recipe, const Rect& rect,
                                               const FramePasses& passes);

// The per-frame options of a scan.
struct FrameScanOptions {
    // Exposures to reuse; present (even empty) means no metering.
    std::optional<Exposures> exposures;
    FocusRequest focus{FocusRequest::Point{}};  // the frame's centre
    bool lock_white_balance = false;
    bool clean = false;
};

// What a frame scan answers; the samples are in the caller's planes.
struct FrameScan {
    PassResult pass;
    Exposures exposures;  // the map the frame was exposed with
    FocusResult focus;
    std::optional<std::size_t> cleaned;  // pixels rebuilt, when cleaning was asked for
};

Result<FrameScan, ScannerError> scan_one_frame(Session& session, const ScanRecipe& recipe, const Rect& rect,
                                               const FrameScanOptions& options, Planes& planes,
                                               const ProgressCallback& progress);
Result<Exposures, ScannerError> meter_one_frame(Session& session, const ScanRecipe& recipe, const Rect& rect,
                                                bool lock_white_balance, const ProgressCallback& progress);
Result<FocusResult, ScannerError> focus_one_frame(Session& session, const Rect& rect, const FocusRequest& request);

// The focus step: autofocus (or move or hold), then the lens position read
// back whatever the outcome.
Result<FocusResult, ScannerError> focus_on_frame(Session& session, const Rect& rect, const FocusRequest& request);

}  // namespace kestro
