// The vendor pages the emulated units answer to INQUIRY with the EVPD bit:
// 0xC1 (mechanics), 0xC8 (the published frame table, on the models that
// publish one), 0xD1 (reading), 0xE1 (features) and 0xE3 (CCD measurement,
// on the models whose CCD reads several lines at once). Each page is the
// unit's own byte table, header included.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "emulator/unit_values.h"

namespace kestro::emulator {

// The page `code` of a model, or nothing when the model has no such page.
std::optional<std::vector<uint8_t>> vendor_page(Model model, uint8_t code);

}  // namespace kestro::emulator
