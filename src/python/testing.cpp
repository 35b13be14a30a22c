// kestro._testing: emulated units for tests, and hooks that drive the error
// mapping and the logging subscriber from Python.
#include "python/testing.h"

#include <chrono>
#include <string>

#include "error/error.h"
#include "log/log.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/testing_units.h"

namespace kestro::py {

namespace {

// raise_error(kind, *args): raises the Python form of a library error.
PyObject* raise_error(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // The kind must be a str; anything else raises TypeError.
    std::string kind;
    if (nargs < 1 || !PyUnicode_Check(args[0]) || !text_of(args[0], kind)) {
        PyErr_SetString(PyExc_TypeError, "raise_error(kind, *args)");
        return nullptr;
    }
    // a1 and a2 are filled only from str arguments in positions 1 and 2; otherwise they stay
    // empty.
    std::string a1, a2;
    if (nargs > 1 && PyUnicode_Check(args[1]) && !text_of(args[1], a1)) return nullptr;
    if (nargs > 2 && PyUnicode_Check(args[2]) && !text_of(args[2], a2)) return nullptr;
    auto error = [&]() -> std::optional<ScannerError> {
        if (kind == "timeout") {
            const double seconds = nargs > 1 ? PyFloat_AsDouble(args[1]) : 30.0;
            return ScannerError::transport(
                LinkError::timeout(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds))));
        }
        if (kind == "io") return ScannerError::transport(LinkError::io(IoErrorKind::Other, a1));
        if (kind == "busy") return ScannerError::busy(BusyReason::Busy);
        if (kind == "reserved") return ScannerError::busy(BusyReason::Reserved);
        if (kind == "media") return ScannerError::media(InterventionReason::NoMedium);
        if (kind == "not_found") return ScannerError::not_found();
        if (kind == "unsupported") return ScannerError::unsupported(a1, a2);
        if (kind == "cancelled") return ScannerError::cancelled();
        if (kind == "device") return ScannerError::device(DeviceFault::Reported{SenseKind::Code::Hardware, std::nullopt});
        // Unknown kinds yield nullopt, which is reported as ValueError below.
        return std::nullopt;
    }();
    if (PyErr_Occurred()) return nullptr;
    if (!error) {
        PyErr_SetString(PyExc_ValueError, ("unknown error kind " + kind).c_str());
        return nullptr;
    }
    // ReleaseGil is scoped to the lambda, so the lock is held again before restore() sets the
    // Python error.
    PyError e = [&] {
        // The mapping must work without the interpreter lock held.
        ReleaseGil nogil;
        return error_into_pyerr(std::move(*error));
    }();
    std::move(e).restore();
    // Every successful path ends here with an exception set, so the result is always null.
    return nullptr;
}

// log_event(level, target, message, **fields): emits one event.
PyObject* log_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string level_text, target, message;
    if (nargs != 3 || !text_of(args[0], level_text) || !text_of(args[1], target) || !text_of(args[2], message)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "log_event(level, target, message, **fields)");
        return nullptr;
    }
    // Level text that matches no name leaves the level at Info.
    log::Level level = log::Level::Info;
    for (auto l : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug, log::Level::Trace}) {
        std::string name = log::level_name(l);
        // Each character of the level name is shifted from upper to lower case before the
        // comparison with the caller's text.
        for (char& c : name) c = static_cast<char>(c - 'A' + 'a');
        if (name == level_text) level = l;
    }
    std::vector<std::string> names;
    std::vector<log::Field> fields;
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    // names is sized before the loop so its strings are not moved while fields are built from
    // them.
    names.resize(static_cast<std::size_t>(nkw));
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        std::string value;
        // With METH_FASTCALL | METH_KEYWORDS the keyword values follow the positional ones in
        // args. Each value is passed through str(), so any object is accepted.
        Ref s = Ref::steal(PyObject_Str(args[nargs + k]));
        if (!s || !text_of(PyTuple_GetItem(kwnames, k), names[static_cast<std::size_t>(k)]) ||
            !text_of(s.get(), value))
            return nullptr;
        fields.push_back(log::Field{names[static_cast<std::size_t>(k)], value});
    }
    // Events for levels or targets that are not enabled are dropped without dispatch.
    if (log::enabled(level, target)) log::dispatch(level, target, message, fields);
    Py_RETURN_NONE;
}

// The fastcall functions have other signatures than PyCFunction. They are cast through a plain
// function pointer, and the flags tell Python how to call each one.
PyMethodDef testing_methods[] = {
    {"raise_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raise_error)), METH_FASTCALL,
     "raise_error(kind, *args)\n--\n\nRaises the Python form of a library error"},
    {"log_event", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(log_event)), METH_FASTCALL | METH_KEYWORDS,
     "log_event(level, target, message, **fields)\n--\n\nEmits one structured log event"},
    {"attach", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(testing_attach)), METH_FASTCALL | METH_KEYWORDS,
     "attach(model, link=\"usb\", *, bus=\"1\", ports=(1,), opens=True, answers=True, device_type=6)\n--\n\n"
     "Attaches an emulated unit and answers its location"},
    {"detach_all", testing_detach_all, METH_NOARGS, "detach_all()\n--\n\nDetaches every emulated unit"},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of 0 gives the submodule no per-module state.
PyModuleDef testing_def = {
    PyModuleDef_HEAD_INIT, "kestro._testing", "Emulated units for tests", 0, testing_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

bool add_testing_submodule(PyObject* module) {
    Ref sub = Ref::steal(PyModule_Create(&testing_def));
    if (!sub) return false;
    PyObject* sys_modules = PyImport_GetModuleDict();  // borrowed
    // Entering the submodule in sys.modules is what lets `import kestro._testing` find it. On any
    // failure false is returned, with the error from the failed call.
    if (PyDict_SetItemString(sys_modules, "kestro._testing", sub.get()) < 0) return false;
    return PyObject_SetAttrString(module, "_testing", sub.get()) == 0;
}

}  // namespace kestro::py
