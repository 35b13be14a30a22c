// What a pass's planes are held against: the film the emulated unit scans,
// through the windows it holds, sample for sample.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "emulator/image_stream.h"
#include "emulator/unit.h"
#include "protocol/frames.h"
#include "protocol/planes.h"
#include "protocol/window.h"

namespace kestro::testing {

// The first frame on the unit's film, as the film itself says.
inline Rect first_frame(const emulator::Unit& unit) {
    const auto frames = unit.film().frames();
    if (frames.empty()) return Rect{};
    const auto& f = frames.front();
    return Rect{f.top, f.left, f.bottom, f.right};
}

inline std::vector<uint8_t> ids_of(const std::vector<Window>& ws) {
    std::vector<uint8_t> ids;
    for (const Window& w : ws) ids.push_back(w.id);
    return ids;
}

// The unit's windows named by `ids`, in that (SCAN) order.
inline std::vector<emulator::UnitWindow> unit_windows(const emulator::Unit& unit, const std::vector<uint8_t>& ids) {
    std::vector<emulator::UnitWindow> out;
    const auto held = unit.windows();
    for (uint8_t id : ids) {
        for (const auto& w : held) {
            if (w.id == id) out.push_back(w);
        }
    }
    return out;
}

// A sample of a pass of `bits` bits brought to 16, as a frame scan's planes
// hold it: (v x 65535 + max / 2) / max, max = 2^bits - 1. Samples of 16 bits
// (or 0, a pass read as it came) stay as they are.
inline uint32_t to_16(uint32_t v, uint32_t bits) {
    if (bits == 0 || bits >= 16) return v;
    const uint64_t max = (uint64_t{1} << bits) - 1;
    return static_cast<uint32_t>((std::min<uint64_t>(v, max) * 65535 + max / 2) / max);
}

// Sample (pixel p, line y) of plane k of the planes (ground-truth order:
// colours, then infrared). The planes hold a line per column, its first
// pixel in the last row.
inline uint32_t sample(const Planes& planes, std::size_t k, uint32_t pixels, uint32_t lines, uint32_t p, uint32_t y) {
    const auto& plane = k < planes.color.size() ? planes.color[k] : *planes.infrared;
    return plane[std::size_t{pixels - 1 - p} * lines + y];
}

// How many samples of the planes differ from the ground truth, the truth's
// samples brought to 16 bits from `bits` first (0: compared as they are).
inline std::size_t differences(const Planes& planes, const emulator::GroundTruth& truth, uint32_t bits = 0) {
    const uint32_t P = truth.pixels, N = truth.lines;
    const std::size_t count = planes.color.size() + (planes.infrared ? 1 : 0);
    EXPECT_EQ(count, truth.planes.size());
    if (count != truth.planes.size()) return SIZE_MAX;
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const auto& plane = k < planes.color.size() ? planes.color[k] : *planes.infrared;
        EXPECT_EQ(plane.size(), std::size_t{P} * N);
        if (plane.size() != std::size_t{P} * N) return SIZE_MAX;
        for (uint32_t y = 0; y < N; ++y)
            for (uint32_t p = 0; p < P; ++p)
                wrong += sample(planes, k, P, N, p, y) != to_16(truth.planes[k][std::size_t{y} * P + p], bits);
    }
    return wrong;
}

}  // namespace kestro::testing
