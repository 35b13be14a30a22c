// kestro._testing's emulated units: attached on the emulated USB bus and on
// emulated pass-through ports, found again by their location to script faults,
// slow them down, set their lens and read back what they received.
//
// Attached units run on the steady clock, so that their mechanical work takes
// real time while a Session waits for it; a pass-through unit may instead run
// on a virtual clock of its own (clock="virtual"), on which a unit that stops
// answering costs no real time.
#pragma once

#include "python/py.h"

namespace kestro::py {

PyObject* testing_attach(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* testing_detach_all(PyObject* module, PyObject* unused);
PyObject* testing_received(PyObject* module, PyObject* location);
PyObject* testing_clear_received(PyObject* module, PyObject* location);
PyObject* testing_write_received_at_exit(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* testing_add_fault(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* testing_set_timing(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* testing_set_focus_peak(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* testing_set_largest_transfer(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* testing_lens(PyObject* module, PyObject* location);
PyObject* testing_reserve(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* testing_reserved(PyObject* module, PyObject* location);
PyObject* testing_clear_faults(PyObject* module, PyObject* location);
PyObject* testing_scanning(PyObject* module, PyObject* location);
PyObject* testing_set_link_rate(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* testing_set_scan_faults(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* testing_keep_passes(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* testing_unit_pass(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* testing_windows(PyObject* module, PyObject* location);
PyObject* testing_ground_truth(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kestro::py
