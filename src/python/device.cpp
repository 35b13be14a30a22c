#include "python/device.h"

#include <fmt/format.h>

#include "python/platform.h"
#include "python/types.h"

namespace kestro::py {

namespace {

struct DeviceObject {
    PyObject_HEAD
    FoundDevice* device;
};

void device_dealloc(PyObject* self) {
    delete reinterpret_cast<DeviceObject*>(self)->device;
    free_instance(self);
}

PyObject* device_name(PyObject* self, void*) {
    return str(fmt_found_device(*reinterpret_cast<DeviceObject*>(self)->device)).release();
}

PyObject* device_location(PyObject* self, void*) {
    return str(fmt_device_address(reinterpret_cast<DeviceObject*>(self)->device->address)).release();
}

PyObject* device_repr(PyObject* self) {
    const std::string location = fmt_device_address(reinterpret_cast<DeviceObject*>(self)->device->address);
    return str("Device(" + quoted(location) + ")").release();
}

PyGetSetDef device_getset[] = {
    {"name", device_name, nullptr, "What to show a person", nullptr},
    {"location", device_location, nullptr, "Where it is", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot device_slots[] = {
    {Py_tp_doc, const_cast<char*>("A scanner this library found, and can open")},
    {Py_tp_dealloc, reinterpret_cast<void*>(device_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(device_repr)},
    {Py_tp_getset, device_getset},
    {0, nullptr},
};

PyType_Spec device_spec = {
    "kestro.Device",
    sizeof(DeviceObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    device_slots,
};

TypeCell g_device_type(&device_spec);

}  // namespace

PyObject* device_type() { return g_device_type.get(); }

PyObject* new_device(FoundDevice device) {
    PyObject* type = device_type();
    if (type == nullptr) return nullptr;
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;
    reinterpret_cast<DeviceObject*>(self)->device = new FoundDevice(std::move(device));
    return self;
}

const FoundDevice* device_payload(PyObject* o) {
    PyObject* type = device_type();
    if (type == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type)) == 0) return nullptr;
    return reinterpret_cast<DeviceObject*>(o)->device;
}

PyObject* list_devices(PyObject*, PyObject*) {
    // Discovery keeps the interpreter lock: listing is short and opens each
    // unit only to ask who it is.
    std::vector<FoundDevice> found = discover_scanners(module_usb_access().get());
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (FoundDevice& d : found) {
        Ref obj = Ref::steal(new_device(std::move(d)));
        if (!obj || PyList_Append(list.get(), obj.get()) < 0) return nullptr;
    }
    return list.release();
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace kestro::py
