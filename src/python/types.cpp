/*
 * Classes are made lazily and cached with a lock-free publish, and instances are allocated and
 * freed through each heap type's own slots, falling back to the generic allocator and
 * PyObject_Free.
 */
#include "python/types.h"

namespace kestro::py {

PyObject* TypeCell::get() {
    if (PyObject* t = type_.load(std::memory_order_acquire)) return t;
    PyObject* made = create_ != nullptr ? create_() : PyType_FromSpec(spec_);
    if (made == nullptr) return nullptr;
    PyObject* expected = nullptr;
    // The losing thread drops its own class and hands back the one already published, so every
    // caller sees a single class.
    if (!type_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return expected;
    }
    return made;  // kept for the life of the process
}

PyObject* alloc_instance(PyObject* type) {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
    if (alloc == nullptr) alloc = PyType_GenericAlloc;
    return alloc(t, 0);
}

void free_instance(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(t, Py_tp_free));
    if (free_fn == nullptr) free_fn = PyObject_Free;
    free_fn(self);
    // Each instance of a heap type holds a reference to its type; it is dropped only after the
    // memory is freed, which is why the type is read first.
    Py_DECREF(t);
}

}  // namespace kestro::py
