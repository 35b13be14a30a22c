// kestro._testing's view of the profile choice without a unit: the profile a
// unit of a given INQUIRY product text would be handed.
#pragma once

#include "python/py.h"

namespace kestro::py {

PyObject* testing_profile_for_product(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kestro::py
