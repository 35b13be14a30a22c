// kestro._testing's hooks into a Session's lock: calling back into Python
// while the session lock is held (as a progress callable does), and a fault
// that unwinds through the lock; the count of interrupt checks that took
// the interpreter lock; and a collection while the interpreter's queue of
// pending calls is full.
#pragma once

#include "python/py.h"

namespace kestro::py {

// hold_session(session, callable): calls callable() with the session lock
// held and answers its result.
PyObject* testing_hold_session(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// break_session(session, message): an internal fault with `message` unwinds
// through the session lock, which is left poisoned.
PyObject* testing_break_session(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// clear_with_pending_calls_full(objects): empties the list `objects` with
// the interpreter's queue of pending calls of the main thread kept full, so
// that whatever the list alone held (a session) is collected while nothing
// more can be queued.
PyObject* testing_clear_with_pending_calls_full(PyObject* module, PyObject* list);
// interrupt_checks(): how many interrupt checks have taken the interpreter
// lock in this process so far.
PyObject* testing_interrupt_checks(PyObject* module, PyObject* unused);

}  // namespace kestro::py
