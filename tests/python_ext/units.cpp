#include "python_ext/units.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emulator/still_image/ports.h"
#include "emulator/unit.h"
#include "emulator/usb/usb_access.h"
#include "python/args.h"
#include "python/platform.h"

namespace kestro::py {

namespace {

// The emulated units this process attached: one USB bus (which discovery
// uses from the first attach on) and the pass-through port numbers taken.
struct Attached {
    std::mutex mutex;
    std::shared_ptr<emulator::EmulatedUsbBus> bus;
    std::vector<unsigned> ports;
};

Attached& attached() {
    static Attached a;
    return a;
}

bool bool_arg(PyObject* o, const char* name, bool fallback, bool& out) {
    if (o == nullptr) {
        out = fallback;
        return true;
    }
    if (!PyBool_Check(o)) {
        argument_type_error(name, "bool", o);
        return false;
    }
    out = o == Py_True;
    return true;
}

bool text_arg(PyObject* o, const char* name, const char* fallback, std::string& out) {
    if (o == nullptr) {
        out = fallback;
        return true;
    }
    if (!PyUnicode_Check(o)) {
        argument_type_error(name, "str", o);
        return false;
    }
    return text_of(o, out);
}

bool int_arg(PyObject* o, const char* name, long fallback, long lo, long hi, long& out) {
    if (o == nullptr) {
        out = fallback;
        return true;
    }
    if (!PyLong_Check(o)) {
        argument_type_error(name, "int", o);
        return false;
    }
    out = PyLong_AsLong(o);
    if (out == -1 && PyErr_Occurred()) return false;
    if (out < lo || out > hi) {
        PyErr_SetString(PyExc_ValueError, fmt::format("{} must be in {}..{}", name, lo, hi).c_str());
        return false;
    }
    return true;
}

bool ports_arg(PyObject* o, std::vector<uint8_t>& out) {
    out = {1};
    if (o == nullptr) return true;
    if (PyUnicode_Check(o) || PySequence_Check(o) == 0) {
        argument_type_error("ports", "a sequence of int", o);
        return false;
    }
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    out.clear();
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        long v = 0;
        if (!item || !int_arg(item.get(), "ports", 0, 0, 255, v)) return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

}  // namespace

PyObject* testing_attach(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[8];
    if (!parse_args("attach", {"model", "link", "bus", "ports", "opens", "answers", "device_type"}, 1, args, nargs,
                    kwnames, a))
        return nullptr;
    if (nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "attach() takes 2 positional arguments but more were given");
        return nullptr;
    }
    std::string model_name, link, bus;
    std::vector<uint8_t> ports;
    bool opens = true, answers = true;
    long device_type = 6;
    if (!text_arg(a[0], "model", "", model_name) || !text_arg(a[1], "link", "usb", link) ||
        !text_arg(a[2], "bus", "1", bus) || !ports_arg(a[3], ports) || !bool_arg(a[4], "opens", true, opens) ||
        !bool_arg(a[5], "answers", true, answers) || !int_arg(a[6], "device_type", 6, 0, 31, device_type))
        return nullptr;
    const auto model = emulator::model_from_name(model_name);
    if (!model) {
        PyErr_SetString(PyExc_ValueError, fmt::format("no such model: {}", model_name).c_str());
        return nullptr;
    }
    auto unit = std::make_shared<emulator::Unit>(*model);
    unit->set_answers(answers);
    unit->set_device_type(static_cast<uint8_t>(device_type));

    Attached& at = attached();
    if (link == "usb") {
        const uint16_t product = emulator::usb_product_id(*model);
        if (product == 0) {
            PyErr_SetString(PyExc_ValueError, fmt::format("the {} has no USB link", model_name).c_str());
            return nullptr;
        }
        std::lock_guard lock(at.mutex);
        if (!at.bus) {
            at.bus = std::make_shared<emulator::EmulatedUsbBus>();
            set_usb_access_override(at.bus);
        }
        at.bus->attach(unit, bus, ports, product, opens);
        std::string location = "usb:" + bus + "-";
        for (std::size_t i = 0; i < ports.size(); ++i) location += fmt::format("{}{}", i ? "." : "", ports[i]);
        return str(location).release();
    }
    if (link == "scsi") {
        std::lock_guard lock(at.mutex);
        const auto port = emulator::still_image::attach(unit);
        // Another program holding the port: opening it fails.
        if (!opens) port.port->set_open_error(emulator::still_image::kSystemErrorSharingViolation);
        at.ports.push_back(port.number);
        return str(port.path).release();
    }
    PyErr_SetString(PyExc_ValueError, fmt::format("link must be \"usb\" or \"scsi\", not \"{}\"", link).c_str());
    return nullptr;
}

PyObject* testing_detach_all(PyObject*, PyObject*) {
    Attached& at = attached();
    std::lock_guard lock(at.mutex);
    if (at.bus) at.bus->detach_all();
    for (unsigned n : at.ports) emulator::still_image::detach(n);
    at.ports.clear();
    Py_RETURN_NONE;
}

}  // namespace kestro::py
