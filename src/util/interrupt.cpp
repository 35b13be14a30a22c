/*
 * Keeps the per-thread state behind the interrupt calls: the thread's check, how many stops and
 * quiet stops are open, the count of late answers and the innermost answer wait. Each scope saves
 * or counts on construction and undoes it in its destructor, so scopes on one thread must end in
 * reverse order of their start. interrupt_requested, hurrying_stop and answer_wait_over all read
 * this same state.
 */
#include "util/interrupt.h"

#include <utility>

namespace kestro {

namespace {

// The check of the call this thread runs, if any, and how deep in stops of
// the unit it is.
thread_local InterruptCheck* t_check = nullptr;
thread_local unsigned t_stops = 0;
thread_local unsigned t_quiet_stops = 0;
thread_local unsigned t_late_answers = 0;
thread_local AnswerWait* t_answer_wait = nullptr;

}  // namespace

InterruptScope::InterruptScope(InterruptCheck* check) noexcept : previous_(std::exchange(t_check, check)) {}

InterruptScope::~InterruptScope() { t_check = previous_; }

StopScope::StopScope() noexcept { ++t_stops; }

StopScope::~StopScope() { --t_stops; }

bool interrupt_requested() {
    if (t_check == nullptr) return false;
    // Inside any stop one interrupt is put aside: with one counted, 1 > 1 is false; a second makes
    // 2 > 1 true.
    return t_check->interrupts() > (t_stops > 0 ? 1u : 0u);
}

unsigned interrupt_count() { return t_check == nullptr ? 0 : t_check->interrupts(); }

InterruptCheck* shared_interrupt_check() noexcept {
    return t_check != nullptr && t_check->any_thread() ? t_check : nullptr;
}

unsigned user_interrupt_count() { return t_check == nullptr ? 0 : t_check->user_interrupts(); }

bool stopping_unit() noexcept { return t_stops > 0; }

// A quiet-unit stop is hurried from its start; any other stop only once the user has interrupted,
// not for the call's own word to stop.
bool hurrying_stop() { return t_stops > 0 && (t_quiet_stops > 0 || user_interrupt_count() > 0); }

QuietUnitStop::QuietUnitStop() noexcept { ++t_quiet_stops; }

QuietUnitStop::~QuietUnitStop() { --t_quiet_stops; }

bool asking_quiet_unit() noexcept { return t_quiet_stops > 0; }

void count_late_answer() noexcept { ++t_late_answers; }

unsigned late_answer_count() noexcept { return t_late_answers; }

AnswerWait::AnswerWait(std::chrono::nanoseconds hurried) noexcept
    : previous_(std::exchange(t_answer_wait, this)), hurried_(hurried) {}

AnswerWait::~AnswerWait() { t_answer_wait = previous_; }

bool answer_wait_over(std::chrono::nanoseconds waited) {
    // Only the innermost wait's limit counts; with no AnswerWait open, no wait is ended here.
    return t_answer_wait != nullptr && waited >= t_answer_wait->hurried_ && hurrying_stop();
}

}  // namespace kestro
