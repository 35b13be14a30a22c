#include "util/zeroed_pages.h"

#include <cstdint>
#include <cstdlib>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace kestro {

#ifdef __linux__

namespace {

// Blocks from this size on are mapped on their own: the pages are zero until
// first written (calloc hands back reused heap memory that it has to clear).
// The size is also that of a huge page, so every such block can have some.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mapped_length(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* allocate_zeroed(std::size_t bytes) noexcept {
    if (bytes == 0) return nullptr;
    if (bytes < kHugePage) return std::calloc(1, bytes);
    if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
    // Mapped one huge page longer and trimmed to a huge-page boundary at both
    // ends, so that the whole block can be backed by huge pages.
    const std::size_t length = mapped_length(bytes);
    void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(mapped, aligned - start);
    const std::uintptr_t end = start + length + kHugePage;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    void* block = reinterpret_cast<void*>(aligned);
    // Huge pages take one fault where small ones take 512, and one TLB entry
    // for 2 MiB of plane; a kernel without them refuses the advice, harmlessly.
    madvise(block, length, MADV_HUGEPAGE);
    return block;
}

void release_zeroed(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < kHugePage) {
        std::free(block);
    } else {
        munmap(block, mapped_length(bytes));
    }
}

#else

// Elsewhere calloc alone: large blocks come straight from the system as
// zeroed pages that are not cleared again.
void* allocate_zeroed(std::size_t bytes) noexcept { return bytes == 0 ? nullptr : std::calloc(1, bytes); }

void release_zeroed(void* block, std::size_t) noexcept { std::free(block); }

#endif

}  // namespace kestro
