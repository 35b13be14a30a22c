#include "python_ext/sessions.h"

#include <atomic>
#include <stdexcept>
#include <string>

#include "python/args.h"
#include "python/errors.h"
#include "python/guard.h"
#include "python/progress.h"
#include "python/session.h"

namespace kestro::py {

PyObject* testing_hold_session(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "hold_session(session, callable)");
        return nullptr;
    }
    SessionSlot* slot = session_argument(args[0], "session");
    if (slot == nullptr) return nullptr;
    PyObject* callable = args[1];
    SessionSlot::Borrow borrow(*slot);
    // The same order as every method: the interpreter lock is given up before
    // the session lock is taken, and taken again only for the call.
    Result<PyObject*, PyError> held = on_session(
        *slot,
        [&](Session&) -> Result<PyObject*, PyError> {
            AcquireGil gil;
            PyObject* result = PyObject_CallNoArgs(callable);
            if (result == nullptr) return err(PyError::fetch());
            return result;
        },
        Interrupts::Ignored);
    if (!held) {
        std::move(held).error().restore();
        return nullptr;
    }
    return held.value();
}

PyObject* testing_break_session(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    std::string message;
    if (nargs != 2 || !PyUnicode_Check(args[1]) || !text_of(args[1], message)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "break_session(session, message)");
        return nullptr;
    }
    SessionSlot* slot = session_argument(args[0], "session");
    if (slot == nullptr) return nullptr;
    SessionSlot::Borrow borrow(*slot);
    Result<void, PyError> ran = on_session(
        *slot, [&](Session&) -> Result<void, PyError> { throw std::runtime_error(message); }, Interrupts::Ignored);
    if (ran) Py_RETURN_NONE;  // not reached: the body always throws
    std::move(ran).error().restore();
    return nullptr;
}

namespace {

// While set, every filler call that runs queues itself again.
std::atomic<bool> g_keep_queue_full{false};

int filler(void*) {
    if (g_keep_queue_full.load()) (void)Py_AddPendingCall(guarded<filler>, nullptr);
    return 0;
}

}  // namespace

PyObject* testing_clear_with_pending_calls_full(PyObject*, PyObject* list) {
    if (!PyList_Check(list)) {
        argument_type_error("objects", "list", list);
        return nullptr;
    }
    // Python code that runs meanwhile (a signal handler) runs the queued
    // calls at its checks, and each one queues itself again: the queue stays
    // full until the list is cleared, and empties at the checks after that.
    g_keep_queue_full.store(true);
    while (Py_AddPendingCall(guarded<filler>, nullptr) == 0) {
    }
    const int cleared = PyList_SetSlice(list, 0, PyList_Size(list), nullptr);
    g_keep_queue_full.store(false);
    if (cleared < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* testing_interrupt_checks(PyObject*, PyObject*) {
    return PyLong_FromUnsignedLongLong(interrupt_checks_taken());
}

}  // namespace kestro::py
