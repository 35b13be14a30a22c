// What the command executor answers, and the time limit of every command a
// session issues. The executor itself is Session::execute_command: it turns
// a unit's transient answers (not ready, unit attention, a cooperation
// request) into waiting, re-probing and re-issuing within one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "protocol/data_pages.h"
#include "transport/transport.h"

namespace kestro {

// The outcome of the issue that ended a command, with every cooperation
// record the unit asked for on the way (only SCAN reads them).
struct CommandResult {
    CommandOutcome outcome;
    std::vector<CooperationRecord> cooperations;
};

// A data-type page: its six-byte reply header and the bytes after it.
struct DataPage {
    Header header;
    std::vector<uint8_t> body;
};

namespace limits {

using namespace std::chrono_literals;

// Most commands: data-page READ and SEND, RESERVE/RELEASE UNIT, MODE SELECT,
// ABORT, the operation commands, GET WINDOW, SEND DIAGNOSTIC, vendor INQUIRY.
inline constexpr Duration kCommand = 30s;
// The standard INQUIRY, SET WINDOW, SCAN, and the ready waits of opening,
// the media check and after ABORT.
inline constexpr Duration kLong = 180s;
// The ready wait after the Perforation read.
inline constexpr Duration kAfterPerforation = 500ms;
// The ready waits of the operations.
inline constexpr Duration kOperation = 180s;
inline constexpr Duration kFocusMove = 60s;
// The not-ready poll interval; always slept whole.
inline constexpr Duration kNotReadyPoll = 100ms;

}  // namespace limits

// How many unit attentions one cycle of a command survives (the 16th ends
// it), how many cooperation requests one command takes (the 17th ends it),
// and how deep a cooperation request met while the Cooperation page itself
// is read may nest.
inline constexpr unsigned kMaxUnitAttentions = 16;
inline constexpr unsigned kMaxCooperationCycles = 17;
inline constexpr unsigned kMaxCooperationNesting = 2;

// The largest allocation one READ(10) or GET WINDOW can carry (24 bits).
inline constexpr uint32_t kMaxTransferLength = 0xFFFFFF;

// Whether the call running on a thread must stop, such as for the user's
// Ctrl-C. The executor asks at each not-ready poll and the pass pipeline after
// each block, both on the thread that runs the call; a pass's reader thread
// has no check of its own, so it is never asked there. Whatever stops a
// started scan (ABORT and its ready wait, reading a pass off) runs without
// the check: the interrupt that asked for the stop must not cut it short.
class InterruptCheck {
public:
    // True once the call must stop; stays true from then on.
    virtual bool interrupted() = 0;

protected:
    ~InterruptCheck() = default;
};

// Makes `check` (null: none) the calling thread's check for the scope and
// puts the one before it back at the end.
class InterruptScope {
public:
    explicit InterruptScope(InterruptCheck* check) noexcept;
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    InterruptCheck* previous_;
};

// Asks the calling thread's check; false when it has none.
bool interrupt_requested();

}  // namespace kestro
