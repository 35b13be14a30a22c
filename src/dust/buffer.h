// Working buffers of cleaning. Their entries start undefined: the pass that
// fills a buffer writes every entry before anyone reads it, so zero-filling
// it first would only add a serial sweep over the whole frame. A large
// buffer hands its pages back to the system on the pool's threads before it
// is freed, so that freeing it does not cost the calling thread a sweep of
// its own.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestro::dust {

// Returns the whole pages of [data, data + bytes) to the system, in
// parallel; their contents are lost. Does nothing where the system offers
// no such call.
void discard_pages(void* data, std::size_t bytes);

// Buffers at least this large discard their pages before they are freed.
inline constexpr std::size_t DISCARD_BYTES = std::size_t{4} << 20;

// std::allocator, except that value-initialising an element (as vector(n)
// and resize(n) do) leaves a trivial element undefined, and that a large
// block discards its pages before it is freed.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    void deallocate(T* p, std::size_t n) {
        if (n * sizeof(T) >= DISCARD_BYTES) discard_pages(p, n * sizeof(T));
        std::allocator<T>::deallocate(p, n);
    }
};

template <class T>
using Buffer = std::vector<T, UninitAllocator<T>>;

// Frees a buffer now rather than at the end of its scope.
template <class V>
void release(V& v) {
    V().swap(v);
}

}  // namespace kestro::dust
