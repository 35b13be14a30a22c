// Heap types of the module's classes and exceptions, made on first use and
// kept for the life of the process, and their instances' memory.
#pragma once

#include <atomic>

#include "python/py.h"

namespace kestro::py {

// One class, made on first use and kept for the life of the process: from a
// spec (PyType_FromSpec), or by a function of its own (an exception class).
// Creation runs with the interpreter lock held; when two threads make it at
// once, the first class published wins and the other is dropped.
class TypeCell {
public:
    using Create = PyObject* (*)();
    explicit constexpr TypeCell(PyType_Spec* spec) : spec_(spec) {}
    explicit constexpr TypeCell(Create create) : create_(create) {}
    // A borrowed reference to the class, or null with a Python error set.
    PyObject* get();

private:
    PyType_Spec* spec_ = nullptr;
    Create create_ = nullptr;
    std::atomic<PyObject*> type_{nullptr};
};

// Allocates an instance of a heap type through its own tp_alloc.
PyObject* alloc_instance(PyObject* type);
// Frees an instance through the type's tp_free and drops the instance's
// reference to its heap type.
void free_instance(PyObject* self);

}  // namespace kestro::py
