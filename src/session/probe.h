// The capability probe: one standard INQUIRY and up to five vendor pages,
// sent straight to the transport (no polling, no unit-attention or
// cooperation handling), assembled into UnitCapabilities. Runs when a
// session opens and again at every unit attention the executor meets.
#pragma once

#include <cstdint>
#include <vector>

#include "error/error.h"
#include "protocol/caps/caps.h"
#include "transport/transport.h"
#include "util/result.h"

namespace kestro {

// One INQUIRY: the standard data (evpd false, page ignored) or a vendor page.
// Answers the bytes received, at most `allocation`. Any class but None and
// Recovered is the error error_from_sense makes.
Result<std::vector<uint8_t>, ScannerError> inquiry(Transport& transport, bool evpd, uint8_t page, uint8_t allocation,
                                                   Duration limit);

// One vendor page (allocation 255, 30 s), checked for its 4-byte header and
// its page code.
Result<VpdPage, ScannerError> read_vpd_page(Transport& transport, uint8_t page);

// What the unit is and what it can do. A device that is not a scanner is
// NotFound; a page that does not parse is the Device kind with the Caps
// fault; a unit that rejects page 0xE3 has no ccd_measurement.
Result<UnitCapabilities, ScannerError> probe_unit(Transport& transport);

}  // namespace kestro
