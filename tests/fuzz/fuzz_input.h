// The fuzzers' input as an exact-size heap copy: AddressSanitizer then sees
// a read one byte past the input, which the fuzzer's own buffer might hide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "util/decode_error.h"

namespace kestro::fuzz {

class ExactCopy {
public:
    ExactCopy(const uint8_t* data, std::size_t size) : bytes_(new uint8_t[size]), size_(size) {
        if (size != 0) std::memcpy(bytes_.get(), data, size);
    }
    std::span<const uint8_t> span() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    std::size_t size_;
};

// The input as a vendor page's bytes: a vector of exactly its size.
inline std::vector<uint8_t> exact_vector(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> v;
    v.reserve(size);
    v.assign(data, data + size);
    return v;
}

// A page parser may only report a truncation of exactly the bytes it had,
// asking for more than that.
inline void check_truncation(const DecodeError& e, uint8_t page, std::size_t size) {
    if (e.page() != page) std::abort();
    if (e.is_truncated() && (e.as_truncated().got != size || e.as_truncated().need <= size)) std::abort();
}

}  // namespace kestro::fuzz
