// Memory that reads as zero without having been written: large blocks are
// fresh anonymous pages of their own, smaller ones come from calloc. Nothing
// touches the pages until they are first written, so a block of any size
// costs almost nothing to get, and its pages are faulted in as it is filled.
#pragma once

#include <cstddef>

namespace kestro {

// `bytes` of zeroed memory, aligned to at least 16 bytes, or null when there
// is none to be had (or `bytes` is 0). Free it with release_zeroed and the
// same `bytes`.
void* allocate_zeroed(std::size_t bytes) noexcept;
void release_zeroed(void* block, std::size_t bytes) noexcept;

}  // namespace kestro
