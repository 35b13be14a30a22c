// Heap types of the module's classes, made from specs on first use and kept
// for the life of the process.
#pragma once

#include <atomic>

#include "python/py.h"

namespace kestro::py {

class TypeCell {
public:
    explicit constexpr TypeCell(PyType_Spec* spec) : spec_(spec) {}
    // A borrowed reference to the class, or null with a Python error set.
    PyObject* get();

private:
    PyType_Spec* spec_;
    std::atomic<PyObject*> type_{nullptr};
};

// Allocates an instance of a heap type through its own tp_alloc.
PyObject* alloc_instance(PyObject* type);
// Frees an instance through the type's tp_free and drops the instance's
// reference to its heap type.
void free_instance(PyObject* self);

}  // namespace kestro::py
