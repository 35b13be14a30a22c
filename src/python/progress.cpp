#include "python/progress.h"

#include <atomic>
#include <csignal>
#include <memory>

#include "python/args.h"
#include "python/guard.h"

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
            bool go_on = true;
            // Only an answer that converts to False stops; whatever does not
            // convert lets the pass go on.
            if (answer && bool_argument(answer.get(), "progress", go_on)) stop = !go_on;
        }
        // The call's exception, or the conversion's, is neither shown nor
        // kept, unless it is the user's interrupt: that goes to the watch.
        if (!discard_ordinary_error()) {
            PyObject* interrupt = PyErr_GetRaisedException();
            if (InterruptWatch* watch = InterruptWatch::current()) {
                watch->keep(interrupt);
                stop = true;
            } else {
                Py_DECREF(interrupt);
            }
        }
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

// The interpreter's main thread (note_main_thread); 0, which no thread is,
// until the module is imported.
std::atomic<unsigned long> g_main_thread{0};

// os.fork's hook in the child, where the forking thread is the main thread.
PyObject* note_forking_thread(PyObject*, PyObject*) {
    g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef note_forking_thread_def = {"note_forking_thread", method<note_forking_thread>(), METH_NOARGS, nullptr};

// Has os.fork call note_forking_thread in every child, once for the
// process. Without os.register_at_fork (Windows) there is no fork to follow.
bool follow_forks() {
    static std::atomic<bool> registered{false};
    if (registered.load(std::memory_order_acquire)) return true;
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return false;
    PyObject* found = nullptr;
    const int has = PyObject_GetOptionalAttrString(os.get(), "register_at_fork", &found);
    Ref register_at_fork = Ref::steal(found);
    if (has <= 0) return has == 0;
    Ref hook = Ref::steal(PyCFunction_NewEx(&note_forking_thread_def, nullptr, nullptr));
    Ref kwnames = hook ? Ref::steal(Py_BuildValue("(s)", "after_in_child")) : Ref();
    if (!kwnames) return false;
    PyObject* const argv[] = {hook.get()};
    Ref done =
        Ref::steal(may_end_thread([&] { return PyObject_Vectorcall(register_at_fork.get(), argv, 0, kwnames.get()); }));
    if (!done) return false;
    registered.store(true, std::memory_order_release);
    return true;
}

}  // namespace

bool note_main_thread() {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref main =
        threading
            ? Ref::steal(may_end_thread([&] { return PyObject_CallMethod(threading.get(), "main_thread", nullptr); }))
            : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    if (!ident) return false;
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    g_main_thread.store(id, std::memory_order_relaxed);
    return follow_forks();
}

InterruptWatch::InterruptWatch(Kind kind)
    : scope_(this),
      outer_(std::exchange(t_watch, this)),
      kind_(kind),
      main_thread_(PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed)) {
    // A signal that came before the call began is the call's: its handler
    // runs now, and what it raises is kept, before anything reaches a unit.
    if (main_thread_) check_signals();
}

InterruptWatch::~InterruptWatch() {
    t_watch = outer_;
    if (thread_ending()) return;
    if (kind_ == Kind::Collection) hand_back();
    Py_XDECREF(raised_);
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
    check_signals();
    return interrupts_;
}

namespace {

// Whether SIGINT's handler is the interpreter's own, the one that raises
// KeyboardInterrupt. Asked of _signal, whose functions are C: no Python code
// runs, and so no pending signal's handler either. An error pending before
// is kept; when the handler cannot be told, it is not the interpreter's.
bool sigint_handler_is_the_interpreters() {
    PyObject* pending = PyErr_GetRaisedException();
    Ref name = Ref::steal(PyUnicode_FromString("_signal"));
    Ref module = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
    Ref getsignal = module ? Ref::steal(PyObject_GetAttrString(module.get(), "getsignal")) : Ref();
    Ref own = getsignal ? Ref::steal(PyObject_GetAttrString(module.get(), "default_int_handler")) : Ref();
    Ref signum = own ? Ref::steal(PyLong_FromLong(SIGINT)) : Ref();
    PyObject* const argv[] = {signum.get()};
    Ref handler = signum ? Ref::steal(PyObject_Vectorcall(getsignal.get(), argv, 1, nullptr)) : Ref();
    const bool is_own = handler && handler.get() == own.get();
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return is_own;
}

}  // namespace

void InterruptWatch::check_signals() {
    // A collection's release takes a Ctrl-C without running its handler,
    // which the interpreter runs once the signal is tripped again. Only the
    // interpreter's own handler is left so: a program's own (one that notes
    // the Ctrl-C and goes on, asyncio's) runs here as any other signal's, and
    // only what it raises counts as an interrupt; nor is its signal tripped,
    // and so its wakeup fd written, a second time.
    if (kind_ == Kind::Collection && sigint_handler_is_the_interpreters() && PyOS_InterruptOccurred() != 0) {
        ++interrupts_;
        took_sigint_ = true;
        return;
    }
    // A SIGINT that lands between the two has its handler run here, as any
    // other signal's, and what it raised is handed on as the watch goes.
    run_signal_handlers();
}

void InterruptWatch::run_signal_handlers() {
    PyObject* pending = PyErr_GetRaisedException();
    running_handlers_ = true;
    const int ran = PyErr_CheckSignals();
    running_handlers_ = false;
    if (ran < 0) keep(PyErr_GetRaisedException());
    PyErr_SetRaisedException(pending);
}

namespace {

// A pending call of the main thread: raises `exception` (owned, taken
// over), which the interpreter then raises at the check that ran the call.
int raise_handed_back(void* exception) {
    PyErr_SetRaisedException(static_cast<PyObject*>(exception));
    return -1;
}

}  // namespace

void InterruptWatch::hand_back() noexcept {
    // Tripped again, not raised: the interpreter runs the handler at the
    // check that ran the collection, once its collection step is over, or
    // at its next one. Nothing is tripped when SIGINT is ignored meanwhile.
    if (std::exchange(took_sigint_, false)) (void)PyErr_SetInterruptEx(SIGINT);
    PyObject* exception = std::exchange(raised_, nullptr);
    if (exception == nullptr) return;
    // The handlers ran here already: the exception goes on as it is, not
    // as a signal that would run them once more (and whose handler may
    // raise something else, or be set to ignore it).
    if (outer_ != nullptr && outer_->running_handlers_) {
        outer_->keep(exception);
        return;
    }
    if (Py_AddPendingCall(guarded<raise_handed_back>, exception) == 0) return;
    // The interpreter's queue of pending calls is full: the exception is
    // reported as unraisable rather than lost, and the error pending before
    // is kept.
    PyObject* pending = PyErr_GetRaisedException();
    Ref where = Ref::steal(PyUnicode_FromString("the release of a collected kestro.Session"));
    if (!where) PyErr_Clear();
    PyErr_SetRaisedException(exception);
    PyErr_WriteUnraisable(where.get());
    PyErr_SetRaisedException(pending);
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
