/*
 * Defines the Python Capabilities type. It is an immutable heap type that Python code cannot
 * instantiate, and each instance owns a heap-allocated CapabilitiesSnapshot through a raw pointer.
 * new_capabilities moves a snapshot into a fresh instance. Each read-only property turns one field
 * into a new Python object on every access, and the dealloc slot deletes the snapshot.
 */
#include "python/capabilities.h"

#include <memory>
#include <utility>

#include "python/doc_texts.h"
#include "python/guard.h"
#include "python/profiles.h"
#include "python/types.h"

namespace kestro::py {

namespace {

// Keeping the snapshot behind a pointer means the instance memory needs no C++ construction for
// its strings and vector.
struct CapabilitiesObject {
    PyObject_HEAD CapabilitiesSnapshot* values;
};

// self must be an instance made by new_capabilities, whose pointer is set right after allocation.
const CapabilitiesSnapshot& values_of(PyObject* self) { return *reinterpret_cast<CapabilitiesObject*>(self)->values; }

void capabilities_dealloc(PyObject* self) {
    // Frees the snapshot that new_capabilities handed over; deleting a null pointer does nothing.
    delete reinterpret_cast<CapabilitiesObject*>(self)->values;
    free_instance(self);
}

// unsigned long holds every uint8_t and uint16_t field without loss.
PyObject* int_value(unsigned long v) { return PyLong_FromUnsignedLong(v); }

PyObject* bool_value(bool v) { return PyBool_FromLong(v ? 1 : 0); }

PyObject* pair_value(std::pair<uint16_t, uint16_t> v) {
    Ref first = Ref::steal(int_value(v.first));
    Ref second = Ref::steal(int_value(v.second));
    // When either conversion fails, the Refs drop whichever object was made. PyTuple_Pack takes
    // its own references, so the Refs release theirs afterwards.
    if (!first || !second) return nullptr;
    return PyTuple_Pack(2, first.get(), second.get());
}

// ---- getters: each answers a new value ------------------------------------------

PyObject* get_vendor(PyObject* self, void*) { return str(values_of(self).vendor).release(); }
PyObject* get_product(PyObject* self, void*) { return str(values_of(self).product).release(); }
PyObject* get_revision(PyObject* self, void*) { return str(values_of(self).revision).release(); }

PyObject* get_model(PyObject* self, void*) {
    const auto& model = values_of(self).model;
    // None when the product text names no known model.
    if (!model) Py_RETURN_NONE;
    return str(*model).release();
}

PyObject* get_x_dpi_range(PyObject* self, void*) { return pair_value(values_of(self).x_dpi_range); }
PyObject* get_y_dpi_range(PyObject* self, void*) { return pair_value(values_of(self).y_dpi_range); }
PyObject* get_optical_dpi(PyObject* self, void*) { return int_value(values_of(self).optical_dpi); }
PyObject* get_max_frames(PyObject* self, void*) { return int_value(values_of(self).max_frames); }
PyObject* get_thumbnail_dpi(PyObject* self, void*) { return pair_value(values_of(self).thumbnail_dpi); }
PyObject* get_focus_range(PyObject* self, void*) { return pair_value(values_of(self).focus_range); }
PyObject* get_max_samples(PyObject* self, void*) { return int_value(values_of(self).max_samples); }
PyObject* get_framing(PyObject* self, void*) { return str(framing_name(values_of(self).framing)).release(); }
PyObject* get_thumbnail(PyObject* self, void*) { return bool_value(values_of(self).thumbnail); }
PyObject* get_multi_line(PyObject* self, void*) { return bool_value(values_of(self).multi_line); }
PyObject* get_eject(PyObject* self, void*) { return bool_value(values_of(self).eject); }
PyObject* get_autofocus(PyObject* self, void*) { return bool_value(values_of(self).autofocus); }
PyObject* get_hardware_metering(PyObject* self, void*) { return bool_value(values_of(self).hardware_metering); }

// Builds a fresh list on each access, so a caller who changes it leaves the snapshot untouched. On
// a failed append the Ref drops the partial list.
PyObject* get_interleavings(PyObject* self, void*) {
    const auto& names = values_of(self).interleavings;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const std::string& name : names) {
        Ref text = str(name);
        if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
    }
    return list.release();
}

// ---- the class ----------------------------------------------------------------

PyGetSetDef capabilities_getset[] = {
    {"vendor", guarded<get_vendor>, nullptr, nullptr, nullptr},
    {"product", guarded<get_product>, nullptr, nullptr, nullptr},
    {"revision", guarded<get_revision>, nullptr, nullptr, nullptr},
    {"model", guarded<get_model>, nullptr, nullptr, nullptr},
    {"x_dpi_range", guarded<get_x_dpi_range>, nullptr, nullptr, nullptr},
    {"y_dpi_range", guarded<get_y_dpi_range>, nullptr, nullptr, nullptr},
    {"optical_dpi", guarded<get_optical_dpi>, nullptr, nullptr, nullptr},
    {"max_frames", guarded<get_max_frames>, nullptr, docs::kMaxFrames, nullptr},
    {"thumbnail_dpi", guarded<get_thumbnail_dpi>, nullptr, docs::kThumbnailDpi, nullptr},
    {"focus_range", guarded<get_focus_range>, nullptr, docs::kFocusRange, nullptr},
    {"max_samples", guarded<get_max_samples>, nullptr, docs::kMaxSamples, nullptr},
    {"framing", guarded<get_framing>, nullptr, docs::kFraming, nullptr},
    {"thumbnail", guarded<get_thumbnail>, nullptr, docs::kThumbnail, nullptr},
    {"multi_line", guarded<get_multi_line>, nullptr, docs::kMultiLine, nullptr},
    {"eject", guarded<get_eject>, nullptr, docs::kEject, nullptr},
    {"autofocus", guarded<get_autofocus>, nullptr, docs::kAutofocusCapability, nullptr},
    {"hardware_metering", guarded<get_hardware_metering>, nullptr, docs::kHardwareMetering, nullptr},
    {"interleavings", guarded<get_interleavings>, nullptr, docs::kInterleavings, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_STATIC: the method is called on the class and receives no instance.
PyMethodDef capabilities_methods[] = {
    {"locks_white_balance", method<capabilities_locks_white_balance>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     kLocksWhiteBalanceDoc},
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_new slot, and the spec forbids instantiation. Calling the class from Python
// therefore fails, and instances come only from new_capabilities.
PyType_Slot capabilities_slots[] = {
    {Py_tp_doc, const_cast<char*>(docs::kCapabilities)},
    {Py_tp_dealloc, slot<capabilities_dealloc>()},
    {Py_tp_getset, capabilities_getset},
    {Py_tp_methods, capabilities_methods},
    {0, nullptr},
};

// The basic size covers the object header plus the snapshot pointer; the item size of 0 marks a
// fixed-size object.
PyType_Spec capabilities_spec = {
    "kestro.Capabilities",
    sizeof(CapabilitiesObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    capabilities_slots,
};

TypeCell g_capabilities_type(&capabilities_spec);

}  // namespace

PyObject* capabilities_type() { return g_capabilities_type.get(); }

// The snapshot moves into a unique_ptr before allocation, so a failed alloc_instance frees it.
// Ownership passes to the object only after success, and capabilities_dealloc later releases it.
PyObject* new_capabilities(CapabilitiesSnapshot snapshot) {
    PyObject* type = capabilities_type();
    if (type == nullptr) return nullptr;
    auto values = std::make_unique<CapabilitiesSnapshot>(std::move(snapshot));
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;
    reinterpret_cast<CapabilitiesObject*>(self)->values = values.release();
    return self;
}

}  // namespace kestro::py
