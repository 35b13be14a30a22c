// The Session class: the one way a Python program holds a scanner. Each
// object owns one library Session behind its session lock (SessionSlot).
//
// Every method that reaches the unit follows one pattern: register the call,
// convert the arguments with the interpreter lock held, give the interpreter
// lock up, take the session lock, run the library call, convert a library
// error while still holding the session lock, release it, take the
// interpreter lock back and build the result; on_session does all of it
// between the conversions. No thread waits for a session lock while it holds
// the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/errors.h"
#include "python/progress.h"
#include "python/py.h"
#include "python/session_slot.h"
#include "session/session.h"
#include "util/result.h"

namespace kestro::py {

PyObject* session_type();

// The slot of a Session instance; null for any other object.
SessionSlot* session_slot(PyObject* o);

// A Session argument's slot: for any other object null, with the TypeError
// of an argument of the wrong type set and noted.
SessionSlot* session_argument(PyObject* o, const char* name);

// The Python error of a refused call: ScannerError "session is closed", a
// ScannerError for a thread that holds the session already or whose wait
// for it would deadlock, the internal fault "not poisoned: ..." for a
// poisoned lock, or ScanCancelled for a wait the interrupt check ended
// (which the call's InterruptWatch replaces with the interrupt).
PyError refusal_error(SlotRefusal refusal);

// Whether a call on a session watches for the user's interrupt meanwhile.
enum class Interrupts : uint8_t {
    Watched,  // a Ctrl-C stops the unit and is raised in place of the outcome (InterruptWatch)
    Ignored,  // no watch: the thread's interrupt check stays as it was
};

namespace detail {

// A body's outcome with a library error made the Python error, which is done
// where the body ran: under the session lock, without the interpreter lock.
template <class T>
Result<T, PyError> as_pyresult(Result<T, PyError>&& r) {
    return std::move(r);
}
template <class T>
Result<T, PyError> as_pyresult(Result<T, ScannerError>&& r) {
    if (!r) return err(error_into_pyerr(std::move(r).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

// Gives the interpreter lock up, runs `locked` (which takes the session lock
// and answers Result<Result<T, PyError>, SlotRefusal>, or Result<void,
// SlotRefusal> for closing), takes the interpreter lock back and answers the
// outcome, a refusal as its Python error.
template <class Locked>
auto without_interpreter(Interrupts interrupts, Locked&& locked) {
    using Ran = std::invoke_result_t<Locked&>;
    using Out =
        std::conditional_t<std::is_void_v<typename Ran::value_type>, Result<void, PyError>, typename Ran::value_type>;
    std::optional<InterruptWatch> watch;
    if (interrupts == Interrupts::Watched) watch.emplace();
    Out out = [&]() -> Out {
        ReleaseGil nogil;
        Ran ran = locked();
        if (!ran) return err(refusal_error(ran.error()));
        if constexpr (std::is_void_v<typename Ran::value_type>) {
            return {};
        } else {
            return std::move(ran).value();
        }
    }();
    if (!watch) return out;
    return watch->outcome(std::move(out));
}

}  // namespace detail

// The one way from the interpreter to a session. Gives the interpreter lock
// up, takes the session lock, runs `body` on the open session, gives the
// session lock back and takes the interpreter lock again. `body` takes a
// Session& and answers Result<T, ScannerError>, whose error becomes the
// Python error under the session lock (error_into_pyerr), or Result<T,
// PyError> when it makes its Python errors itself. A refused call (closed,
// poisoned, held by this thread, or a wait that would deadlock) answers its
// Python error (refusal_error). A fault (exception) that escapes `body`
// poisons the session lock and goes on unwinding to the entry's guard.
// Called with the interpreter lock held; `body` runs without it and takes it
// only for a scope of its own (AcquireGil).
template <class Body>
auto on_session(SessionSlot& slot, Body&& body, Interrupts interrupts = Interrupts::Watched) {
    return detail::without_interpreter(interrupts, [&] {
        // A wait for the session lock also ends once the interpreter shuts
        // down (a finalizer calling in at teardown): the holder may be a
        // daemon thread parked for good (see close_on_session).
        return slot.with_session([&](Session& session) { return detail::as_pyresult(body(session)); },
                                 [] { return interrupt_requested() || interpreter_ending(); });
    });
}

// Closes the session the same way: the unit is released under the session
// lock, without the interpreter lock. Closing a closed session does nothing.
// The close hears the user's Ctrl-C like every call: one given while it
// waits for the session lock ends that wait (the session stays open); the
// first one given while the unit is released hurries the release, a second
// gives it up; either way the interrupt is raised once the close has ended.
//
// Once the interpreter has begun to shut down (a finalizer run at teardown
// closes the session), a wait for the session lock ends about 100 ms in: the
// thread that holds it is a daemon thread, which this layer parks for good
// as soon as it would take the interpreter lock (see py.h), so it may never
// give the session lock back. The close then answers as done and leaves the
// session to that thread, which may still be using it; the process ends,
// and the next open of the unit recovers it.
inline Result<void, PyError> close_on_session(SessionSlot& slot) {
    return detail::without_interpreter(Interrupts::Watched, [&]() -> Result<void, SlotRefusal> {
        // Py_IsFinalizing needs no interpreter lock.
        Result<void, SlotRefusal> closed =
            slot.close([]() noexcept { return interpreter_ending() || interrupt_requested(); });
        if (!closed && closed.error() == SlotRefusal::Stopped) return {};
        return closed;
    });
}

// Raises `error` and answers null, for a method to return.
inline PyObject* raised(PyError error) {
    std::move(error).restore();
    return nullptr;
}

}  // namespace kestro::py
