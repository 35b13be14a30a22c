// kestro._testing's plain pass: a frame's windows and the pass over them,
// run on an open Session the way the Session's frame operations run their
// sequences, with a Python progress object reporting on it.
#pragma once

#include "python/py.h"

namespace kestro::py {

// scan_pass(session, rect=None, dpi=None, infrared=False, progress=None):
// the windows of `rect` (top, left, bottom, right; None: the whole reach of
// the unit's axes) at `dpi` (None: the optical X resolution), then the pass
// over them. Answers a dict: "ids" (the windows in SCAN order), "total" (the
// bytes of the pass), "pixels", "lines", "blocks", "complete", "planes" (one
// bytes object of native 16-bit samples per colour plane, `pixels` rows of
// `lines`) and "infrared" (bytes, or None).
PyObject* testing_scan_pass(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// drop_without_lock(object): takes a reference to `object` and drops it on
// another thread that does not hold the interpreter lock.
PyObject* testing_drop_without_lock(PyObject* module, PyObject* object);

}  // namespace kestro::py
