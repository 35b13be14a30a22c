// Planes: what one pass fills. One u16 plane per colour window, in window
// order among the colour windows, and an optional infrared plane. Each plane
// holds `pixels` rows of `lines` samples (the strip runs along the columns;
// the first delivered pixel lands in the last row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace kestro {

// One plane's samples. A new plane reads as zero without its memory having
// been written (see util/zeroed_pages.h): making the planes of a pass costs
// nothing up front, and whatever the pass does not reach stays zero.
class Plane {
public:
    using value_type = uint16_t;
    using iterator = uint16_t*;
    using const_iterator = const uint16_t*;

    Plane() noexcept = default;
    // `samples` zeros; throws std::bad_alloc when the memory is not there.
    explicit Plane(std::size_t samples);
    Plane(std::size_t samples, uint16_t value);
    Plane(std::initializer_list<uint16_t> samples);
    explicit Plane(std::span<const uint16_t> samples);
    // A copy of the samples, as the vectors that stand for planes elsewhere
    // (tests, hand-made planes) hold them.
    Plane(const std::vector<uint16_t>& samples);  // NOLINT(google-explicit-constructor)
    Plane(const Plane& other);
    Plane(Plane&& other) noexcept;
    Plane& operator=(const Plane& other);
    Plane& operator=(Plane&& other) noexcept;
    ~Plane();

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    uint16_t* data() noexcept { return data_; }
    const uint16_t* data() const noexcept { return data_; }
    uint16_t* begin() noexcept { return data_; }
    uint16_t* end() noexcept { return data_ + size_; }
    const uint16_t* begin() const noexcept { return data_; }
    const uint16_t* end() const noexcept { return data_ + size_; }
    uint16_t& operator[](std::size_t i) noexcept { return data_[i]; }
    uint16_t operator[](std::size_t i) const noexcept { return data_[i]; }

    // Keeps the first min(size, samples) samples; any added are zero.
    void resize(std::size_t samples);
    void pop_back() noexcept { --size_; }

    friend bool operator==(const Plane& a, const Plane& b) noexcept;
    friend bool operator==(const Plane& a, const std::vector<uint16_t>& b) noexcept;

private:
    uint16_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // samples the memory holds
};

struct Planes {
    std::vector<Plane> color;
    std::optional<Plane> infrared;
};

}  // namespace kestro
