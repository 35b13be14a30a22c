// The set-up every target that plays a unit's side begins its entry point
// with: logging quieted, the input copied to its exact size and read front to
// back as a script, and the virtual clock the unit's side runs on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulator/unit.h"
#include "emulator/virtual_clock.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scripted_input.h"

namespace kestro::fuzz {

struct ScriptedRun {
    // Logging is quieted before anything of the run is built.
    ScriptedRun(const uint8_t* data, std::size_t size) : input((quiet_logging(), ExactCopy(data, size))) {}

    const ExactCopy input;
    Script script{input.span()};
    emulator::VirtualClock clock;
};

// A scripted run with an emulated unit of the model the script's first byte
// chooses, on the run's clock.
struct UnitRun : ScriptedRun {
    UnitRun(const uint8_t* data, std::size_t size) : ScriptedRun(data, size) {}

    emulator::Unit unit{static_cast<emulator::Model>(script.u8() % 6), clock};
};

}  // namespace kestro::fuzz
