/*
 * Turns the C++ exception currently being handled into a Python error: std::bad_alloc becomes
 * MemoryError, and anything else becomes the internal fault carrying what() or a fixed text.
 */
#include "python/guard.h"

#include <exception>
#include <new>

#include "python/errors.h"

namespace kestro::py {

void raise_escaped_exception() noexcept {
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::exception& e) {
            PyError::internal(e.what()).restore();
        } catch (...) {
            PyError::internal("an unknown C++ exception escaped").restore();
        }
    } catch (...) {
        // Making the fault itself failed: there is no memory for its text.
        PyErr_NoMemory();
    }
}

void report_escaped_exception() noexcept {
    // Saved first because raising overwrites the error indicator and PyErr_WriteUnraisable
    // consumes it; restoring it afterwards leaves the caller's pending error as it was.
    PyObject* pending = PyErr_GetRaisedException();
    raise_escaped_exception();
    PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
}

}  // namespace kestro::py
