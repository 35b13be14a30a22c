#include "python_ext/results.h"

#include <cstdint>
#include <vector>

#include "python/channel_names.h"
#include "python/results.h"

namespace kestro::py {

// plane_array(length, rows, cols): the samples 0, 1, 2, ... (modulo 65536)
// as a plane of `length`, made into an array of shape (rows, cols).
PyObject* testing_plane_array(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "plane_array(length, rows, cols)");
        return nullptr;
    }
    const unsigned long length = PyLong_AsUnsignedLong(args[0]);
    const unsigned long rows = PyLong_AsUnsignedLong(args[1]);
    const unsigned long cols = PyLong_AsUnsignedLong(args[2]);
    if (PyErr_Occurred()) return nullptr;
    std::vector<uint16_t> plane(length);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint16_t>(i);
    auto array = plane_to_numpy(std::move(plane), static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
    if (!array) {
        std::move(array).error().restore();
        return nullptr;
    }
    return std::move(array).value().release();
}

// channel_key_name(code)
PyObject* testing_channel_key_name(PyObject*, PyObject* code) {
    const unsigned long c = PyLong_AsUnsignedLong(code);
    if (PyErr_Occurred()) return nullptr;
    if (c > 255) {
        PyErr_SetString(PyExc_OverflowError, "a channel code is 0 to 255");
        return nullptr;
    }
    return str(channel_key_name(static_cast<uint8_t>(c))).release();
}

}  // namespace kestro::py
