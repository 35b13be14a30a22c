// init_logging(level=None): sends the module's diagnostics to stderr.
#pragma once

#include "python/py.h"

namespace kestro::py {

extern const char* const kInitLoggingDoc;
PyObject* init_logging(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kestro::py
