// Argument extraction for fast calls with keywords, with the interpreter's
// own error messages.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "python/py.h"

namespace kestro::py {

// Fills `out` (one slot per name, borrowed references, null when not given)
// from positional and keyword arguments. `required` names the leading
// parameters that must be given. Answers false with a TypeError set.
bool parse_args(std::string_view function, std::initializer_list<const char*> names, std::size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Adds the note "while processing '{name}'" to the pending exception (the
// conversion error of that argument) and answers false.
bool noted(const char* name);

// Sets the TypeError of an argument whose type is wrong.
void argument_type_error(const char* name, const char* expected, PyObject* given);

// A str argument as UTF-8 text: anything else answers false with the
// TypeError of an argument of the wrong type set, noted with its name.
bool str_argument(PyObject* o, const char* name, std::string& out);

// A bool argument: a Python bool, or a NumPy boolean scalar through its
// __bool__. Anything else (an int included) answers false with the TypeError
// of an argument of the wrong type set.
bool bool_argument(PyObject* o, const char* name, bool& out);

}  // namespace kestro::py
