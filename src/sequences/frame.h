// The one-frame sequences the Python interface runs: scan a frame (register,
// focus, meter or take given exposures, the pass, the frame table put back,
// planes to 16 bits, optional cleaning), meter a frame, focus on a frame.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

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

// The op of the refusal the sequences below answer, before anything is
// sent, for a frame on which one of their passes would lay out no pixel
// across the strip or no line along it at its resolution (the recipe's for
// the scan, the lowest for metering).
inline constexpr std::string_view kFrameSizeOp = "frame size";

// Whether `e` is that refusal.
inline bool is_frame_size_refusal(const ScannerError& e) {
    return e.kind() == ScannerError::Kind::Unsupported && e.op() == kFrameSizeOp;
}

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
