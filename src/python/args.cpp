/*
 * Turns the arguments of a fast call with keywords into one slot per parameter, then converts
 * single arguments into C++ values, and every false answer leaves a Python exception set.
 * parse_args puts positional values and then keyword values into the slots, and rejects unknown,
 * doubled and missing names. Converters then read each slot. noted attaches the argument's name to
 * whatever exception a conversion raised. unsigned_value sets its error without a note, so
 * rect_argument reads its items through unsigned_argument, which adds one.
 */
#include "python/args.h"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace kestro::py {

bool parse_args(std::string_view function, std::initializer_list<const char*> names, std::size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const std::size_t n = names.size();
    // Null marks a slot as not given; the duplicate and missing checks below depend on every slot
    // starting null.
    for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
    // Example: with two names and three positional values the message is "f() takes 2 positional
    // arguments but 3 were given".
    if (static_cast<std::size_t>(nargs) > n) {
        PyErr_SetString(PyExc_TypeError, fmt::format("{}() takes {} positional argument{} but {} were given", function,
                                                     n, n == 1 ? "" : "s", nargs)
                                             .c_str());
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    // kwnames is null when the call has no keyword arguments.
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        std::string key_text;
        if (key == nullptr || !text_of(key, key_text)) return false;
        std::size_t i = 0;
        // A linear search; i ends equal to n when no name matches.
        for (const char* name : names) {
            if (key_text == name) break;
            ++i;
        }
        if (i == n) {
            PyErr_SetString(PyExc_TypeError,
                            fmt::format("{}() got an unexpected keyword argument '{}'", function, key_text).c_str());
            return false;
        }
        // The slot was already filled, either by a positional value or by an earlier keyword.
        if (out[i] != nullptr) {
            PyErr_SetString(PyExc_TypeError,
                            fmt::format("{}() got multiple values for argument '{}'", function, key_text).c_str());
            return false;
        }
        // In the fast-call convention the keyword values follow the positional ones in args, in
        // kwnames order.
        out[i] = args[nargs + k];
    }
    // Only the first `required` slots must be filled. Later ones may stay null, which the
    // converters read as not given.
    std::size_t i = 0;
    for (const char* name : names) {
        if (i < required && out[i] == nullptr) {
            PyErr_SetString(PyExc_TypeError,
                            fmt::format("{}() missing 1 required positional argument: '{}'", function, name).c_str());
            return false;
        }
        ++i;
    }
    return true;
}

void argument_type_error(const char* name, const char* expected, PyObject* given) {
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("argument '{}': expected {}, not {}", name, expected, type_name(given)).c_str());
}

bool str_argument(PyObject* o, const char* name, std::string& out) {
    if (!PyUnicode_Check(o)) {
        argument_type_error(name, "str", o);
        // noted always answers false, so this returns false with the TypeError carrying the note.
        return noted(name);
    }
    return text_of(o, out) || noted(name);
}

bool noted(const char* name) {
    // The exception is taken out so that add_note runs with no error pending. With nothing pending
    // there is nothing to note.
    PyObject* pending = PyErr_GetRaisedException();
    if (pending == nullptr) return false;
    Ref note = str(fmt::format("while processing '{}'", name));
    Ref done = note ? Ref::steal(PyObject_CallMethod(pending, "add_note", "O", note.get())) : Ref();
    // The exception goes out without its note, unless the user's interrupt
    // came while it was being added: that goes out in its place, the
    // exception it cut short as its context.
    if (!done && !discard_ordinary_error()) {
        PyObject* interrupt = PyErr_GetRaisedException();
        PyException_SetContext(interrupt, pending);
        PyErr_SetRaisedException(interrupt);
        return false;
    }
    // Puts back the original exception, noted when add_note succeeded.
    PyErr_SetRaisedException(pending);
    return false;
}

namespace {

// 1 when `o` is a NumPy boolean scalar, 0 when not. NumPy is looked up among
// the modules already imported: when it is not, nothing can be one of its
// scalars. A failed look-up counts as not one, unless the user's interrupt
// came during it: -1, with that error set.
int is_numpy_bool(PyObject* o) {
    // PyImport_GetModule finds only an already imported module and never imports one.
    Ref name = str("numpy");
    Ref numpy = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
    Ref type = numpy ? Ref::steal(PyObject_GetAttrString(numpy.get(), "bool_")) : Ref();
    if (!type) return discard_ordinary_error() ? 0 : -1;
    // An exact type match, so subclasses of the NumPy scalar type are not accepted.
    return Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(type.get()) ? 1 : 0;
}

}  // namespace

bool bool_argument(PyObject* o, const char* name, bool& out) {
    if (PyBool_Check(o)) {
        // True and False are singletons, so comparing the pointer is enough.
        out = o == Py_True;
        return true;
    }
    const int numpy_bool = is_numpy_bool(o);
    // An interrupt during the NumPy look-up goes out as it is, with no TypeError in its place.
    if (numpy_bool < 0) return false;
    if (numpy_bool == 0) {
        argument_type_error(name, "bool", o);
        return false;
    }
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

bool flag_argument(PyObject* o, const char* name, bool& out) {
    // A null argument means it was not given, and out keeps the caller's default.
    if (o == nullptr) return true;
    return bool_argument(o, name, out) || noted(name);
}

bool optional_str_argument(PyObject* o, const char* name, std::optional<std::string>& out) {
    // None is treated the same as an argument that was not given.
    if (o == nullptr || o == Py_None) return true;
    std::string text;
    if (!str_argument(o, name, text)) return false;
    out = std::move(text);
    return true;
}

bool unsigned_value(PyObject* o, uint64_t max, uint64_t& out) {
    // PyNumber_Index accepts an int or any object with __index__, and raises TypeError otherwise.
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The all-ones result is both a legal value and the error marker; PyErr_Occurred tells them
    // apart. A negative int already fails here.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    // Example: with max 255 and value 300, the message is "300 is outside 0 to 255".
    if (v > max) {
        PyErr_SetString(PyExc_OverflowError, fmt::format("{} is outside 0 to {}", v, max).c_str());
        return false;
    }
    out = v;
    return true;
}

bool rect_argument(PyObject* o, const char* name, Rect& out) {
    if (!PyTuple_Check(o)) {
        argument_type_error(name, "tuple", o);
        return noted(name);
    }
    const Py_ssize_t n = PyTuple_Size(o);
    // The length is checked first, so PyTuple_GetItem below only sees indexes 0 to 3.
    if (n != 4) {
        PyErr_SetString(PyExc_ValueError,
                        fmt::format("expected tuple of length 4, but got tuple of length {}", n).c_str());
        return noted(name);
    }
    uint32_t v[4] = {};
    // The first item that fails stops the loop, already noted by unsigned_argument, and out is
    // left untouched.
    for (Py_ssize_t i = 0; i < 4; ++i)
        if (!unsigned_argument(PyTuple_GetItem(o, i), name, v[i])) return false;
    out = Rect{v[0], v[1], v[2], v[3]};
    return true;
}

}  // namespace kestro::py
