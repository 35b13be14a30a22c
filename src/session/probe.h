// The capability probe: one standard INQUIRY and up to five vendor pages,
// each sent once (no polling, no unit-attention or cooperation handling),
// assembled into UnitCapabilities. Runs when a session opens and again at
// every unit attention the executor meets.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "error/error.h"
#include "protocol/caps/caps.h"
#include "transport/transport.h"
#include "util/result.h"

namespace kestro {

// How the probe reaches the unit: one command block with its data phase and
// time limit, sent once; the outcome, or the error the link's failure
// became. A session hands in its own guarded way to the unit.
using SendCommand =
    std::function<Result<CommandOutcome, ScannerError>(std::span<const uint8_t> cdb, DataPhase data, Duration limit)>;

// One INQUIRY: the standard data (evpd false, page ignored) or a vendor page.
// Answers the bytes received, at most `allocation`. Any class but None and
// Recovered is the error error_from_sense makes.
Result<std::vector<uint8_t>, ScannerError> inquiry(const SendCommand& send, bool evpd, uint8_t page, uint8_t allocation,
                                                   Duration limit);

// One vendor page (allocation 255, 30 s), checked for its 4-byte header and
// its page code.
Result<VpdPage, ScannerError> read_vpd_page(const SendCommand& send, uint8_t page);

// What the unit is and what it can do. A device that is not a scanner is
// NotFound; a page that does not parse is the Device kind with the Caps
// fault; a unit that rejects page 0xE3 has no ccd_measurement.
Result<UnitCapabilities, ScannerError> probe_unit(const SendCommand& send);

}  // namespace kestro
