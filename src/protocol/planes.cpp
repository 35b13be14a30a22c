/*
 * Implements Plane, which owns one block from allocate_zeroed holding capacity_ samples, of which
 * the first size_ are in use. The block is returned through release_zeroed with the same capacity_
 * it was made with. Copies allocate exactly the source's size. Moves leave the source empty and
 * without memory. Growing past capacity reallocates.
 */
#include "protocol/planes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "util/zeroed_pages.h"

namespace kestro {

namespace {

// Zero samples allocate nothing, so empty planes hold a null pointer. A byte count that would
// overflow size_t throws before allocate_zeroed is reached.
uint16_t* zeroed_samples(std::size_t samples) {
    if (samples == 0) return nullptr;
    if (samples > std::numeric_limits<std::size_t>::max() / sizeof(uint16_t)) throw std::bad_alloc();
    void* block = allocate_zeroed(samples * sizeof(uint16_t));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<uint16_t*>(block);
}

}  // namespace

Plane::Plane(std::size_t samples) : data_(zeroed_samples(samples)), size_(samples), capacity_(samples) {}

// A fill value of 0 needs no writing, because new memory already reads as zero.
Plane::Plane(std::size_t samples, uint16_t value) : Plane(samples) {
    if (value != 0) std::fill(begin(), end(), value);
}

Plane::Plane(std::initializer_list<uint16_t> samples)
    : Plane(std::span<const uint16_t>(samples.begin(), samples.size())) {}

Plane::Plane(std::span<const uint16_t> samples) : Plane(samples.size()) {
    if (!samples.empty()) std::memcpy(data_, samples.data(), samples.size_bytes());
}

Plane::Plane(const std::vector<uint16_t>& samples) : Plane(std::span<const uint16_t>(samples)) {}

Plane::Plane(const Plane& other) : Plane(std::span<const uint16_t>(other.data_, other.size_)) {}

Plane::Plane(Plane&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Plane& Plane::operator=(const Plane& other) {
    // The copy is built before anything is released, so a throwing allocation leaves this plane
    // unchanged.
    if (this != &other) *this = Plane(other);
    return *this;
}

Plane& Plane::operator=(Plane&& other) noexcept {
    if (this != &other) {
        release_zeroed(data_, capacity_ * sizeof(uint16_t));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

Plane::~Plane() { release_zeroed(data_, capacity_ * sizeof(uint16_t)); }

void Plane::resize(std::size_t samples) {
    // Example: a plane of size 10 cut to 4 and then resized to 8 zeroes samples 4 to 7, which
    // still hold their old values.
    if (samples <= capacity_) {
        // Samples past the old end may hold what an earlier resize cut off.
        if (samples > size_) std::fill(data_ + size_, data_ + samples, uint16_t{0});
        size_ = samples;
        return;
    }
    // The new plane's capacity is exactly the asked size. The move assignment below releases the
    // old block.
    Plane resized(samples);
    if (size_ > 0) std::memcpy(resized.data_, data_, size_ * sizeof(uint16_t));
    *this = std::move(resized);
}

// Equality compares samples only; capacity does not count.
bool operator==(const Plane& a, const Plane& b) noexcept { return std::ranges::equal(a, b); }

bool operator==(const Plane& a, const std::vector<uint16_t>& b) noexcept { return std::ranges::equal(a, b); }

}  // namespace kestro
