// Multi-byte numbers on the unit's wire are big-endian: the emulated unit's
// own helpers to read them from command blocks and data phases and to write
// them into the bytes it answers with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestro::emulator::wire {

// The number of `n` bytes (at most 4) at `at`; 0 when the bytes run out.
inline uint32_t be(std::span<const uint8_t> b, std::size_t at, std::size_t n) {
    if (at > b.size() || n > b.size() - at) return 0;
    uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
    return v;
}

inline uint16_t be16(std::span<const uint8_t> b, std::size_t at) { return static_cast<uint16_t>(be(b, at, 2)); }
inline uint32_t be24(std::span<const uint8_t> b, std::size_t at) { return be(b, at, 3); }
inline uint32_t be32(std::span<const uint8_t> b, std::size_t at) { return be(b, at, 4); }

// Writes the low `n` bytes (at most 4) of `v` at `at`, which must fit.
inline void store(std::span<uint8_t> b, std::size_t at, uint32_t v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) {
        b[at + i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

inline void store16(std::span<uint8_t> b, std::size_t at, uint16_t v) { store(b, at, v, 2); }
inline void store24(std::span<uint8_t> b, std::size_t at, uint32_t v) { store(b, at, v, 3); }
inline void store32(std::span<uint8_t> b, std::size_t at, uint32_t v) { store(b, at, v, 4); }

// Appends the low `n` bytes (at most 4) of `v`.
inline void put(std::vector<uint8_t>& b, uint32_t v, std::size_t n) {
    b.resize(b.size() + n);
    store(b, b.size() - n, v, n);
}

inline void put16(std::vector<uint8_t>& b, uint16_t v) { put(b, v, 2); }
inline void put24(std::vector<uint8_t>& b, uint32_t v) { put(b, v, 3); }
inline void put32(std::vector<uint8_t>& b, uint32_t v) { put(b, v, 4); }

}  // namespace kestro::emulator::wire
