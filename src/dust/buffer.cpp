#include "dust/buffer.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "dust/pool.h"

namespace kestro::dust {

void discard_pages(void* data, std::size_t bytes) {
#if defined(__linux__)
    // Unmapping hundreds of megabytes page by page takes milliseconds on one
    // thread; dropping the pages in parallel first leaves the free cheap.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (page == 0 || (page & (page - 1)) != 0) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    if (last <= first) return;
    const std::size_t pages = (last - first) / page;
    constexpr std::size_t PAGES_PER_JOB = 1024;
    for_ranges(pages, PAGES_PER_JOB, [&](std::size_t from, std::size_t to) {
        madvise(reinterpret_cast<void*>(first + from * page), (to - from) * page, MADV_DONTNEED);
    });
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace kestro::dust
