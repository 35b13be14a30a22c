#include "util/zeroed_pages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestro {
namespace {

TEST(ZeroedPages, BlocksOfEverySizeReadZeroAndAreWritableToTheirLastByte) {
    // Around the size from which blocks are mapped pages of their own (1 MiB),
    // and a mapping that ends inside its last page.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4095}, kMiB - 2, kMiB, kMiB + 2, 5 * kMiB + 3}) {
        SCOPED_TRACE(bytes);
        auto* block = static_cast<uint8_t*>(allocate_zeroed(bytes));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
        std::size_t nonzero = 0;
        for (std::size_t i = 0; i < bytes; ++i) nonzero += block[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        std::memset(block, 0xAB, bytes);
        EXPECT_EQ(block[bytes - 1], 0xAB);
        release_zeroed(block, bytes);
    }
    EXPECT_EQ(allocate_zeroed(0), nullptr);
    release_zeroed(nullptr, 0);
}

}  // namespace
}  // namespace kestro
