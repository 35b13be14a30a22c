// Unsigned arithmetic that stops at the largest value instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace kestro {

// a × b, or the largest u64 when the product does not fit.
constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

}  // namespace kestro
