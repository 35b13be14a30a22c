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
#include "util/interrupt.h"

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

}  // namespace kestro
