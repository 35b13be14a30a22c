// A thin RAII layer over the CPython limited API: owned references, the
// interpreter lock given up or taken for a scope, and small conversions.
#pragma once

#define PY_SSIZE_T_CLEAN
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030D0000
#endif
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace kestro::py {

// An owned (strong) reference; released when it goes out of scope. Only
// touched with the interpreter lock held.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference (may be null).
    static Ref steal(PyObject* o) { return Ref(o); }
    // Adds a reference to a borrowed one.
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(o_);
            o_ = std::exchange(other.o_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(o_); }

    PyObject* get() const noexcept { return o_; }
    PyObject* release() noexcept { return std::exchange(o_, nullptr); }
    explicit operator bool() const noexcept { return o_ != nullptr; }

private:
    explicit Ref(PyObject* o) : o_(o) {}
    PyObject* o_ = nullptr;
};

// Drops a reference on a thread that may not hold the interpreter lock: it is
// queued, and released the next time this layer takes the lock (ReleaseGil
// ending, AcquireGil starting, or release_pending).
void release_later(PyObject* o) noexcept;

// Releases the queued references now. Only with the interpreter lock held.
void release_pending() noexcept;

// Gives up the interpreter lock for the scope (the calling thread holds it).
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() {
        PyEval_RestoreThread(state_);
        release_pending();
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Takes the interpreter lock for the scope, from any thread.
class AcquireGil {
public:
    AcquireGil() : state_(PyGILState_Ensure()) { release_pending(); }
    ~AcquireGil() { PyGILState_Release(state_); }
    AcquireGil(const AcquireGil&) = delete;
    AcquireGil& operator=(const AcquireGil&) = delete;

private:
    PyGILState_STATE state_;
};

inline Ref str(std::string_view s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// The UTF-8 text of a str object; false (with a Python error set) otherwise.
bool text_of(PyObject* o, std::string& out);

// The name of an object's type, for error messages.
std::string type_name(PyObject* o);

}  // namespace kestro::py
