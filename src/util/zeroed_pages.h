// Memory that reads as zero without having been written: large blocks are
// fresh anonymous pages (on Linux, 2 MiB-aligned and advised to be backed by
// huge pages), smaller ones come from calloc. Nothing touches the pages until
// they are first written, so a block of any size costs almost nothing to get.
#pragma once

#include <cstddef>

namespace kestro {

// `bytes` of zeroed memory, aligned to at least 16 bytes, or null when there
// is none to be had (or `bytes` is 0). Free it with release_zeroed and the
// same `bytes`.
void* allocate_zeroed(std::size_t bytes) noexcept;
void release_zeroed(void* block, std::size_t bytes) noexcept;

}  // namespace kestro
