// Counts every allocation through operator new of the program that includes
// this header, so the peak bytes a cleaning adds can be measured. It replaces
// the global operator new and delete: include it from exactly one source file
// of a program. Under ThreadSanitizer, and clang's AddressSanitizer, the
// sanitizer's own operator new is linked in; KESTRO_COUNT_NEW is then 0 and
// the header defines nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define KESTRO_COUNT_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KESTRO_COUNT_NEW 0
#endif
#endif
#ifndef KESTRO_COUNT_NEW
#define KESTRO_COUNT_NEW 1
#endif

#if KESTRO_COUNT_NEW

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kestro::testing {

inline std::atomic<std::size_t> live_bytes{0};
inline std::atomic<std::size_t> peak_bytes{0};
inline constexpr std::size_t COUNT_HEADER = 16;  // keeps the block 16-byte aligned

// Kept out of line: inlined into a replaced operator delete, GCC would see
// the header arithmetic as an access outside the caller's array.
[[gnu::noinline]] inline void* counted_new(std::size_t n) {
    void* raw = std::malloc(n + COUNT_HEADER);
    if (!raw) return nullptr;
    *static_cast<std::size_t*>(raw) = n;
    const std::size_t now = live_bytes.fetch_add(n) + n;
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(raw) + COUNT_HEADER;
}

[[gnu::noinline]] inline void counted_delete(void* p) noexcept {
    if (!p) return;
    void* raw = static_cast<char*>(p) - COUNT_HEADER;
    live_bytes.fetch_sub(*static_cast<std::size_t*>(raw));
    std::free(raw);
}

// The most bytes alive at once while `run` ran, beyond those alive before it.
template <class Run>
std::size_t peak_extra(Run&& run) {
    const std::size_t base = live_bytes.load();
    peak_bytes.store(base);
    run();
    return peak_bytes.load() - base;
}

}  // namespace kestro::testing

void* operator new(std::size_t n) {
    if (void* p = kestro::testing::counted_new(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = kestro::testing::counted_new(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return kestro::testing::counted_new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return kestro::testing::counted_new(n); }
void operator delete(void* p) noexcept { kestro::testing::counted_delete(p); }
void operator delete[](void* p) noexcept { kestro::testing::counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { kestro::testing::counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { kestro::testing::counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { kestro::testing::counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kestro::testing::counted_delete(p); }

#endif  // KESTRO_COUNT_NEW
