// The Device class (one listed scanner) and list_devices().
#pragma once

#include "device/discovery.h"
#include "python/py.h"

namespace kestro::py {

PyObject* device_type();
// A new Device object owning the record (null with a Python error set).
PyObject* new_device(FoundDevice device);
// The record of a Device (or subclass) instance; null for anything else.
const FoundDevice* device_payload(PyObject* o);

// list_devices(): every scanner this library thinks it can drive.
PyObject* list_devices(PyObject* module, PyObject* unused);

// The quoted form of UTF-8 text: between double quotes, with backslash,
// quote, tab, CR, LF and NUL escaped, the other control characters (C0, DEL
// and C1) as \u{hex}; a malformed byte shows as U+FFFD.
std::string quoted(std::string_view text);

}  // namespace kestro::py
