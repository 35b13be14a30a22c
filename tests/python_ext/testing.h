// The kestro._testing submodule of test builds: attaches emulated units so
// that list_devices() and Session(location) reach them, and drives the error
// mapping, the entry guard and the logging from Python.
#pragma once

#include "python/py.h"

namespace kestro::py {

// Adds `_testing` to the module (and to sys.modules, so that
// `import kestro._testing` works).
bool add_testing_submodule(PyObject* module);

}  // namespace kestro::py
