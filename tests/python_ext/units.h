// kestro._testing.attach / detach_all: emulated units on the emulated USB
// bus and on emulated pass-through ports.
#pragma once

#include "python/py.h"

namespace kestro::py {

PyObject* testing_attach(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* testing_detach_all(PyObject* module, PyObject* unused);

}  // namespace kestro::py
