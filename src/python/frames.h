// The Session's frame operations: discover_frames, scan_frame, meter_frame
// and focus_frame, with the conversion of their arguments (the parsing of
// `focus` and `exposures` here, the shared converters in python/args.h), and
// the pass settings a frame scan takes from its arguments and the unit's
// capabilities.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/caps/caps.h"
#include "python/py.h"
#include "session/frame_windows.h"
#include "session/operations.h"

namespace kestro::py {

// The methods, for the Session class's method table.
PyObject* session_discover_frames(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* session_scan_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* session_meter_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* session_focus_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char* const kDiscoverFramesDoc;
extern const char* const kScanFrameDoc;
extern const char* const kMeterFrameDoc;
extern const char* const kFocusFrameDoc;

// The `focus` argument (null: not given): None or "auto" the frame's centre,
// an int 0..65535 a lens position, a 2-tuple of numbers a point, "hold" no
// move. Anything else answers false with the ValueError set; the user's
// interrupt (or a SystemExit) raised by the object's own __index__ or
// __float__ answers false with that error set.
bool parse_focus_argument(PyObject* focus, FocusRequest& out);

// The colour interleaving of a pass at `dpi`: reading all CCD rows at once
// where the unit does and its line gap spans the pitch ratio, unless
// `superfine` asks for one row at a time.
uint8_t interleave_for(const UnitCapabilities& caps, uint16_t dpi, bool superfine);

// The pass settings of scan_frame. `dpi` absent: the X axis's optical resolution.
ScanRecipe scan_recipe_for(const UnitCapabilities& caps, std::optional<uint16_t> dpi, uint8_t samples, bool superfine,
                           bool infrared, bool clean);

}  // namespace kestro::py
