#include "python/py.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kestro::py {

namespace {

// References dropped without the interpreter lock, waiting for it.
struct ReleaseQueue {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    std::atomic<bool> pending{false};
};

// Never destroyed: a thread may still drop a reference while the process ends.
ReleaseQueue& release_queue() {
    static ReleaseQueue* const queue = new ReleaseQueue;
    return *queue;
}

}  // namespace

void release_later(PyObject* o) noexcept {
    if (o == nullptr) return;
    ReleaseQueue& q = release_queue();
    std::lock_guard lock(q.mutex);
    try {
        q.objects.push_back(o);
    } catch (...) {
        // Out of memory: the object is kept alive for good rather than
        // released without the interpreter lock.
        return;
    }
    q.pending.store(true, std::memory_order_release);
}

void release_pending() noexcept {
    if (thread_ending()) return;
    ReleaseQueue& q = release_queue();
    if (!q.pending.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> taken;
    {
        std::lock_guard lock(q.mutex);
        taken.swap(q.objects);
        q.pending.store(false, std::memory_order_relaxed);
    }
    // Outside the queue's lock: a finalizer run here may queue more.
    for (PyObject* o : taken) Py_DECREF(o);
}

void stay_out() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool text_of(PyObject* o, std::string& out) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) return false;
    out.assign(s, static_cast<std::size_t>(n));
    return true;
}

bool discard_ordinary_error() {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr || PyErr_GivenExceptionMatches(raised, PyExc_Exception)) {
        Py_XDECREF(raised);
        return true;
    }
    PyErr_SetRaisedException(raised);
    return false;
}

std::string type_name(PyObject* o) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
    std::string out;
    if (!name || !text_of(name.get(), out)) {
        PyErr_Clear();
        return "object";
    }
    return out;
}

}  // namespace kestro::py
