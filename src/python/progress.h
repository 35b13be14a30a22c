// Progress reports: the Python object a caller hands a scan as its
// `progress`, turned into the driver-side ProgressCallback that the pass
// pipeline calls after every block. This is the one place where code below
// the Python interface calls back up into Python; it does so on the thread
// that runs the method, which holds the session lock and not the interpreter
// lock.
//
//     Progress progress(progress_arg);      // interpreter lock held
//     {
//         ReleaseGil nogil;
//         with_session(slot, [&](Session& s) { return scan_pass(..., progress.callback()); });
//     }
//     // `progress` goes with the interpreter lock held again
#pragma once

#include <cstdint>
#include <string_view>

#include "python/py.h"
#include "session/scan.h"

namespace kestro::py {

// One report to `object` (null: no progress object). Without one it answers
// false at once and touches nothing of Python. Otherwise it takes the
// interpreter lock for the call only (the calling thread may or may not hold
// it), calls the object with (stage, pass, received, total) as positional
// arguments and answers true, stop, only when the object answered False: a
// Python bool or a NumPy boolean whose __bool__ is false. An exception, an
// object that cannot be called, and an answer of any other kind (None, 0,
// a str) are discarded, and the pass goes on.
bool report_progress(PyObject* object, std::string_view stage, uint64_t pass, uint64_t received,
                     uint64_t total) noexcept;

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
