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
#include <type_traits>
#include <utility>

namespace kestro::py {

// ---- threads while the interpreter shuts down ----------------------------
//
// Once the interpreter has begun to shut down, only the thread that shuts it
// down may run Python. Any other thread that takes the interpreter lock
// (back) from then on is ended inside that call, on Linux by a forced unwind
// of its stack, and once the shutdown has finished, taking the lock is not
// even defined any more. A daemon thread inside a Session call at exit meets
// both. So this layer
//
// - keeps such a thread out: about to take the lock for a thread that does
//   not hold it while the interpreter shuts down, ReleaseGil and AcquireGil
//   stop the thread there for good (stay_out), and the process ends around
//   it. The thread that shuts the interpreter down holds the lock, and
//   ReleaseGil does not give it up then.
// - lets the unwind pass where the shutdown begins while a thread is already
//   on its way in: the call that takes the lock, and a call that runs Python
//   code (which hands the lock over now and then and takes it back), go
//   through may_end_thread, which marks the thread until the call comes back.
//   The destructors the unwind runs find the mark (thread_ending) and leave
//   the interpreter alone: the thread holds no lock, and taking it again
//   would end the thread a second time within the first unwind
//   (std::terminate). What the thread held is left as it is. Nothing on the
//   way may be noexcept (ReleaseGil's destructor, the entries' guard, see
//   guard.h) or keep the unwind from going on.

namespace detail {
// The mark of may_end_thread.
inline thread_local bool t_thread_ending = false;
// Whether the thread holds the interpreter lock, as this layer took and gave
// it: set by the entries from the interpreter (guard.h) and AcquireGil,
// cleared by ReleaseGil.
inline thread_local bool t_holds_lock = false;
}  // namespace detail

// Runs `call`, a bare call of the C API that may end the calling thread
// (above), with the thread marked until it comes back. No Ref may be made
// and dropped inside, since a Ref dropped under the mark is kept.
//
//     PyObject* answer = may_end_thread([&] { return PyObject_CallNoArgs(f); });
template <class Call>
auto may_end_thread(Call&& call) -> decltype(call()) {
    const bool outer = std::exchange(detail::t_thread_ending, true);
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        detail::t_thread_ending = outer;
    } else {
        auto answer = call();
        detail::t_thread_ending = outer;
        return answer;
    }
}

// Whether the calling thread is unwinding out of a call that ended it.
inline bool thread_ending() noexcept { return detail::t_thread_ending; }

// Never returns: the calling thread waits, touching nothing, until the
// process ends. For a thread that would take the interpreter lock once the
// interpreter has begun to shut down.
[[noreturn]] void stay_out() noexcept;

// Whether the interpreter has begun to shut down (or has finished).
inline bool interpreter_ending() noexcept { return Py_IsFinalizing() != 0; }

// An owned (strong) reference; released when it goes out of scope. Only
// touched with the interpreter lock held; a reference dropped while the
// thread is being ended (see may_end_thread) is left as it is.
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
    ~Ref() {
        if (!thread_ending()) Py_XDECREF(o_);
    }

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

// Releases the queued references now. Only with the interpreter lock held
// (nothing while the thread is being ended).
void release_pending() noexcept;

// Gives up the interpreter lock for the scope (the calling thread holds it),
// unless the interpreter is shutting down: then the calling thread is the
// one shutting it down, and keeps the lock. Taking it back may end the thread
// (above), so the destructor lets that unwind through.
class ReleaseGil {
public:
    ReleaseGil() : state_(interpreter_ending() ? nullptr : PyEval_SaveThread()) {
        if (state_ != nullptr) detail::t_holds_lock = false;
    }
    ~ReleaseGil() noexcept(false) {
        // Kept, or unwinding out of a call that ended the thread.
        if (state_ == nullptr || thread_ending()) return;
        if (interpreter_ending()) stay_out();
        may_end_thread([&] { PyEval_RestoreThread(state_); });
        detail::t_holds_lock = true;
        release_pending();
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Takes the interpreter lock for the scope, from any thread, whether or not
// it holds the lock already. Taking it may end the thread (above).
class AcquireGil {
public:
    AcquireGil() : held_before_(detail::t_holds_lock) {
        if (!held_before_ && interpreter_ending()) stay_out();
        state_ = may_end_thread(PyGILState_Ensure);
        detail::t_holds_lock = true;
        release_pending();
    }
    ~AcquireGil() {
        // A call made under this lock ended the thread: the lock is not held.
        if (thread_ending()) return;
        detail::t_holds_lock = held_before_;
        PyGILState_Release(state_);
    }
    AcquireGil(const AcquireGil&) = delete;
    AcquireGil& operator=(const AcquireGil&) = delete;

private:
    bool held_before_;
    PyGILState_STATE state_{};
};

inline Ref str(std::string_view s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// The UTF-8 text of a str object; false (with a Python error set) otherwise.
bool text_of(PyObject* o, std::string& out);

// For code that lets a failed look-up or conversion go: discards the pending
// error when it is an ordinary Exception (or none is pending) and answers
// true. An error that is no Exception stays set and the answer is false: a
// KeyboardInterrupt that a signal handler raised while the look-up ran Python
// code, or a SystemExit, which the caller hands on.
bool discard_ordinary_error();

// The name of an object's type, for error messages.
std::string type_name(PyObject* o);

}  // namespace kestro::py
