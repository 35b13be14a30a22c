#include "util/zeroed_pages.h"

#include <cstdlib>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace kestro {

#ifdef __linux__

namespace {

// Blocks from this size on are mapped on their own: their pages are zero
// until first written, where calloc may hand back reused heap memory that it
// has to clear first. No huge pages are asked for: the decoder writes each
// plane row by row across the whole plane from its first lines on, so every
// huge page would be faulted in at once, and on a busy machine getting them
// fresh stalled the pass for hundreds of milliseconds.
constexpr std::size_t kMapped = std::size_t{1} << 20;

}  // namespace

void* allocate_zeroed(std::size_t bytes) noexcept {
    if (bytes == 0) return nullptr;
    if (bytes < kMapped) return std::calloc(1, bytes);
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void release_zeroed(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < kMapped) {
        std::free(block);
    } else {
        munmap(block, bytes);
    }
}

#else

// Elsewhere calloc alone: large blocks come straight from the system as
// zeroed pages that are not cleared again.
void* allocate_zeroed(std::size_t bytes) noexcept { return bytes == 0 ? nullptr : std::calloc(1, bytes); }

void release_zeroed(void* block, std::size_t) noexcept { std::free(block); }

#endif

}  // namespace kestro
