// The faults a test aims at the emulated unit (Unit::add_fault): what the
// unit answers instead of running a command, and which commands it aims at.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "emulator/unit_values.h"
#include "util/clock.h"

namespace kestro::emulator {

// ---- fault scripts ------------------------------------------------------------

// NOT READY, 02h-04h-01h, with this reason as the sense-key-specific byte.
struct NotReadyAnswer {
    uint8_t reason = 1;
};
// UNIT ATTENTION with this ASC/ASCQ (medium changed by default); with media,
// the unit first changes to them, so a re-probe reads the new codes.
struct UnitAttentionAnswer {
    uint8_t asc = 0x28;
    uint8_t ascq = 0x00;
    std::optional<Media> media;
};
// A cooperation request: the vendor sense key 9, ASC 80h, ASCQ the adjustment
// code, with this record as the Cooperation page the host then reads.
struct CooperationRequest {
    uint8_t code = 0;
    std::vector<uint8_t> record;
};
// CHECK CONDITION with any sense (a rejection, a fault, anything).
struct CheckAnswer {
    Sense sense;
};
// A mechanical failure whose SEND DIAGNOSTIC answers this sense. Aimed at a
// command that starts mechanical work (the set-operation command, which arms
// the operation it sets, the execute command, SCAN), the command runs and the
// work ends in the fault; aimed at any other command, that command answers
// the mechanism fault at once.
struct MechanicalFault {
    Sense diagnostic = senses::kHardwareFault;
};
// BUSY status.
struct BusyAnswer {};
// The unit stops answering in the middle of the command (Reply::silent).
struct NoAnswer {};
// The unit takes the command this long after it was sent, then runs it as
// usual: over USB the command-block transfer completes that late (a host
// whose transfer limit is shorter sees it time out, and the block is not
// taken); through the pass-through the I/O control returns that late, or
// ends at the driver's time-out when that comes first. A late fault counts
// the commands it matches on its own: it takes no command from the other
// faults, nor do they take one from it (Unit::take_late).
struct LateTake {
    Duration by{};
};

using FaultAction = std::variant<NotReadyAnswer, UnitAttentionAnswer, CooperationRequest, CheckAnswer, MechanicalFault,
                                 BusyAnswer, NoAnswer, LateTake>;

inline constexpr unsigned kEveryTime = 0;

// A scripted fault, aimed at the commands whose command block starts with
// `match` (the operation code alone, or more bytes; nothing: every command,
// as a unit that goes quiet from some command on). It counts those commands
// from the moment it was added; it acts on the `nth` one (1: the next) and on
// the `count` - 1 after it (kEveryTime: on every one from then on), and is
// dropped after its last. A command the fault acts on is not run (except for
// a mechanical fault on work-starting commands). Faults are tried in the order
// they were added: the first that acts takes the command, and the faults after
// it neither see nor count it.
struct Fault {
    std::vector<uint8_t> match;
    unsigned nth = 1;
    unsigned count = 1;
    FaultAction action;
};

}  // namespace kestro::emulator
