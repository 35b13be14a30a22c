// The decoder's per-sample rule written out plainly, one sample at a time,
// for checking the decoder (which stages lines, works in strips and uses
// vector code) in the unit tests and the decoder fuzzer; and the layouts they
// build directly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "protocol/curves.h"
#include "protocol/layout.h"
#include "protocol/planes.h"

namespace kestro::reference {

constexpr uint8_t kLine = 0x02;   // LINE_WITHOUT_DISTANCE
constexpr uint8_t kMulti = 0x40;  // MULTILINE_SIMULTANEOUS

inline ImageLayout layout(std::vector<uint8_t> channels, uint32_t pixels, uint32_t lines, uint8_t sample_bytes = 1,
                          uint8_t readings = 1, uint8_t interleaving = kLine, uint8_t lines_at_once = 1,
                          uint32_t gap = 0) {
    ImageLayout l;
    l.channels = std::move(channels);
    l.pixels = pixels;
    l.lines = lines;
    l.sample_bytes = sample_bytes;
    l.bits = static_cast<uint8_t>(8 * sample_bytes);
    l.readings = readings;
    l.interleaving = interleaving;
    l.lines_at_once = lines_at_once;
    l.gap_lines = gap;
    return l;
}

// The planes that the whole blocks at the start of `stream` give: sample
// index slot × slot samples + L × p + r + g × group samples within block k,
// readings averaged with rounding after each went through CCD row r's table,
// stored at row pixels − 1 − p, column k × L × G + i. Columns of blocks the
// stream does not hold stay 0. The layout must be one the decoder accepts.
inline Planes decode(const ImageLayout& l, const std::vector<uint8_t>& stream, const CcdCorrection* correction) {
    const bool multi = (l.interleaving & 0x40) && l.lines_at_once > 1;
    const std::size_t L = multi ? l.lines_at_once : 1;
    const std::size_t G = multi ? l.gap_lines : 1;
    const std::size_t n = l.channels.size();
    std::size_t nc = 0;
    for (uint8_t id : l.channels) nc += id != 9;
    const std::size_t R = std::max<uint8_t>(l.readings, 1);
    const std::size_t slot_samples = std::size_t{l.pixels} * L;
    const std::size_t group_samples = slot_samples * (n + nc * (R - 1));
    const std::size_t sb = l.sample_bytes;
    const std::size_t block_bytes = sb * G * group_samples;
    const std::size_t samples = std::size_t{l.pixels} * l.lines;

    Planes out;
    out.color.assign(nc, std::vector<uint16_t>(samples));
    if (nc < n && samples > 0) out.infrared.emplace(samples * (n - nc));
    if (block_bytes == 0) return out;
    for (std::size_t k = 0; k < l.lines / (L * G) && (k + 1) * block_bytes <= stream.size(); ++k) {
        const uint8_t* block = stream.data() + k * block_bytes;
        for (std::size_t i = 0; i < L * G; ++i) {
            const std::size_t g = i % G, r = i / G, y = k * L * G + i;
            std::size_t d = 0;
            for (uint8_t id : l.channels) {
                const bool color = id != 9;
                const std::size_t t = color ? R : 1;
                for (std::size_t p = 0; p < l.pixels; ++p) {
                    uint32_t sum = 0;
                    for (std::size_t j = 0; j < t; ++j) {
                        const std::size_t slot = !color ? nc : j == 0 ? d : d + n + nc * (j - 1);
                        const std::size_t at = (slot * slot_samples + L * p + r + g * group_samples) * sb;
                        uint32_t v = sb == 1 ? block[at] : (uint32_t{block[at]} << 8) | block[at + 1];
                        if (correction && r < correction->tables.size()) v = correction->tables[r][v];
                        sum += v;
                    }
                    const std::size_t index = (l.pixels - 1 - p) * l.lines + y;
                    const auto value = static_cast<uint16_t>((sum + t / 2) / t);
                    (color ? out.color[d] : *out.infrared)[index] = value;
                }
                d += color;
            }
        }
    }
    return out;
}

}  // namespace kestro::reference
