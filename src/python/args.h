// Argument extraction for fast calls with keywords, with the interpreter's
// own error messages.
#pragma once

#include <initializer_list>
#include <string_view>

#include "python/py.h"

namespace kestro::py {

// Fills `out` (one slot per name, borrowed references, null when not given)
// from positional and keyword arguments. `required` names the leading
// parameters that must be given. Answers false with a TypeError set.
bool parse_args(std::string_view function, std::initializer_list<const char*> names, std::size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Sets the TypeError of an argument whose type is wrong.
void argument_type_error(const char* name, const char* expected, PyObject* given);

}  // namespace kestro::py
