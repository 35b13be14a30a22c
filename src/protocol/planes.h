// Planes: what one pass fills. One u16 plane per colour window, in window
// order among the colour windows, and an optional infrared plane. Each plane
// holds `pixels` rows of `lines` samples (the strip runs along the columns;
// the first delivered pixel lands in the last row).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestro {

struct Planes {
    std::vector<std::vector<uint16_t>> color;
    std::optional<std::vector<uint16_t>> infrared;
};

}  // namespace kestro
