// The Session class: the one way a Python program holds a scanner. Each
// object owns one library Session behind its session lock (SessionSlot).
//
// Every method that reaches the unit follows one pattern: register the call,
// convert the arguments with the interpreter lock held, give the interpreter
// lock up, take the session lock (with_session), run the library call, convert
// a library error while still holding the session lock, release it, take the
// interpreter lock back and build the result. No thread waits for a session
// lock while it holds the interpreter lock.
#pragma once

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

// The Python error of a refused call: ScannerError "session is closed", a
// ScannerError for a thread that holds the session already or whose wait
// for it would deadlock, or the internal fault "not poisoned: ..." for a
// poisoned lock.
PyError refusal_error(SlotRefusal refusal);

// Runs `body` (Session& -> Result<T, ScannerError>) on the open session
// under its session lock; a library error becomes the Python error there,
// through error_into_pyerr. Called only without the interpreter lock.
template <class Body>
auto with_session(SessionSlot& slot, Body&& body)
    -> Result<typename std::invoke_result_t<Body&, Session&>::value_type, PyError> {
    using T = typename std::invoke_result_t<Body&, Session&>::value_type;
    auto ran = slot.with_session([&](Session& session) -> Result<T, PyError> {
        auto r = body(session);
        if (!r) return err(error_into_pyerr(std::move(r).error()));
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(r).value();
        }
    });
    if (!ran) return err(refusal_error(ran.error()));
    return std::move(ran).value();
}

// Gives the interpreter lock up, runs `body` through with_session, and takes
// the interpreter lock back. A Ctrl-C meanwhile stops the unit and is raised
// in place of the outcome (InterruptWatch).
template <class Body>
auto unit_call(SessionSlot& slot, Body&& body) {
    InterruptWatch watch;
    auto ran = [&] {
        ReleaseGil nogil;
        return with_session(slot, body);
    }();
    return watch.outcome(std::move(ran));
}

// Raises `error` and answers null, for a method to return.
inline PyObject* raised(PyError error) {
    std::move(error).restore();
    return nullptr;
}

}  // namespace kestro::py
