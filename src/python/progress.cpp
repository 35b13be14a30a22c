#include "python/progress.h"

#include <atomic>
#include <csignal>
#include <memory>

#include "python/args.h"

namespace kestro::py {

namespace {

// The strong reference every copy of one callback shares. It may go last on
// a thread without the interpreter lock, so its release is queued.
struct HeldObject {
    PyObject* object = nullptr;

    HeldObject() = default;
    HeldObject(const HeldObject&) = delete;
    HeldObject& operator=(const HeldObject&) = delete;
    ~HeldObject() { release_later(object); }
};

}  // namespace

bool report_progress(PyObject* object, std::string_view stage, uint64_t pass, uint64_t received, uint64_t total) {
    if (object == nullptr) return false;
    AcquireGil gil;
    // A thread that already held the lock may have an error pending: it is
    // set aside for the call and put back afterwards.
    PyObject* pending = PyErr_GetRaisedException();
    bool stop = false;
    {
        Ref args[] = {str(stage), Ref::steal(PyLong_FromUnsignedLongLong(pass)),
                      Ref::steal(PyLong_FromUnsignedLongLong(received)),
                      Ref::steal(PyLong_FromUnsignedLongLong(total))};
        if (args[0] && args[1] && args[2] && args[3]) {
            PyObject* const argv[] = {args[0].get(), args[1].get(), args[2].get(), args[3].get()};
            // The object's code may run long enough to be ended there at exit.
            Ref answer = Ref::steal(may_end_thread([&] { return PyObject_Vectorcall(object, argv, 4, nullptr); }));
            if (!answer) {
                PyObject* raised = PyErr_GetRaisedException();
                InterruptWatch* watch = InterruptWatch::current();
                if (raised != nullptr && watch != nullptr && !PyErr_GivenExceptionMatches(raised, PyExc_Exception)) {
                    watch->keep(raised);
                    stop = true;
                } else {
                    Py_XDECREF(raised);
                }
            }
            bool go_on = true;
            // Only an answer that converts to False stops; whatever does not
            // convert lets the pass go on.
            if (answer && bool_argument(answer.get(), "progress", go_on)) stop = !go_on;
        }
        // The call's exception, or the conversion's, is neither shown nor kept.
        PyErr_Clear();
        // The answer and the arguments go here, before the lock is given back.
    }
    PyErr_SetRaisedException(pending);
    return stop;
}

namespace {

thread_local InterruptWatch* t_watch = nullptr;

#ifdef KESTRO_TESTING
std::atomic<uint64_t> g_checks_taken{0};
#endif

// Whether the calling thread is the interpreter's main thread, the one that
// runs signal handlers. With the interpreter lock held.
bool on_main_thread() {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref main =
        threading
            ? Ref::steal(may_end_thread([&] { return PyObject_CallMethod(threading.get(), "main_thread", nullptr); }))
            : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (!ident || (id == static_cast<unsigned long>(-1) && PyErr_Occurred())) {
        // No way to tell: the checks then take no lock and see no signal.
        PyErr_Clear();
        return false;
    }
    return id == PyThread_get_thread_ident();
}

}  // namespace

InterruptWatch::InterruptWatch() : scope_(this), outer_(std::exchange(t_watch, this)), main_thread_(on_main_thread()) {}

InterruptWatch::~InterruptWatch() {
    t_watch = outer_;
    if (!thread_ending()) Py_XDECREF(raised_);
}

InterruptWatch* InterruptWatch::current() noexcept { return t_watch; }

#ifdef KESTRO_TESTING
uint64_t interrupt_checks_taken() noexcept { return g_checks_taken.load(std::memory_order_relaxed); }
#endif

unsigned InterruptWatch::interrupts() {
    if (!main_thread_) return interrupts_;
    const auto now = std::chrono::steady_clock::now();
    if (now < ask_at_) return interrupts_;
    ask_at_ = now + kInterruptPoll;
#ifdef KESTRO_TESTING
    g_checks_taken.fetch_add(1, std::memory_order_relaxed);
#endif
    AcquireGil gil;
    PyObject* pending = PyErr_GetRaisedException();
    if (PyErr_CheckSignals() < 0) keep(PyErr_GetRaisedException());
    PyErr_SetRaisedException(pending);
    return interrupts_;
}

void InterruptWatch::hand_back() noexcept {
    if (raised_ == nullptr) return;
    Py_CLEAR(raised_);
    PyErr_SetInterruptEx(SIGINT);
}

void InterruptWatch::keep(PyObject* exception) noexcept {
    ++interrupts_;
    if (raised_ == nullptr) {
        raised_ = exception;
    } else {
        Py_XDECREF(exception);
    }
}

Progress::Progress(PyObject* object) {
    if (object == nullptr || object == Py_None) return;
    auto held = std::make_shared<HeldObject>();
    callback_ = [held](std::string_view stage, uint64_t pass, uint64_t received, uint64_t total) {
        return report_progress(held->object, stage, pass, received, total);
    };
    // Taken last, once nothing above can fail.
    held->object = Py_NewRef(object);
}

Progress::~Progress() {
    callback_ = nullptr;
    release_pending();
}

}  // namespace kestro::py
