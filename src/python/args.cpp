#include "python/args.h"

#include <string>

#include <fmt/format.h>

namespace kestro::py {

bool parse_args(std::string_view function, std::initializer_list<const char*> names, std::size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
    if (static_cast<std::size_t>(nargs) > n) {
        PyErr_SetString(PyExc_TypeError, fmt::format("{}() takes {} positional argument{} but {} were given", function,
                                                     n, n == 1 ? "" : "s", nargs)
                                             .c_str());
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        std::string key_text;
        if (key == nullptr || !text_of(key, key_text)) return false;
        std::size_t i = 0;
        for (const char* name : names) {
            if (key_text == name) break;
            ++i;
        }
        if (i == n) {
            PyErr_SetString(PyExc_TypeError,
                            fmt::format("{}() got an unexpected keyword argument '{}'", function, key_text).c_str());
            return false;
        }
        if (out[i] != nullptr) {
            PyErr_SetString(PyExc_TypeError,
                            fmt::format("{}() got multiple values for argument '{}'", function, key_text).c_str());
            return false;
        }
        out[i] = args[nargs + k];
    }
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

}  // namespace kestro::py
