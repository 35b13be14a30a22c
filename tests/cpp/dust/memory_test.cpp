// Peak memory of a cleaning: every allocation through operator new in this
// test program is counted, so the live bytes a cleaning adds can be bounded.
// Under ThreadSanitizer, and clang's AddressSanitizer, the sanitizer's own
// operator new is linked in and the count is left out.
#include <gtest/gtest.h>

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
#include <cstdlib>
#include <new>

#include "dust/log_table.h"
#include "dust/remove.h"
#include "scan/clean.h"
#include "synthetic_frame.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};
constexpr std::size_t HEADER = 16;  // keeps the block 16-byte aligned

// Kept out of line: inlined into a replaced operator delete, GCC would see
// the header arithmetic as an access outside the caller's array.
[[gnu::noinline]] void* counted_new(std::size_t n) {
    void* raw = std::malloc(n + HEADER);
    if (!raw) return nullptr;
    *static_cast<std::size_t*>(raw) = n;
    const std::size_t now = live_bytes.fetch_add(n) + n;
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(raw) + HEADER;
}

[[gnu::noinline]] void counted_delete(void* p) noexcept {
    if (!p) return;
    void* raw = static_cast<char*>(p) - HEADER;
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

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_new(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_new(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace kestro {
namespace {

// Besides the planes and the defect list with its results, at most two float
// buffers and four byte masks of the frame's size are alive at once.
TEST(CleanMemory, AtMostTwoFloatBuffersAndFourByteMasks) {
    const std::size_t rows = 1000, columns = 1000, n = rows * columns;
    const testing::SyntheticFrame frame = testing::make_synthetic_frame(rows, columns, 0.005, 11);
    init_log_table();

    std::vector<uint16_t> red = frame.color[0], green = frame.color[1], blue = frame.color[2];
    const auto cal = calibrate_infrared_crosstalk(red, frame.infrared, rows, columns);
    ASSERT_TRUE(cal.has_value());
    std::size_t rebuilt = 0;
    const std::size_t removal = peak_extra([&] {
        rebuilt = remove_dust(red, green, blue, frame.infrared, *cal, rows, columns, {4000, 0.97f, 0, false});
    });
    ASSERT_GT(rebuilt, frame.dusty / 2);
    // The defect list and its results come only after the masks are freed,
    // and with a small share of the frame listed they take far less than the
    // masks did.
    const std::size_t bound = 2 * sizeof(float) * n + 4 * n + (64 << 10);
    EXPECT_LE(removal, bound) << "peak " << removal << " bytes for " << n << " pixels";
    // Not vacuous: the two float buffers and some masks were there.
    EXPECT_GE(removal, 2 * sizeof(float) * n + 2 * n);

    Planes planes;
    for (const auto& c : frame.color) planes.color.push_back(c);
    planes.infrared = frame.infrared;
    ImageLayout layout;
    layout.channels = {1, 2, 3, 9};
    layout.pixels = rows;
    layout.lines = columns;
    layout.dpi = 4000;
    const std::size_t whole = peak_extra([&] { ASSERT_TRUE(clean_frame(planes, layout, ScannerModel::LS8000).ok()); });
    EXPECT_LE(whole, bound) << "peak " << whole << " bytes for " << n << " pixels";
}

}  // namespace
}  // namespace kestro

#endif  // KESTRO_COUNT_NEW
