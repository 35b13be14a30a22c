/*
 * Release builds add no testing submodule and report success, so module setup goes on as normal.
 */
#include "python/testing.h"

namespace kestro::py {

bool add_testing_submodule(PyObject*) { return true; }

}  // namespace kestro::py
