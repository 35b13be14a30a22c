#include "python/device.h"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python/doc_texts.h"
#include "python/guard.h"
#include "python/platform.h"
#include "python/progress.h"
#include "python/types.h"

namespace kestro::py {

namespace {

struct DeviceObject {
    PyObject_HEAD FoundDevice* device;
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
    {"name", guarded<device_name>, nullptr, docs::kDeviceName, nullptr},
    {"location", guarded<device_location>, nullptr, docs::kDeviceLocation, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot device_slots[] = {
    {Py_tp_doc, const_cast<char*>(docs::kDevice)},
    {Py_tp_dealloc, slot<device_dealloc>()},
    {Py_tp_repr, slot<device_repr>()},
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
    auto payload = std::make_unique<FoundDevice>(std::move(device));
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;
    reinterpret_cast<DeviceObject*>(self)->device = payload.release();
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

namespace {

// Every unit there is, each asked who it is. Runs without the interpreter
// lock: a unit that does not answer holds its INQUIRY up for the command's
// whole time-out, and other threads run meanwhile.
std::vector<FoundDevice> discover_without_interpreter() {
    ReleaseGil nogil;
    const std::shared_ptr<usb::UsbAccess> usb = module_usb_access();
    return discover_scanners(usb.get());
}

}  // namespace

PyObject* list_devices(PyObject*, PyObject*) {
    // The listing hears Ctrl-C: a unit that does not answer holds it up no
    // longer than a poll (over USB; through the pass-through, until the
    // driver gives up on the command in flight).
    InterruptWatch watch;
    std::vector<FoundDevice> found = discover_without_interpreter();
    if (Result<void, PyError> heard = watch.outcome(Result<void, PyError>{}); !heard) {
        std::move(heard).error().restore();
        return nullptr;
    }
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (FoundDevice& d : found) {
        Ref obj = Ref::steal(new_device(std::move(d)));
        if (!obj || PyList_Append(list.get(), obj.get()) < 0) return nullptr;
    }
    return list.release();
}

namespace {

// The next character of UTF-8 text and its length in bytes. A byte that
// starts no well-formed sequence (a stray continuation, an overlong form, a
// surrogate half, a value past U+10FFFF, a cut-short sequence) is one
// U+FFFD, as the text's str form shows it.
std::pair<char32_t, std::size_t> next_char(std::string_view text, std::size_t at) {
    constexpr std::pair<char32_t, std::size_t> kInvalid{0xFFFD, 1};
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t lowest = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
        lowest = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        lowest = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        lowest = 0x10000;
    } else {
        return kInvalid;
    }
    if (text.size() - at < length) return kInvalid;
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[at + k]);
        if ((b & 0xC0) != 0x80) return kInvalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < lowest || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return kInvalid;
    return {cp, length};
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const auto [cp, length] = next_char(text, at);
        const std::string_view bytes = text.substr(at, length);
        at += length;
        switch (cp) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                // The control characters: C0, DEL and C1.
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
                } else if (cp == 0xFFFD && length == 1) {
                    out += "\xEF\xBF\xBD";  // U+FFFD for a malformed byte
                } else {
                    out += bytes;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace kestro::py
