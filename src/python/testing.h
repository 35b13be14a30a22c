// The kestro._testing submodule of test builds: attaches emulated units so
// that list_devices() and Session(location) reach them. Release builds add
// nothing.
#pragma once

#include "python/py.h"

namespace kestro::py {

// Adds `_testing` to the module in test builds (and to sys.modules, so that
// `import kestro._testing` works); does nothing in release builds.
bool add_testing_submodule(PyObject* module);

}  // namespace kestro::py
