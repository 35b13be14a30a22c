// ByteReader: the one bounds-checked cursor every parser reads through. A read
// past the end yields DecodeError::Truncated for the reader's page code; no
// parser indexes its input directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/decode_error.h"
#include "util/result.h"

namespace kestro {

class ByteReader {
public:
    ByteReader(std::span<const uint8_t> bytes, uint8_t page) : bytes_(bytes), page_(page) {}

    uint8_t page() const noexcept { return page_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    std::size_t position() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }
    std::span<const uint8_t> bytes() const noexcept { return bytes_; }

    // Fails unless at least `n` bytes exist from offset 0 (the whole-record check).
    Result<void, DecodeError> require(std::size_t n) const {
        if (bytes_.size() < n) return err(DecodeError::truncated(page_, n, bytes_.size()));
        return {};
    }

    void seek(std::size_t pos) noexcept { pos_ = pos; }
    Result<void, DecodeError> skip(std::size_t n) {
        KESTRO_TRY(check(pos_, n));
        pos_ += n;
        return {};
    }

    // Absolute reads (the cursor does not move).
    Result<uint8_t, DecodeError> u8_at(std::size_t off) const {
        KESTRO_TRY(check(off, 1));
        return bytes_[off];
    }
    Result<uint16_t, DecodeError> u16_at(std::size_t off) const {
        KESTRO_TRY(check(off, 2));
        return static_cast<uint16_t>((bytes_[off] << 8) | bytes_[off + 1]);
    }
    Result<uint32_t, DecodeError> u24_at(std::size_t off) const {
        KESTRO_TRY(check(off, 3));
        return (uint32_t{bytes_[off]} << 16) | (uint32_t{bytes_[off + 1]} << 8) | bytes_[off + 2];
    }
    Result<uint32_t, DecodeError> u32_at(std::size_t off) const {
        KESTRO_TRY(check(off, 4));
        return (uint32_t{bytes_[off]} << 24) | (uint32_t{bytes_[off + 1]} << 16) | (uint32_t{bytes_[off + 2]} << 8) |
               bytes_[off + 3];
    }
    Result<std::span<const uint8_t>, DecodeError> bytes_at(std::size_t off, std::size_t n) const {
        KESTRO_TRY(check(off, n));
        return bytes_.subspan(off, n);
    }
    // The byte at `off`, or nothing when it lies past the end.
    bool has(std::size_t off) const noexcept { return off < bytes_.size(); }

    // Sequential reads (big-endian).
    Result<uint8_t, DecodeError> u8() { return advance(u8_at(pos_), 1); }
    Result<uint16_t, DecodeError> u16() { return advance(u16_at(pos_), 2); }
    Result<uint32_t, DecodeError> u24() { return advance(u24_at(pos_), 3); }
    Result<uint32_t, DecodeError> u32() { return advance(u32_at(pos_), 4); }
    Result<std::span<const uint8_t>, DecodeError> take(std::size_t n) { return advance(bytes_at(pos_, n), n); }

private:
    Result<void, DecodeError> check(std::size_t off, std::size_t n) const {
        if (off > bytes_.size() || n > bytes_.size() - off) {
            return err(DecodeError::truncated(page_, off + n, bytes_.size()));
        }
        return {};
    }
    template <class R>
    R advance(R r, std::size_t n) {
        if (r) pos_ += n;
        return r;
    }

    std::span<const uint8_t> bytes_;
    uint8_t page_;
    std::size_t pos_ = 0;
};

}  // namespace kestro
