// Decode throughput, in seconds per pass, for four passes fed in chunks of
// 131072 bytes; memcpy of the same bytes in the same chunks; and the memory
// the decoder needs besides the planes. Run by hand through bench/decode/run.sh:
// numpy_baseline.py starts this program and drives it over a pipe, so that
// every repetition times the decoder, memcpy and the NumPy baseline one after
// the other in the same moments of the machine's load.
//
//   decode_bench            reads commands on stdin, one answer line each:
//     case <key>            makes the case's stream (and its planes' sizes) and
//                           answers its figures: sizes, the bytes the decoder
//                           allocates besides the planes, allocations while decoding
//     decode <pages> <touch>
//                           one timed pass into new planes: pages `small` (as the
//                           library makes them; huge pages refused with
//                           MADV_NOHUGEPAGE in case the system gives them
//                           unasked) or `huge` (asked for with MADV_HUGEPAGE,
//                           over the 2 MiB-aligned part of each plane); touch `warm` (every page of
//                           the planes written before the clock starts, as a
//                           decoder of already-mapped planes sees them) or
//                           `cold` (the planes as a pass gets them: nothing mapped
//                           until written, the faults inside the timed part)
//     memcpy                one timed memcpy of the stream into a mapped buffer
//     checksum              the checksum of the last pass's planes

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>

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
    const auto add = [&](const kestro::Plane& plane) {
        for (std::size_t i = 0; i < plane.size(); ++i) sum += uint64_t{plane[i]} * (i % 65521 + 1);
    };
    for (const auto& p : planes.color) add(p);
    if (planes.infrared) add(*planes.infrared);
    return sum;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void fail(const kestro::ScannerError& e) {
    std::fprintf(stderr, "decode failed: %s\n", kestro::display_string(e).c_str());
    std::exit(1);
}

// Every plane of `planes`, as memory the caller may advise or touch.
template <class F>
void each_plane(kestro::Planes& planes, F&& f) {
    for (auto& p : planes.color) f(p);
    if (planes.infrared) f(*planes.infrared);
}

class Bench {
public:
    explicit Bench(std::shared_ptr<const kestro::CcdCorrection> correction) : correction_(std::move(correction)) {}

    void select(const Case& c) {
        case_ = &c;
        auto probe = kestro::new_decoder(c.layout);
        if (!probe) fail(probe.error());
        bytes_ = probe->block_bytes() * probe->block_count();
        stream_ = make_stream(bytes_, c.layout.sample_bytes);
        target_.assign(bytes_, 1);  // memcpy's target, already mapped
        planes_ = kestro::Planes{};
        kestro::reset_planes(planes_, *probe);
        std::size_t plane_bytes = 0;
        each_plane(planes_, [&](const kestro::Plane& p) { plane_bytes += p.size() * 2; });

        // One untimed pass measures what the decoder allocates beyond the
        // planes (which exist at their final size before it starts).
        const std::size_t live_before = g_live.load();
        g_peak.store(live_before);
        auto decoder = kestro::new_decoder(c.layout);
        if (!decoder) fail(decoder.error());
        if (c.correct) decoder->attach_ccd_correction(correction_);
        const std::size_t allocations_before = g_allocations.load();
        push_all(*decoder);
        const std::size_t push_allocations = g_allocations.load() - allocations_before;
        const std::size_t extra_peak = g_peak.load() - live_before;
        std::printf("case=%s stream_mb=%.1f plane_mb=%.1f extra_bytes=%zu push_allocations=%zu title=%s\n", c.key,
                    static_cast<double>(bytes_) / 1e6, static_cast<double>(plane_bytes) / 1e6, extra_peak,
                    push_allocations, c.title);
    }

    // One pass into new planes; answers its seconds.
    double decode(bool huge, bool warm) {
        auto decoder = kestro::new_decoder(case_->layout);
        if (!decoder) fail(decoder.error());
        if (case_->correct) decoder->attach_ccd_correction(correction_);
        kestro::reset_planes(planes_, *decoder);
        each_plane(planes_, [&](kestro::Plane& p) {
            const auto at = reinterpret_cast<std::uintptr_t>(p.data());
            const std::size_t length = (p.size() * 2 + 4095) / 4096 * 4096;
            if (at % 4096 == 0) madvise(p.data(), length, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
            if (warm) std::memset(p.data(), 0, p.size() * 2);
        });
        const auto t0 = std::chrono::steady_clock::now();
        push_all(*decoder);
        return seconds_since(t0);
    }

    double copy() {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t off = 0; off < bytes_; off += kChunk) {
            std::memcpy(target_.data() + off, stream_.data() + off, std::min(kChunk, bytes_ - off));
        }
        const double s = seconds_since(t0);
        if (target_[bytes_ / 2] != stream_[bytes_ / 2]) std::abort();
        return s;
    }

    uint64_t sum() const { return checksum(planes_); }

private:
    void push_all(kestro::Decoder& decoder) {
        for (std::size_t off = 0; off < bytes_; off += kChunk) {
            const std::size_t n = std::min(kChunk, bytes_ - off);
            auto pushed = decoder.push_block(std::span<const uint8_t>(stream_.data() + off, n), planes_);
            if (!pushed) fail(pushed.error());
        }
        auto flushed = decoder.flush(planes_);  // a no-op once the last block is in
        if (!flushed) fail(flushed.error());
    }

    std::shared_ptr<const kestro::CcdCorrection> correction_;
    const Case* case_ = nullptr;
    std::size_t bytes_ = 0;
    std::vector<uint8_t> stream_;
    std::vector<uint8_t> target_;
    kestro::Planes planes_;
};

}  // namespace

int main() {
    const std::vector<Case> all = cases();
    Bench bench(make_correction());
    bool selected = false;
    std::string command;
    while (std::cin >> command) {
        if (command == "case") {
            std::string key;
            std::cin >> key;
            const auto found = std::find_if(all.begin(), all.end(), [&](const Case& c) { return key == c.key; });
            if (found == all.end()) {
                std::fprintf(stderr, "decode_bench: no case %s\n", key.c_str());
                return 2;
            }
            bench.select(*found);
            selected = true;
        } else if (command == "decode" && selected) {
            std::string pages, touch;
            std::cin >> pages >> touch;
            std::printf("seconds=%.9f\n", bench.decode(pages != "small", touch != "cold"));
        } else if (command == "memcpy" && selected) {
            std::printf("seconds=%.9f\n", bench.copy());
        } else if (command == "checksum" && selected) {
            std::printf("checksum=%llu\n", static_cast<unsigned long long>(bench.sum()));
        } else {
            std::fprintf(stderr, "decode_bench: unknown command %s\n", command.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
