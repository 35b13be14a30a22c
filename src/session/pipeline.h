// The pass pipeline: reads one image pass on a scoped reader thread while the
// calling thread strips, decodes and reports progress; and the figures every
// pass reports afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "protocol/data_pages.h"
#include "protocol/decode.h"
#include "protocol/layout.h"
#include "protocol/planes.h"
#include "session/reader.h"
#include "util/clock.h"
#include "util/result.h"

namespace kestro {

class Session;

// The caller's progress report, possibly empty: called after every block with
// the stage ("meter", "scan" or "discover"), the pass number, the bytes of
// the pass received so far and the bytes of the whole pass. It answers true
// when the pass must stop.
using ProgressCallback = std::function<bool(std::string_view stage, uint64_t pass, uint64_t received, uint64_t total)>;

// One report: false at once without a callback, else the callback's answer.
inline bool report_progress(const ProgressCallback& progress, std::string_view stage, uint64_t pass, uint64_t received,
                            uint64_t total) {
    return progress ? progress(stage, pass, received, total) : false;
}

// What one run of the pipeline is lent by its caller.
struct PassPipeline {
    Session& session;           // lent to the reader thread for the whole run
    const ImageLayout& layout;  // a copy goes to the reader thread
    ReadCounters& counters;     // zeroed by the caller
    Duration& idle;             // the calling thread's waits for data are added here
    StripCursor& cursor;        // zeroed by the caller
    Decoder& decoder;           // made for this pass
    Planes& planes;             // reset for this pass (reset_planes)
    Duration& decode_time;      // time spent decoding is added here
    const ProgressCallback& progress;
    uint64_t total;             // pass_bytes(layout)
    std::string_view stage;     // "meter", "scan" or "discover"
    uint64_t pass_number;       // the metering pass counted from 1, else 0
};

// Reads and decodes one pass. Returns only after the reader thread has
// ended; a pass that ended early has had its scan stopped by then. Errors:
// the reader's (a READ, or a chunk smaller than a record), the decoder's, or
// Cancelled when the progress report asked to stop. A thread that cannot be
// started, or a reader thread that broke an internal invariant, throws.
Result<void, ScannerError> run_pass_pipeline(const PassPipeline& run);

// The figures of one pass that succeeded, in the order they are logged.
struct PassStats {
    uint64_t blocks = 0;    // decoder blocks done
    bool complete = false;  // every block of the pass decoded
    uint64_t chunks = 0;
    uint64_t bytes = 0;
    uint64_t read_ms = 0;
    uint64_t starved_ms = 0;
    uint64_t decode_ms = 0;
    uint64_t idle_ms = 0;

    bool operator==(const PassStats&) const = default;
};

PassStats pass_stats(const Decoder& decoder, const ReadCounters& counters, Duration decode_time, Duration idle);

// The "pass" event, and the warning of a pass that came short.
void log_pass_stats(const PassStats& stats);

// What a plain or thumbnail pass answers besides the planes it filled.
struct PassResult {
    ImageLayout layout;
    std::vector<CooperationRecord> cooperations;
    uint64_t blocks = 0;
    uint64_t pixels = 0;
    uint64_t lines = 0;
    bool complete = false;
};

}  // namespace kestro
