// Hand-made thumbnails of a film strip: bare film that reads flat, and
// picture columns whose rows are dark across one half of the strip and light
// across the other (a shape, not grain), so every column's detail is known
// without measuring it.
#pragma once

#include <cstdint>
#include <vector>

#include "finding/strip_fit.h"
#include "protocol/decode.h"
#include "protocol/layout.h"
#include "protocol/planes.h"

namespace kestro::testing {

inline constexpr uint16_t BARE = 40000;  // bare film: flat
inline constexpr uint16_t DARK = 1000;   // a picture column's rows: this across
inline constexpr uint16_t LIGHT = 3000;  // one half, this across the other

// A one-plane 16-bit thumbnail of `rows` × `columns` samples, stored as a
// pass stores it (row after row, `columns` to a row): bare film everywhere
// except the picture columns. Optional noise of up to ±`noise` on every
// sample, from a fixed generator.
struct Thumbnail {
    uint32_t rows = 40;
    uint32_t columns = 0;
    std::vector<uint16_t> samples;

    Thumbnail(uint32_t rows_, uint32_t columns_, const std::vector<ColumnRange>& pictures, int noise = 0)
        : rows(rows_), columns(columns_), samples(static_cast<std::size_t>(rows_) * columns_, BARE) {
        for (const ColumnRange& pic : pictures) {
            for (uint64_t c = pic.first; c < pic.end; ++c) {
                for (uint32_t r = 0; r < rows; ++r) samples[r * columns + c] = r < rows / 2 ? DARK : LIGHT;
            }
        }
        uint32_t state = 12345;
        if (noise > 0) {
            for (uint16_t& s : samples) {
                state = state * 1103515245u + 12345u;
                const int delta = static_cast<int>((state >> 16) % static_cast<uint32_t>(2 * noise + 1)) - noise;
                s = static_cast<uint16_t>(static_cast<int>(s) + delta);
            }
        }
    }

    // Zeroes the columns from `first` on, as a pass that stopped filling them.
    void clear_from(uint32_t first) {
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint32_t c = first; c < columns; ++c) samples[r * columns + c] = 0;
        }
    }

    PlaneView view() const {
        PlaneView v;
        v.color.push_back(samples);
        v.pixels = rows;
        v.columns = columns;
        v.lines = columns;
        v.bits = 16;
        return v;
    }

    Planes planes() const {
        Planes p;
        p.color.push_back(samples);
        return p;
    }

    // The layout of a one-window 16-bit line-ordered pass of this shape.
    ImageLayout layout(uint32_t y_pitch = 1) const {
        ImageLayout l;
        l.channels = {0};
        l.pixels = rows;
        l.lines = columns;
        l.sample_bytes = 2;
        l.bits = 16;
        l.interleaving = 0x02;
        l.readings = 1;
        l.y_pitch = y_pitch;
        return l;
    }
};

// Frames of `length` columns every `pitch` columns from column `first`.
inline std::vector<ColumnRange> grid(uint64_t first, uint64_t length, uint64_t pitch, uint64_t count) {
    std::vector<ColumnRange> out;
    for (uint64_t i = 0; i < count; ++i) out.push_back({first + i * pitch, first + i * pitch + length});
    return out;
}

}  // namespace kestro::testing
