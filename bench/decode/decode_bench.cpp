// Decode throughput, in MB/s of raw stream, for four passes fed in chunks of
// 131072 bytes, against memcpy of the same bytes in the same chunks; and the
// memory the decoder needs besides the planes; each figure is the median of
// the same number of runs (7 unless given). Run by hand (bench/decode/run.sh
// also times the NumPy version of the same transform and prints the ratios).
//
//   decode_bench [cases] [runs]
//
// Each case prints one line of key=value figures; the checksum lets the
// driver compare the planes with the NumPy version's.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "protocol/caps/caps.h"
#include "protocol/curves.h"
#include "protocol/decode.h"

// ---- allocation accounting: every operator new goes through here ----------

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_allocations{0};

constexpr std::size_t kHeader = 16;  // keeps the alignment malloc gives

void* counted_alloc(std::size_t n) {
    auto* base = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (!base) return nullptr;
    std::memcpy(base, &n, sizeof n);
    const std::size_t live = g_live.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    g_allocations.fetch_add(1);
    return base + kHeader;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    auto* base = static_cast<unsigned char*>(p) - kHeader;
    std::size_t n = 0;
    std::memcpy(&n, base, sizeof n);
    g_live.fetch_sub(n);
    std::free(base);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

// ---- the cases ------------------------------------------------------------

namespace {

using kestro::ImageLayout;

constexpr std::size_t kChunk = 131072;
constexpr int kRuns = 7;  // unless given

// A 4000-dpi 35 mm frame of the LS-5000: 3946 pixels across the strip,
// 5782 lines along it. The multi-line case rounds the lines down to whole
// blocks of 3 CCD rows × 8 lines of registration gap.
constexpr uint32_t kPixels = 3946;
constexpr uint32_t kLines = 5782;

struct Case {
    const char* key;
    const char* title;
    ImageLayout layout;
    bool correct;  // attach a 3-row CCD correction
};

ImageLayout layout(std::vector<uint8_t> channels, uint8_t sample_bytes, uint8_t readings, uint8_t interleaving,
                   uint8_t lines_at_once, uint32_t gap, uint32_t lines) {
    ImageLayout l;
    l.channels = std::move(channels);
    l.pixels = kPixels;
    l.lines = lines;
    l.sample_bytes = sample_bytes;
    l.bits = sample_bytes == 1 ? 8 : 14;
    l.readings = readings;
    l.interleaving = interleaving;
    l.lines_at_once = lines_at_once;
    l.gap_lines = gap;
    return l;
}

std::vector<Case> cases() {
    return {
        {"a", "RGBI 16-bit, 1 reading", layout({1, 2, 3, 9}, 2, 1, 0x02, 1, 0, kLines), false},
        {"b", "RGBI 16-bit, 4 readings", layout({1, 2, 3, 9}, 2, 4, 0x02, 1, 0, kLines), false},
        {"c", "RGB 8-bit line-interleaved", layout({1, 2, 3}, 1, 1, 0x02, 1, 0, kLines), false},
        {"d", "RGBI 16-bit multi-line (3 rows, gap 8), corrected",
         layout({1, 2, 3, 9}, 2, 1, 0x40, 3, 8, kLines / 24 * 24), true},
    };
}

// The synthetic stream: sample k (16-bit, 14 bits used) or byte k (8-bit) is
// a multiplicative hash of k. numpy_baseline.py builds the same bytes.
std::vector<uint8_t> make_stream(std::size_t bytes, uint8_t sample_bytes) {
    std::vector<uint8_t> s(bytes);
    if (sample_bytes == 1) {
        for (std::size_t k = 0; k < bytes; ++k) s[k] = static_cast<uint8_t>((uint32_t(k) * 2654435761u) >> 24);
    } else {
        for (std::size_t k = 0; k < bytes / 2; ++k) {
            const uint32_t v = (uint32_t(k) * 2654435761u) >> 18;
            s[2 * k] = static_cast<uint8_t>(v >> 8);
            s[2 * k + 1] = static_cast<uint8_t>(v);
        }
    }
    return s;
}

// The correction from CcdData words for 3 rows × 3 channels × 9 points
// (point k of row r and channel c is min(65535, 8192 k + 40 r k + 13 c)),
// channel 0: every row onto row 1.
std::shared_ptr<const kestro::CcdCorrection> make_correction() {
    constexpr std::size_t rows = 3, channels = 3, points = 9;
    std::vector<uint16_t> words;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t k = 0; k < points; ++k)
                words.push_back(static_cast<uint16_t>(std::min<std::size_t>(65535, 8192 * k + 40 * r * k + 13 * c)));
    kestro::CcdMeasurementPage page;
    page.channels = channels;
    page.points.assign(points, 0);
    auto correction = kestro::ccd_row_correction(page, words, rows, 0);
    if (!correction) std::abort();
    return std::make_shared<const kestro::CcdCorrection>(std::move(*correction));
}

// Σ v_i × (i mod 65521 + 1) over every plane, wrapping at 2^64.
uint64_t checksum(const kestro::Planes& planes) {
    uint64_t sum = 0;
    const auto add = [&](const std::vector<uint16_t>& plane) {
        for (std::size_t i = 0; i < plane.size(); ++i) sum += uint64_t{plane[i]} * (i % 65521 + 1);
    };
    for (const auto& p : planes.color) add(p);
    if (planes.infrared) add(*planes.infrared);
    return sum;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void fail(const kestro::ScannerError& e) {
    std::fprintf(stderr, "decode failed: %s\n", kestro::display_string(e).c_str());
    std::exit(1);
}

void run(const Case& c, std::shared_ptr<const kestro::CcdCorrection> correction, int runs) {
    auto probe = kestro::new_decoder(c.layout);
    if (!probe) fail(probe.error());
    const std::size_t bytes = probe->block_bytes() * probe->block_count();
    const std::vector<uint8_t> stream = make_stream(bytes, c.layout.sample_bytes);

    kestro::Planes planes;
    kestro::reset_planes(planes, *probe);
    std::size_t plane_bytes = 0;
    for (const auto& p : planes.color) plane_bytes += p.size() * 2;
    if (planes.infrared) plane_bytes += planes.infrared->size() * 2;

    // memcpy of the same bytes, in the same chunks, into a buffer of the
    // stream's size that is already mapped.
    std::vector<uint8_t> target(bytes, 1);

    // Decoder and memcpy runs alternate, so that both see the same machine.
    // The first decoder run also measures what the decoder allocates beyond
    // the planes (which already exist at their final size).
    std::vector<double> decode_s;
    std::vector<double> copy_s;
    std::size_t extra_peak = 0;
    std::size_t push_allocations = 0;
    for (int run = 0; run < runs; ++run) {
        const std::size_t live_before = g_live.load();
        g_peak.store(live_before);
        auto decoder = kestro::new_decoder(c.layout);
        if (!decoder) fail(decoder.error());
        if (c.correct) decoder->attach_ccd_correction(correction);
        kestro::reset_planes(planes, *decoder);

        const std::size_t allocations_before = g_allocations.load();
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t off = 0; off < bytes; off += kChunk) {
            const std::size_t n = std::min(kChunk, bytes - off);
            auto pushed = decoder->push_block(std::span<const uint8_t>(stream.data() + off, n), planes);
            if (!pushed) fail(pushed.error());
        }
        auto flushed = decoder->flush(planes);  // a no-op once the last block is in
        if (!flushed) fail(flushed.error());
        const double elapsed = seconds_since(t0);
        if (run == 0) {
            push_allocations = g_allocations.load() - allocations_before;
            extra_peak = g_peak.load() - live_before;
        }
        decode_s.push_back(elapsed);

        t0 = std::chrono::steady_clock::now();
        for (std::size_t off = 0; off < bytes; off += kChunk) {
            std::memcpy(target.data() + off, stream.data() + off, std::min(kChunk, bytes - off));
        }
        copy_s.push_back(seconds_since(t0));
        if (target[bytes / 2] != stream[bytes / 2]) std::abort();
    }

    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("case=%s stream_mb=%.1f plane_mb=%.1f decode_mbps=%.0f memcpy_mbps=%.0f extra_bytes=%zu "
                "push_allocations=%zu checksum=%llu title=%s\n",
                c.key, mb, static_cast<double>(plane_bytes) / 1e6, mb / median(decode_s), mb / median(copy_s),
                extra_peak, push_allocations, static_cast<unsigned long long>(checksum(planes)), c.title);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const auto correction = make_correction();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : kRuns;
    for (const Case& c : cases()) {
        if (argc > 1 && std::string(argv[1]).find(c.key) == std::string::npos) continue;
        run(c, correction, runs);
    }
    return 0;
}
