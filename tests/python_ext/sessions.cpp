#include "python_ext/sessions.h"

#include <stdexcept>
#include <string>

#include "python/args.h"
#include "python/errors.h"
#include "python/session.h"

namespace kestro::py {

namespace {

SessionSlot* slot_arg(PyObject* o) {
    SessionSlot* slot = session_slot(o);
    if (slot == nullptr) argument_type_error("session", "Session", o);
    return slot;
}

}  // namespace

PyObject* testing_hold_session(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "hold_session(session, callable)");
        return nullptr;
    }
    SessionSlot* slot = slot_arg(args[0]);
    if (slot == nullptr) return nullptr;
    PyObject* callable = args[1];
    SessionSlot::Borrow borrow(*slot);
    // The same order as every method: the interpreter lock is given up before
    // the session lock is taken, and taken again only for the call.
    auto held = [&] {
        ReleaseGil nogil;
        return slot->with_session([&](Session&) -> Result<PyObject*, PyError> {
            AcquireGil gil;
            PyObject* result = PyObject_CallNoArgs(callable);
            if (result == nullptr) return err(PyError::fetch());
            return result;
        });
    }();
    if (!held) {
        refusal_error(held.error()).restore();
        return nullptr;
    }
    if (!held.value()) {
        std::move(held.value().error()).restore();
        return nullptr;
    }
    return held.value().value();
}

PyObject* testing_break_session(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    std::string message;
    if (nargs != 2 || !PyUnicode_Check(args[1]) || !text_of(args[1], message)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "break_session(session, message)");
        return nullptr;
    }
    SessionSlot* slot = slot_arg(args[0]);
    if (slot == nullptr) return nullptr;
    SessionSlot::Borrow borrow(*slot);
    Result<void, SlotRefusal> ran = [&] {
        ReleaseGil nogil;
        return slot->with_session([&](Session&) { throw std::runtime_error(message); });
    }();
    if (ran) Py_RETURN_NONE;  // not reached: the body always throws
    refusal_error(ran.error()).restore();
    return nullptr;
}

}  // namespace kestro::py
