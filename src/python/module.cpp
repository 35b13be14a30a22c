// The module's entry point and its one execution step, which fills the
// module with its classes, functions and exceptions in their fixed order.
#include <atomic>
#include <cstdint>

#include "python/capabilities.h"
#include "python/device.h"
#include "python/doc_texts.h"
#include "python/errors.h"
#include "python/guard.h"
#include "python/logging.h"
#include "python/progress.h"
#include "python/py.h"
#include "python/results.h"
#include "python/session.h"

namespace kestro::py {

#ifdef KESTRO_TESTING
// Test builds carry the `_testing` submodule, built from tests/python_ext.
bool add_testing_submodule(PyObject* module);
#endif

namespace {

constexpr auto kListDevicesDoc = docs::with_signature("list_devices()\n--\n\n", docs::kListDevices);

PyMethodDef list_devices_def = {"list_devices", method<list_devices>(), METH_NOARGS, kListDevicesDoc.c_str()};

PyMethodDef init_logging_def = {"init_logging", method<init_logging>(), METH_FASTCALL | METH_KEYWORDS, kInitLoggingDoc};

// Appends `name` to the module's __all__ (made on first use) and sets the
// attribute. A failure to append is an internal fault.
bool add_name(PyObject* module, const char* name, PyObject* object) {
    if (object == nullptr) return false;
    PyObject* found = nullptr;
    const int has = PyObject_GetOptionalAttrString(module, "__all__", &found);
    Ref all = Ref::steal(found);
    if (has < 0) return false;
    if (has == 0) {
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
            PyError::internal("could not make __all__").restore();
            return false;
        }
    }
    Ref text = str(name);
    if (!text || !PyList_Check(all.get()) || PyList_Append(all.get(), text.get()) < 0) {
        PyErr_Clear();
        PyError::internal("could not append to __all__").restore();
        return false;
    }
    return PyObject_SetAttrString(module, name, object) == 0;
}

bool add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = str("kestro");
    if (!module_name) return false;
    Ref fn = Ref::steal(PyCFunction_NewEx(def, nullptr, module_name.get()));
    return fn && add_name(module, def->ml_name, fn.get());
}

bool init_module(PyObject* module) {
    if (!add_name(module, "Device", device_type())) return false;
    if (!add_name(module, "Capabilities", capabilities_type())) return false;
    if (!add_name(module, "Session", session_type())) return false;
    if (!add_name(module, "ScanResult", scan_result_type())) return false;
    if (!add_name(module, "Discovery", discovery_type())) return false;
    if (!add_function(module, &list_devices_def)) return false;
    if (!add_function(module, &init_logging_def)) return false;
    const struct {
        const char* name;
        PyObject* (*type)();
    } exceptions[] = {
        // clang-format off
        {"ScannerError", scanner_error_type},     {"TransientError", transient_error_type},
        {"TransportError", transport_error_type}, {"DeviceBusy", device_busy_type},
        {"DeviceNotFound", device_not_found_type}, {"MediaError", media_error_type},
        {"UnsupportedError", unsupported_error_type}, {"ScanCancelled", scan_cancelled_type},
        // clang-format on
    };
    for (const auto& e : exceptions)
        if (!add_name(module, e.name, e.type())) return false;
#ifdef KESTRO_TESTING
    if (!add_testing_submodule(module)) return false;
#endif
    return true;
}

int module_exec(PyObject* module) {
    if (module == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "no module was handed to the execution step");
        return -1;
    }
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError,
                        ("'" + type_name(module) + "' object cannot be converted to 'PyModule'").c_str());
        return -1;
    }
    // The classes and exception types are made once per process, for the
    // interpreter that first imports the module: no other may use them. The
    // slot below makes interpreters that check refuse the import; this
    // refuses it in those that do not (the legacy kind).
    static std::atomic<int64_t> owner{-1};
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return -1;
    int64_t expected = -1;
    if (!owner.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError, "module kestro does not support loading in subinterpreters");
        return -1;
    }
    // Which thread hears signals, noted before any call can need it.
    if (!note_main_thread()) return -1;
    return init_module(module) ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, slot<module_exec>()},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "kestro", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kestro::py

PyMODINIT_FUNC PyInit_kestro(void) { return PyModuleDef_Init(&kestro::py::module_def); }
