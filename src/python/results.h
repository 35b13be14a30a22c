// The frame operations' results as Python objects: the read-only classes
// ScanResult and Discovery, 16-bit planes handed to NumPy without a copy,
// and the maps keyed by channel name that both share.
//
// Everything here runs with the interpreter lock held. A record's Python
// references (its arrays) are made and dropped with the lock held; moving a
// record does not touch them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/codes.h"
#include "protocol/frames.h"
#include "protocol/planes.h"
#include "python/errors.h"
#include "python/py.h"
#include "util/result.h"

namespace kestro::py {

// Arrays keyed by channel name, each held by one reference.
using ArrayMap = std::unordered_map<std::string, Ref>;
// Exposures keyed by channel name.
using ExposureMap = std::unordered_map<std::string, uint32_t>;

// What a ScanResult holds.
struct ScanRecord {
    ArrayMap colors;  // one array per colour plane of the pass
    Ref ir;           // the infrared plane; null when the scan took none
    uint16_t dpi = 0;
    uint32_t rows = 0;  // across the strip: the pass's pixels per line
    uint32_t cols = 0;  // along the strip: the pass's lines
    ExposureMap exposures;
    std::optional<std::size_t> cleaned;  // present when cleaning ran
    bool complete = false;
    uint64_t blocks = 0;
    const char* focused = "skipped";  // "focused", "not_reached" or "skipped"
    std::optional<uint16_t> focus_position;
};

// What a Discovery holds; the thumbnail fields are absent where the
// mechanism took no thumbnail pass.
struct DiscoveryRecord {
    std::vector<Rect> frames;
    std::optional<ArrayMap> thumbnail;
    std::optional<double> addresses_per_column;
    std::optional<float> contrast;
    std::optional<bool> thumbnail_complete;
    std::optional<uint64_t> thumbnail_blocks;
};

PyObject* scan_result_type();
PyObject* discovery_type();

// New objects holding the records. When the object cannot be made, the
// record is dropped (its arrays released) and null answered with the error set.
PyObject* new_scan_result(ScanRecord&& record);
PyObject* new_discovery(DiscoveryRecord&& record);

// Reaches NumPy's C API (through its capsule, once for the process). A
// failure is an internal fault: it throws. The user's interrupt (or a
// SystemExit) while NumPy is imported answers false with that error set.
bool require_numpy();

// A uint16 array of shape (rows, cols) over the plane's own samples: the
// plane moves into a holder that the array keeps as its base, and its
// samples are freed when the array goes. A plane whose length is not
// rows * cols is an internal fault (throws), as is NumPy out of reach; an
// interrupted import of NumPy is the error, as for require_numpy.
Result<Ref, PyError> plane_to_numpy(Plane&& plane, uint32_t rows, uint32_t cols);

// The arrays of one pass keyed by channel name (channel_key_name): codes and planes paired in
// order (the shorter list decides; planes without a code are freed); a
// repeated name keeps the later array.
Result<ArrayMap, PyError> planes_to_dict(std::span<const uint8_t> codes, std::vector<Plane>&& planes, uint32_t rows,
                                         uint32_t cols);

// Exposures keyed by channel name (channel_key_name).
ExposureMap exposures_by_name(const Exposures& exposures);

// A new dict from name to exposure; null with the error set.
PyObject* exposure_dict(const ExposureMap& exposures);

}  // namespace kestro::py
