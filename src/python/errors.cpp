/*
 * Builds the module's exception classes on first use and turns library errors into PyError values
 * that are raised later. Each class comes from a create function held in a TypeCell, whose getter
 * answers a borrowed class or null with an error set; a subclass asks its base's getter first, so
 * building it builds its ancestors. The *_args builders pair a class with a message for
 * PyError::lazy, and restore makes the exception only when it is raised. error_into_pyerr maps
 * each ScannerError kind to a builder, building UnsupportedError at once under the lock so it can
 * carry op and reason.
 */
#include "python/errors.h"

#include <fmt/format.h>

#include "python/doc_texts.h"
#include "python/types.h"

namespace kestro::py {

namespace {

// Derives from RuntimeError, so an except RuntimeError also catches every module exception below
// except InternalFault.
PyObject* create_scanner_error_type() {
    return new_exception_type("kestro.ScannerError", docs::kScannerError, PyExc_RuntimeError);
}
// Asks for ScannerError first; a null there meets new_exception_type's null-base check with that
// error still set.
PyObject* create_transient_error_type() {
    return new_exception_type("kestro.TransientError", docs::kTransientError, scanner_error_type());
}
PyObject* create_transport_error_type() {
    return new_exception_type("kestro.TransportError", docs::kTransportError, transient_error_type());
}
PyObject* create_device_busy_type() {
    return new_exception_type("kestro.DeviceBusy", docs::kDeviceBusy, transient_error_type());
}
PyObject* create_device_not_found_type() {
    return new_exception_type("kestro.DeviceNotFound", docs::kDeviceNotFound, scanner_error_type());
}
PyObject* create_media_error_type() {
    return new_exception_type("kestro.MediaError", docs::kMediaError, scanner_error_type());
}
// An instance made by calling the class carries no operation and no reason:
// the class gives both as None, and error_into_pyerr sets its own
// instances' attributes over them.
PyObject* create_unsupported_error_type() {
    PyObject* base = scanner_error_type();
    if (base == nullptr) return nullptr;
    Ref attributes = Ref::steal(PyDict_New());
    if (!attributes || PyDict_SetItemString(attributes.get(), "op", Py_None) < 0 ||
        PyDict_SetItemString(attributes.get(), "reason", Py_None) < 0)
        return nullptr;
    return new_exception_type("kestro.UnsupportedError", docs::kUnsupportedError, base, attributes.get());
}
PyObject* create_scan_cancelled_type() {
    return new_exception_type("kestro.ScanCancelled", docs::kScanCancelled, scanner_error_type());
}
// When even this class cannot be made, the interpreter's own error stays.
PyObject* create_internal_fault_type() {
    // Built directly rather than through new_exception_type, whose failure path raises
    // InternalFault itself and would come back here; deriving from BaseException keeps `except
    // Exception` from catching it.
    return PyErr_NewExceptionWithDoc("kestro.InternalFault", "An internal invariant of the module broke",
                                     PyExc_BaseException, nullptr);
}

// Each cell keeps a create function and, as the header says, makes its class on the first get()
// and keeps it for the process.
TypeCell g_scanner_error(create_scanner_error_type);
TypeCell g_transient_error(create_transient_error_type);
TypeCell g_transport_error(create_transport_error_type);
TypeCell g_device_busy(create_device_busy_type);
TypeCell g_device_not_found(create_device_not_found_type);
TypeCell g_media_error(create_media_error_type);
TypeCell g_unsupported_error(create_unsupported_error_type);
TypeCell g_scan_cancelled(create_scan_cancelled_type);
TypeCell g_internal_fault(create_internal_fault_type);

// The message is made only when the type exists; with a null type both stay empty, and restore
// then sets nothing, leaving the getter's error as the one raised.
LazyArgs args(PyObject* type, std::string_view message) {
    return LazyArgs{Ref::borrow(type), type ? str(message) : Ref()};
}

}  // namespace

PyObject* new_exception_type(const char* name, const char* doc, PyObject* base, PyObject* attributes) {
    // A null base means its getter already failed with an error set, which is left for the caller.
    if (base == nullptr) return nullptr;
    PyObject* t = PyErr_NewExceptionWithDoc(name, doc, base, attributes);
    if (t == nullptr) {
        // The interpreter's reason becomes the cause of the internal fault.
        PyObject* cause = PyErr_GetRaisedException();
        // restore may itself build the InternalFault class; if that fails, its error is the fault
        // taken next.
        PyError::internal("Failed to initialize new exception type.").restore();
        PyObject* fault = PyErr_GetRaisedException();
        // PyException_SetCause steals a reference, hence Py_NewRef; the XDECREF then drops the
        // reference GetRaisedException gave.
        if (fault != nullptr && cause != nullptr) PyException_SetCause(fault, Py_NewRef(cause));
        Py_XDECREF(cause);
        PyErr_SetRaisedException(fault);
    }
    return t;
}

PyObject* scanner_error_type() { return g_scanner_error.get(); }
PyObject* transient_error_type() { return g_transient_error.get(); }
PyObject* transport_error_type() { return g_transport_error.get(); }
PyObject* device_busy_type() { return g_device_busy.get(); }
PyObject* device_not_found_type() { return g_device_not_found.get(); }
PyObject* media_error_type() { return g_media_error.get(); }
PyObject* unsupported_error_type() { return g_unsupported_error.get(); }
PyObject* scan_cancelled_type() { return g_scan_cancelled.get(); }
PyObject* internal_fault_type() { return g_internal_fault.get(); }

LazyArgs transport_error_args(const std::string& m) { return args(transport_error_type(), m); }
LazyArgs device_busy_error_args(const std::string& m) { return args(device_busy_type(), m); }
LazyArgs media_error_args(const std::string& m) { return args(media_error_type(), m); }
LazyArgs device_not_found_error_args(const std::string& m) { return args(device_not_found_type(), m); }
// Ignores its argument, so every error made through it reads "no such scanner".
LazyArgs device_not_found_static_error_args(const std::string&) {
    return args(device_not_found_type(), "no such scanner");
}
LazyArgs unsupported_error_args(const std::string& m) { return args(unsupported_error_type(), m); }
LazyArgs scan_cancelled_error_args(const std::string&) { return args(scan_cancelled_type(), "scan cancelled"); }
LazyArgs scanner_error_args(const std::string& m) { return args(scanner_error_type(), m); }
LazyArgs session_closed_error_args(const std::string&) { return args(scanner_error_type(), "session is closed"); }
LazyArgs value_error_args(const std::string& m) { return args(PyExc_ValueError, m); }
LazyArgs runtime_error_args(const std::string& m) { return args(PyExc_RuntimeError, m); }
LazyArgs internal_fault_args(const std::string& m) { return args(internal_fault_type(), m); }

// Stores only a function pointer and a string, no Python object, so a lazy PyError can be made and
// dropped without the lock.
PyError PyError::lazy(ArgsBuilder builder, std::string message) {
    PyError e;
    e.builder_ = builder;
    e.message_ = std::move(message);
    return e;
}

// Takes over the caller's reference; the destructor or restore gives it up.
PyError PyError::from_instance(Ref instance) {
    PyError e;
    e.instance_ = instance.release();
    return e;
}

// A C API call that fails without setting an error still yields something raisable: the internal
// fault below.
PyError PyError::fetch() {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) return internal("a call failed without setting an error");
    return from_instance(Ref::steal(raised));
}

PyError PyError::internal(std::string message) { return lazy(internal_fault_args, std::move(message)); }

PyError::PyError(PyError&& other) noexcept
    : builder_(other.builder_),
      message_(std::move(other.message_)),
      instance_(std::exchange(other.instance_, nullptr)) {}

PyError::~PyError() {
    // Takes the lock because a PyError may be dropped on a thread that does not hold it; when
    // thread_ending() is true the reference is left unreleased.
    if (instance_ != nullptr && !thread_ending()) {
        AcquireGil gil;
        Py_DECREF(instance_);
    }
}

void PyError::restore() && {
    if (instance_ != nullptr) {
        // Hands the owned reference to the interpreter and nulls it, so the destructor does
        // nothing.
        PyErr_SetRaisedException(std::exchange(instance_, nullptr));
        return;
    }
    // A null builder falls back to the internal fault with the same message.
    LazyArgs a = builder_ ? builder_(message_) : internal_fault_args(message_);
    if (!a.type || !a.message) return;  // making the class failed; that error is set
    PyErr_SetObject(a.type.get(), a.message.get());
}

PyError error_into_pyerr(ScannerError error) {
    switch (error.kind()) {
        case ScannerError::Kind::Transport: return PyError::lazy(transport_error_args, display_string(error));
        case ScannerError::Kind::Busy: return PyError::lazy(device_busy_error_args, display_string(error));
        case ScannerError::Kind::Media: return PyError::lazy(media_error_args, display_string(error));
        // The library error's text is dropped for a fixed message.
        case ScannerError::Kind::NotFound: return PyError::lazy(device_not_found_static_error_args);
        case ScannerError::Kind::Cancelled: return PyError::lazy(scan_cancelled_error_args);
        case ScannerError::Kind::Device: return PyError::lazy(scanner_error_args, display_string(error));
        case ScannerError::Kind::Unsupported: break;
    }
    // Unsupported: the instance is made now so that it can carry op and reason.
    const std::string message = fmt::format("{}: {}", error.op(), error.reason());
    // Only this path takes the lock, since it makes Python objects before the error is raised.
    AcquireGil gil;
    LazyArgs a = unsupported_error_args(message);
    // A failure here returns the interpreter's own error, not an UnsupportedError.
    if (!a.type || !a.message) return PyError::fetch();
    Ref instance = Ref::steal(PyObject_CallFunctionObjArgs(a.type.get(), a.message.get(), nullptr));
    if (!instance) return PyError::fetch();
    for (const auto& [name, value] : {std::pair{"op", &error.op()}, std::pair{"reason", &error.reason()}}) {
        Ref v = str(*value);
        // A failed attribute set is cleared, so the instance keeps the class's None and still
        // raises as UnsupportedError.
        if (!v || PyObject_SetAttrString(instance.get(), name, v.get()) < 0) PyErr_Clear();
    }
    return PyError::from_instance(std::move(instance));
}

}  // namespace kestro::py
