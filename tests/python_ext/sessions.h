// kestro._testing's hooks into a Session's lock: calling back into Python
// while the session lock is held (as a progress callable does), and a fault
// that unwinds through the lock; and the count of interrupt checks that took
// the interpreter lock.
#pragma once

#include "python/py.h"

namespace kestro::py {

// hold_session(session, callable): calls callable() with the session lock
// held and answers its result.
PyObject* testing_hold_session(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// break_session(session, message): an internal fault with `message` unwinds
// through the session lock, which is left poisoned.
PyObject* testing_break_session(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// interrupt_checks(): how many interrupt checks have taken the interpreter
// lock in this process so far.
PyObject* testing_interrupt_checks(PyObject* module, PyObject* unused);

}  // namespace kestro::py
