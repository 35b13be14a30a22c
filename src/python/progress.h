// Progress reports: the Python object a caller hands a scan as its
// `progress`, turned into the driver-side ProgressCallback that the pass
// pipeline calls after every block. This is the one place where code below
// the Python interface calls back up into Python; it does so on the thread
// that runs the method, which holds the session lock and not the interpreter
// lock.
//
//     Progress progress(progress_arg);      // interpreter lock held
//     on_session(slot, [&](Session& s) { return scan_pass(..., progress.callback()); });
//     // `progress` goes with the interpreter lock held again
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "python/errors.h"
#include "python/py.h"
#include "session/executor.h"
#include "session/pipeline.h"
#include "util/interrupt.h"
#include "util/result.h"

namespace kestro::py {

// The user's interrupt (Ctrl-C) during one method call that runs without the
// interpreter lock. While the watch lives it is the calling thread's
// interrupt check, which the executor asks at each not-ready poll, the pass
// pipeline after each block and the session lock while the call waits for
// it: on the main thread, the only one Python runs signal handlers on, a
// check takes the interpreter lock briefly and runs the pending handlers, at
// most once every kInterruptPoll (a pass of many small blocks would
// otherwise take the lock for each; a Ctrl-C still lands within a block or
// a poll of the unit). The exception a handler raises (KeyboardInterrupt
// for SIGINT), or a KeyboardInterrupt or SystemExit that the progress object
// raises, is kept; the call then stops the unit as a cancellation does and
// the kept exception is raised in place of the call's own outcome. Made and
// dropped with the interpreter lock held, on the thread that runs the call.
//
// on_session (python/session.h) makes one around a call on a session:
//
//     InterruptWatch watch;                          // interpreter lock held
//     auto ran = [&] { ReleaseGil nogil; ... }();    // the session lock is taken in here
//     return watch.outcome(std::move(ran));
//
// The release of a session being collected cannot raise, and a collection
// may run inside the very check that would raise the Ctrl-C: Python 3.13's
// PyErr_CheckSignals runs a collection that is due before it looks at the
// signals, so time.sleep, woken by a Ctrl-C, or another call's watch may
// collect a session in a reference cycle there. Had the release run SIGINT's
// handler, that check would then find no signal, and the sleep or call would
// go on. While SIGINT's handler is the interpreter's own (the one that
// raises KeyboardInterrupt), its watch (Kind::Collection) leaves SIGINT to
// the interpreter instead: it takes the signal's trip without running the
// handler, counts each one as an interrupt (the first hurries the release, a
// second gives it up), and trips the signal again as it goes, once, so that
// the interpreter runs the handler where it would have without the
// collection. A program's own SIGINT handler, and every other signal's, runs
// as in a call: only what it raises counts as an interrupt, and that is
// handed on as the watch goes: to the enclosing watch whose check ran the
// collection, which raises it in place of its call's outcome, or else to
// the interpreter as a pending call of the main thread that raises it
// unchanged at the interpreter's next check there (reported as unraisable
// should the queue of pending calls be full). No handler runs twice for one
// signal. Off the main thread a watch runs no handlers and takes no trip,
// so a collection there has nothing to hand back.
//
//     InterruptWatch watch(InterruptWatch::Kind::Collection);
//     ReleaseGil nogil;
//     slot.drop_unlocked();
class InterruptWatch final : public InterruptCheck {
public:
    // The least time between two checks that take the interpreter lock.
    static constexpr std::chrono::milliseconds kInterruptPoll{100};

    // What the watch serves.
    enum class Kind : uint8_t {
        Call,        // a method call, which raises what the handlers raised
        Collection,  // the release of a collected session, which cannot raise
    };

    // On the main thread, runs the handlers of the signals that are pending
    // as the call starts, and keeps what they raise (a Collection watch
    // takes SIGINT's trip instead while its handler is the interpreter's
    // own). Nothing else of Python runs: the main thread is told by the
    // thread's identity (note_main_thread).
    explicit InterruptWatch(Kind kind = Kind::Call);
    // A Collection watch hands back what it took or kept first.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Without the interpreter lock: how many interrupts the call has had.
    // A second one (Ctrl-C pressed again) abandons the stop of the unit the
    // first one began.
    unsigned interrupts() override;

    // With the interpreter lock held: counts `exception` (a new reference)
    // as an interrupt and keeps it unless one is kept already.
    void keep(PyObject* exception) noexcept;

    // With the interpreter lock held: the call's outcome, or the kept
    // interrupt in its place.
    template <class T>
    Result<T, PyError> outcome(Result<T, PyError> ran) {
        if (raised_ == nullptr) return ran;
        return err(PyError::from_instance(Ref::steal(std::exchange(raised_, nullptr))));
    }

    // The calling thread's innermost watch; null when none.
    static InterruptWatch* current() noexcept;

private:
    // With the interpreter lock held, on the main thread: hears the signals
    // that came since the last check.
    void check_signals();
    // With the interpreter lock held: runs the pending signals' handlers and
    // keeps what one raises; an error pending before is put back.
    void run_signal_handlers();
    // With the interpreter lock held, as a Collection watch goes: trips
    // SIGINT again if the watch took it, and hands the kept exception on.
    void hand_back() noexcept;

    InterruptScope scope_;
    InterruptWatch* outer_;
    Kind kind_;
    bool main_thread_;
    // While this watch's PyErr_CheckSignals runs: the release of a session
    // that its collection step or a handler frees hands what it kept here.
    bool running_handlers_ = false;
    // A Collection watch took SIGINT's trip.
    bool took_sigint_ = false;
    unsigned interrupts_ = 0;
    // When the next check may take the interpreter lock; the first at once.
    std::chrono::steady_clock::time_point ask_at_{};
    PyObject* raised_ = nullptr;  // owned
};

// With the interpreter lock held, from the module's execution step: notes
// which thread is the interpreter's main thread, the one Python runs signal
// handlers on, so that a watch tells it by the thread's identity alone.
// Asking Python there, on every call, would run Python code, and with it a
// pending signal's handler, whose KeyboardInterrupt would then be lost. The
// main thread is asked of threading.main_thread(), right whichever thread
// imports the module; a child made by os.fork notes its forking thread,
// which Python makes the child's main thread. False with the Python error
// set (the import then fails with it).
bool note_main_thread();

#ifdef KESTRO_TESTING
// Test builds: how many interrupt checks have taken the interpreter lock in
// this process so far.
uint64_t interrupt_checks_taken() noexcept;
#endif

// One report to `object` (null: no progress object). Without one it answers
// false at once and touches nothing of Python. Otherwise it takes the
// interpreter lock for the call only (the calling thread may or may not hold
// it), calls the object with (stage, pass, received, total) as positional
// arguments and answers true, stop, only when the object answered False: a
// Python bool or a NumPy boolean whose __bool__ is false. An exception, an
// object that cannot be called, and an answer of any other kind (None, 0,
// a str) are discarded, and the pass goes on. Only an exception that is no
// Exception (KeyboardInterrupt, SystemExit), raised by the object or while
// its answer is converted, is the user's interrupt: it goes to the thread's
// InterruptWatch, when there is one, and the pass stops.
bool report_progress(PyObject* object, std::string_view stage, uint64_t pass, uint64_t received, uint64_t total);

// The `progress` argument of one method call: a new reference to the object
// (none for None or a missing argument) and the callback that reports to it.
// Every copy of the callback shares the reference; the last one to go
// releases it, queued until the interpreter lock is next taken when that
// happens without the lock.
class Progress {
public:
    // With the interpreter lock held; `object` is borrowed, may be null.
    explicit Progress(PyObject* object);
    // With the interpreter lock held: the reference is released now, unless
    // a copy of the callback still lives on somewhere.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Empty when no object was given: the pipeline then reports nothing.
    const ProgressCallback& callback() const noexcept { return callback_; }

private:
    ProgressCallback callback_;
};

}  // namespace kestro::py
