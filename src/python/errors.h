// The module's exception classes and the one place a library error becomes a
// Python exception. Errors stay values (PyError) until they are raised; only
// UnsupportedError is built at once, to carry its `op` and `reason`.
#pragma once

#include <string>

#include "error/error.h"
#include "python/py.h"

namespace kestro::py {

// The type and message of an exception to be made when it is raised.
struct LazyArgs {
    Ref type;
    Ref message;
};
using ArgsBuilder = LazyArgs (*)(const std::string& message);

// A Python error that has not been raised yet. Holding one needs no
// interpreter lock; `restore` (lock held) makes it the current exception.
class PyError {
public:
    static PyError lazy(ArgsBuilder builder, std::string message = {});
    static PyError from_instance(Ref instance);  // lock held
    // Takes the pending Python error (lock held). When none is pending, an
    // internal fault saying so.
    static PyError fetch();
    static PyError internal(std::string message);

    PyError(PyError&& other) noexcept;
    PyError& operator=(PyError&&) = delete;
    PyError(const PyError&) = delete;
    ~PyError();

    // Sets it as the current Python error (lock held).
    void restore() &&;

    const std::string& message() const { return message_; }

private:
    PyError() = default;
    ArgsBuilder builder_ = nullptr;
    std::string message_;
    PyObject* instance_ = nullptr;  // owned; released with the lock taken
};

// A new exception class with a docstring and, when `attributes` (a dict) is
// given, those class attributes; when the interpreter refuses to make it,
// null with the internal fault "Failed to initialize new exception type."
// set (the interpreter's error as its cause).
PyObject* new_exception_type(const char* name, const char* doc, PyObject* base, PyObject* attributes = nullptr);

// The exception classes, made on first use and kept for the process.
// Each answers a borrowed reference, or null with a Python error set.
PyObject* scanner_error_type();
PyObject* transient_error_type();
PyObject* transport_error_type();
PyObject* device_busy_type();
PyObject* device_not_found_type();
PyObject* media_error_type();
PyObject* unsupported_error_type();
PyObject* scan_cancelled_type();
// A BaseException subclass, none of the module's exceptions, for broken
// internal invariants.
PyObject* internal_fault_type();

// Builders of lazy errors.
LazyArgs transport_error_args(const std::string& message);
LazyArgs device_busy_error_args(const std::string& message);
LazyArgs media_error_args(const std::string& message);
LazyArgs device_not_found_error_args(const std::string& message);
LazyArgs device_not_found_static_error_args(const std::string& message);  // "no such scanner"
LazyArgs unsupported_error_args(const std::string& message);
LazyArgs scan_cancelled_error_args(const std::string& message);  // "scan cancelled"
LazyArgs scanner_error_args(const std::string& message);
LazyArgs session_closed_error_args(const std::string& message);  // "session is closed"
LazyArgs value_error_args(const std::string& message);
LazyArgs runtime_error_args(const std::string& message);
LazyArgs internal_fault_args(const std::string& message);

// A library error as the Python error to raise. Callable with or without the
// interpreter lock; takes it only to build an UnsupportedError.
PyError error_into_pyerr(ScannerError error);

}  // namespace kestro::py
