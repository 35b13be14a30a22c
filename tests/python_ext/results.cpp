/*
 * Lets Python tests reach the result conversions directly: a plane of counting samples is built
 * and handed to NumPy with a chosen shape, and a channel code is turned into the name its key
 * uses.
 */
#include "python_ext/results.h"

#include <cstdint>
#include <vector>

#include "python/args.h"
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
    uint32_t length = 0, rows = 0, cols = 0;
    if (!unsigned_argument(args[0], "length", length) || !unsigned_argument(args[1], "rows", rows) ||
        !unsigned_argument(args[2], "cols", cols))
        return nullptr;
    std::vector<uint16_t> plane(length);
    // Each sample is its own index cut to 16 bits, so index 65536 wraps back to 0 and index 65537
    // gives 1.
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint16_t>(i);
    auto array = plane_to_numpy(std::move(plane), rows, cols);
    if (!array) {
        // restore() makes the conversion's error the pending Python exception, which the nullptr
        // return then raises.
        std::move(array).error().restore();
        return nullptr;
    }
    return std::move(array).value().release();
}

// channel_key_name(code)
PyObject* testing_channel_key_name(PyObject*, PyObject* code) {
    uint8_t c = 0;
    if (!unsigned_argument(code, "code", c)) return nullptr;
    return str(channel_key_name(c)).release();
}

}  // namespace kestro::py
