// Argument extraction for fast calls with keywords, with the interpreter's
// own error messages, and the converters of single arguments that the module
// and its test submodule share. A converter answers false with the Python
// error set; those that name their argument add the note "while processing
// '{name}'" to it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frames.h"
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
// of an argument of the wrong type set, or with the user's interrupt when it
// came while NumPy was looked up.
bool bool_argument(PyObject* o, const char* name, bool& out);

// An optional bool argument, noted: `out` keeps its default when the argument
// was not given (null).
bool flag_argument(PyObject* o, const char* name, bool& out);

// An optional str argument, noted: `out` stays empty for None or when not
// given (null).
bool optional_str_argument(PyObject* o, const char* name, std::optional<std::string>& out);

// An int, or an object with __index__, in 0..max: TypeError for anything
// else, OverflowError "{value} is outside 0 to {max}" outside the range (a
// negative value included). No note.
bool unsigned_value(PyObject* o, uint64_t max, uint64_t& out);

// unsigned_value over the whole range of T, noted.
template <class T>
bool unsigned_argument(PyObject* o, const char* name, T& out) {
    uint64_t v = 0;
    if (!unsigned_value(o, std::numeric_limits<T>::max(), v)) return noted(name);
    out = static_cast<T>(v);
    return true;
}

// A rectangle: a tuple of four u32 (top, left, bottom, right), noted; the
// TypeError of an argument of the wrong type for anything but a tuple, a
// ValueError for a tuple of another length.
bool rect_argument(PyObject* o, const char* name, Rect& out);

}  // namespace kestro::py
