// kestro._testing's direct reach into the conversions of the frame results:
// a plane of known samples handed to NumPy, and the name of a channel code.
#pragma once

#include "python/py.h"

namespace kestro::py {

PyObject* testing_plane_array(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* testing_channel_key_name(PyObject* module, PyObject* code);

}  // namespace kestro::py
