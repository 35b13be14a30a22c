// The guard every entry from the interpreter runs under: module functions,
// methods, getters, representations, deallocation and the module's execution
// step. A C++ exception that escapes the body becomes a Python exception
// instead of ending the process: std::bad_alloc MemoryError, anything else
// the internal fault with the exception's text.
//
// One unwind passes through untouched: the one by which the interpreter ends
// a thread while it shuts down (see may_end_thread in python/py.h). Catching
// it for good, or meeting a frame that may not throw on its way, would end
// the whole process instead, so the entries are not noexcept and hand it on.
// An entry also notes for its own duration that the thread holds the
// interpreter lock and carries no ending mark, since it may be reached from
// inside a call that carries one (a progress callable calling the module).
//
//     PyMethodDef def = {"list_devices", guarded<list_devices>, METH_NOARGS, doc};
#pragma once

#include <type_traits>
#include <utility>

#if defined(__GLIBCXX__) && __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define KESTRO_FORCED_UNWIND 1
#endif

#include "python/py.h"

namespace kestro::py {

// Sets the Python error for the C++ exception being handled. Only called from
// a catch block, with the interpreter lock held.
void raise_escaped_exception() noexcept;

// The same, for an entry that cannot fail (deallocation): the error is
// reported as unraisable, and the Python error pending before is kept.
void report_escaped_exception() noexcept;

template <auto Body>
struct Guard;

template <class R, class... Args, R (*Body)(Args...)>
struct Guard<Body> {
    static R call(Args... args) {
        // Called by the interpreter: the thread holds its lock, and is not
        // (or no longer) inside a call that may end it.
        const bool ending = std::exchange(detail::t_thread_ending, false);
        const bool held = std::exchange(detail::t_holds_lock, true);
        const auto back = [&] {
            detail::t_thread_ending = ending;
            detail::t_holds_lock = held;
        };
        try {
            if constexpr (std::is_void_v<R>) {
                Body(args...);
                back();
                return;
            } else {
                R answer = Body(args...);
                back();
                return answer;
            }
#ifdef KESTRO_FORCED_UNWIND
        } catch (abi::__forced_unwind&) {
            // The frames outside, up to the thread's start, leave Python alone too.
            detail::t_thread_ending = true;
            throw;
#endif
        } catch (...) {
            back();
            if constexpr (std::is_void_v<R>) {
                report_escaped_exception();
            } else {
                raise_escaped_exception();
                if constexpr (std::is_pointer_v<R>) {
                    return nullptr;
                } else {
                    static_assert(std::is_integral_v<R>, "an entry answers an object or a status");
                    return R(-1);
                }
            }
        }
    }
};

// The guarded form of an entry, as a plain function pointer for the
// interpreter's tables.
template <auto Body>
inline constexpr auto guarded = &Guard<Body>::call;

// A guarded entry as the untyped pointer a method table or type slot holds.
template <auto Body>
PyCFunction method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<Body>));
}
template <auto Body>
void* slot() {
    return reinterpret_cast<void*>(guarded<Body>);
}

}  // namespace kestro::py
