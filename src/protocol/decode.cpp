#include "protocol/decode.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <string>

// SSE2 is part of every x86-64 target: GCC and Clang say so with __SSE2__,
// MSVC with _M_X64 (or _M_IX86_FP on 32-bit x86).
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define KESTRO_DECODE_SSE2 1
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "protocol/flags.h"
#include "util/saturating.h"

namespace kestro {

namespace {

constexpr uint8_t kInfraredWindow = 9;

// Whole blocks of one chunk gathered before they are decoded together.
constexpr std::size_t kBatchBlocks = 64;
// Lines written to the planes together, as runs along each plane row.
constexpr std::size_t kRunColumns = 32;
// Pixels of the strip decoded at a time when lines go straight to the planes.
constexpr std::size_t kStripPixels = 256;
// How many eight-row steps ahead the rows being written are prefetched.
constexpr std::size_t kPrefetchSteps = 4;

// The tile. A plane row is `lines` samples long, so a line written straight to
// the planes touches one cache line and one page per pixel and plane. Staging
// up to kRunColumns lines and writing them as runs along each row makes the
// rows cheap to visit. Tile and carry together stay well under 1 MiB; blocks
// that already hold kDirectLines lines or more go straight to the planes.
constexpr std::size_t kMinTileColumns = 8;
constexpr std::size_t kDirectLines = 16;
constexpr std::size_t kTileBudget = 900 * 1024;
constexpr std::size_t kStagingBudget = 960 * 1024;

// A rounded average of up to 255 readings of 16-bit samples is a sum below
// 2^24 divided by at most 255: multiplying by ceil(2^35 / t) and shifting by
// 35 gives the exact quotient over that whole range.
constexpr unsigned kDivShift = 35;

ScannerError decode_error(std::string reason) { return ScannerError::unsupported("decode", std::move(reason)); }

ScannerError block_too_large(uint64_t block_lines, uint32_t pixels) {
    return decode_error(fmt::format("a block of {} lines of {} pixels is too large to decode", block_lines, pixels));
}

struct Shape {
    uint32_t lines_at_once = 1;
    uint32_t gap = 1;
    std::size_t color_count = 0;
    std::size_t infrared_count = 0;
    std::size_t slot_samples = 0;
    std::size_t group_samples = 0;
    std::size_t block_bytes = 0;
    uint64_t block_count = 0;
};

// Everything new_decoder checks and sizes, without allocating.
Result<Shape, ScannerError> decoder_shape(const ImageLayout& layout) {
    if (layout.sample_bytes != 1 && layout.sample_bytes != 2) {
        return err(decode_error(
            fmt::format("{} bytes a sample is neither of the widths 2-11-3 defines", layout.sample_bytes)));
    }
    const ColorInterleaving interleaving(layout.interleaving);
    if (!interleaving.intersects(ColorInterleaving::LINE_WITHOUT_DISTANCE |
                                 ColorInterleaving::MULTILINE_SIMULTANEOUS)) {
        return err(decode_error(fmt::format("{} is not an ordering this decodes yet", debug_string(interleaving))));
    }

    Shape shape;
    if (interleaving.contains(ColorInterleaving::MULTILINE_SIMULTANEOUS) && layout.lines_at_once > 1) {
        if (layout.gap_lines == 0) {
            return err(
                decode_error(fmt::format("a scanning pitch of {} puts all the CCD rows on one output line, so "
                                         "the decoder cannot separate a multi-line read",
                                         layout.y_pitch)));
        }
        shape.lines_at_once = layout.lines_at_once;
        shape.gap = layout.gap_lines;
    }
    const uint64_t block_lines = uint64_t{shape.lines_at_once} * shape.gap;
    if (layout.lines % block_lines != 0) {
        return err(decode_error(
            fmt::format("{} columns is not a whole number of {}-column blocks", layout.lines, block_lines)));
    }
    shape.block_count = layout.lines / block_lines;

    for (const uint8_t id : layout.channels) {
        if (id == kInfraredWindow) {
            ++shape.infrared_count;
        } else {
            ++shape.color_count;
        }
    }
    const uint64_t readings = std::max<uint8_t>(layout.readings, 1);
    const uint64_t slot_count = layout.channels.size() + shape.color_count * (readings - 1);

    // A unit could describe a block larger than any host can buffer; such a
    // layout is refused here rather than wrapping around or failing later.
    // A product that does not fit stays at the largest u64, which no check
    // below lets through.
    constexpr uint64_t kOverflow = std::numeric_limits<uint64_t>::max();
    const uint64_t slot_samples = saturating_mul(layout.pixels, shape.lines_at_once);
    const uint64_t group_samples = saturating_mul(slot_samples, slot_count);
    const uint64_t block_bytes = saturating_mul(group_samples, uint64_t{shape.gap} * layout.sample_bytes);
    if (slot_samples == kOverflow || group_samples == kOverflow || block_bytes == kOverflow ||
        block_bytes > std::numeric_limits<std::size_t>::max() / 2) {
        return err(block_too_large(block_lines, layout.pixels));
    }
    shape.slot_samples = static_cast<std::size_t>(slot_samples);
    shape.group_samples = static_cast<std::size_t>(group_samples);
    shape.block_bytes = static_cast<std::size_t>(block_bytes);
    return shape;
}

// ---- decoding one delivered line of one window -----------------------------

template <uint32_t SampleBytes>
inline uint32_t load_sample(const uint8_t* p) {
    if constexpr (SampleBytes == 1) {
        return *p;
    } else {
        return (uint32_t{p[0]} << 8) | p[1];
    }
}

// What reading pixel p of a window's line needs besides where it starts.
struct Readings {
    std::size_t pixel_step;          // bytes from one pixel's sample to the next's
    const std::ptrdiff_t* offsets;   // byte offsets of every reading from the first (offsets[0] = 0)
    uint32_t count;
    uint32_t half;                   // count / 2, for rounding
    uint64_t magic;                  // ceil(2^kDivShift / count)
};

template <uint32_t SampleBytes, bool Correct, bool Single>
void decode_range_scalar(const uint8_t* first, const uint16_t* table, const Readings& r, std::size_t n, uint16_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t* at = first + i * r.pixel_step;
        uint32_t value;
        if constexpr (Single) {
            value = load_sample<SampleBytes>(at);
            if constexpr (Correct) value = table[value];
        } else {
            uint32_t sum = 0;
            for (uint32_t j = 0; j < r.count; ++j) {
                uint32_t v = load_sample<SampleBytes>(at + r.offsets[j]);
                if constexpr (Correct) v = table[v];
                sum += v;
            }
            value = static_cast<uint32_t>(((sum + r.half) * r.magic) >> kDivShift);
        }
        out[i] = static_cast<uint16_t>(value);
    }
}

// Decodes `n` pixels of one line of one window, starting with the pixel
// whose first reading is at `first`, into `out` in stream order. `table` is
// the CCD row table of the line, or null.
template <uint32_t SampleBytes>
void decode_range(const uint8_t* first, const uint16_t* table, const Readings& r, std::size_t n, uint16_t* out) {
    const bool single = r.count == 1;
    if (table) {
        single ? decode_range_scalar<SampleBytes, true, true>(first, table, r, n, out)
               : decode_range_scalar<SampleBytes, true, false>(first, table, r, n, out);
        return;
    }
    if (!single) {
        decode_range_scalar<SampleBytes, false, false>(first, nullptr, r, n, out);
        return;
    }
    std::size_t i = 0;
#if defined(KESTRO_DECODE_SSE2)
    if (r.pixel_step == SampleBytes) {
        // Adjacent samples: byte-swap (16-bit) or widen (8-bit) eight at a time.
        for (; i + 8 <= n; i += 8) {
            __m128i v;
            if constexpr (SampleBytes == 1) {
                v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + i)),
                                      _mm_setzero_si128());
            } else {
                const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 2 * i));
                v = _mm_or_si128(_mm_slli_epi16(raw, 8), _mm_srli_epi16(raw, 8));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        }
    }
#endif
    decode_range_scalar<SampleBytes, false, true>(first + i * r.pixel_step, nullptr, r, n - i, out + i);
}

// ---- writing decoded lines to a plane ---------------------------------------

// Writes `count` decoded lines (each `n` samples in stream pixel order) as
// columns of a plane: pixel p of line c goes to the row `p` rows above `row0`
// (the row of the lines' first pixel), column c. Eight pixels of eight lines
// are transposed in registers and stored as eight runs of eight columns, so
// each plane row is visited once per eight lines or fewer. `backward` visits
// the rows in the opposite order, which lets a write that follows another
// find the other's last rows still in the cache.
void write_columns(const uint16_t* const* columns, std::size_t count, uint16_t* row0, std::size_t row_stride,
                   std::size_t n, bool backward) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(row_stride);
    const auto scalar = [&](std::size_t p0, std::size_t p1, std::size_t c0) {
        for (std::size_t p = p0; p < p1; ++p) {
            uint16_t* row = row0 - static_cast<std::ptrdiff_t>(p) * stride;
            for (std::size_t c = c0; c < count; ++c) row[c] = columns[c][p];
        }
    };
    const std::size_t steps = n / 8;
    const std::size_t tail = steps * 8;
    if (backward) scalar(tail, n, 0);
    for (std::size_t s = 0; s < steps; ++s) {
        const std::size_t p = 8 * (backward ? steps - 1 - s : s);
        std::size_t c = 0;
#if defined(KESTRO_DECODE_SSE2)
        uint16_t* row = row0 - static_cast<std::ptrdiff_t>(p) * stride;
        if (s + kPrefetchSteps < steps) {
            // The rows are far apart, so no hardware prefetcher sees them
            // coming: ask for the rows of a later step (both ends of each run)
            // while this one is written.
            const std::size_t ahead_p = 8 * (backward ? steps - 1 - s - kPrefetchSteps : s + kPrefetchSteps);
            const uint16_t* ahead = row0 - static_cast<std::ptrdiff_t>(ahead_p) * stride;
            for (int k = 0; k < 8; ++k) {
                __builtin_prefetch(ahead - k * stride, 1, 3);
                __builtin_prefetch(ahead - k * stride + count - 1, 1, 3);
            }
        }
        const auto load = [&](std::size_t col) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns[col] + p));
        };
        for (; c + 8 <= count; c += 8) {
            const __m128i r0 = load(c), r1 = load(c + 1), r2 = load(c + 2), r3 = load(c + 3);
            const __m128i r4 = load(c + 4), r5 = load(c + 5), r6 = load(c + 6), r7 = load(c + 7);
            const __m128i a0 = _mm_unpacklo_epi16(r0, r1), a1 = _mm_unpackhi_epi16(r0, r1);
            const __m128i a2 = _mm_unpacklo_epi16(r2, r3), a3 = _mm_unpackhi_epi16(r2, r3);
            const __m128i a4 = _mm_unpacklo_epi16(r4, r5), a5 = _mm_unpackhi_epi16(r4, r5);
            const __m128i a6 = _mm_unpacklo_epi16(r6, r7), a7 = _mm_unpackhi_epi16(r6, r7);
            const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
            const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
            const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
            const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
            const __m128i o[8] = {
                _mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4), _mm_unpacklo_epi64(b1, b5),
                _mm_unpackhi_epi64(b1, b5), _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7),
            };
            for (int k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(row - k * stride + c), o[k]);
        }
        if (c + 4 <= count) {
            const __m128i r0 = load(c), r1 = load(c + 1), r2 = load(c + 2), r3 = load(c + 3);
            const __m128i a0 = _mm_unpacklo_epi16(r0, r1), a1 = _mm_unpackhi_epi16(r0, r1);
            const __m128i a2 = _mm_unpacklo_epi16(r2, r3), a3 = _mm_unpackhi_epi16(r2, r3);
            const __m128i o[4] = {
                // clang-format off
                _mm_unpacklo_epi32(a0, a2), _mm_unpackhi_epi32(a0, a2),
                _mm_unpacklo_epi32(a1, a3), _mm_unpackhi_epi32(a1, a3),
                // clang-format on
            };
            for (int k = 0; k < 4; ++k) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(row - (2 * k) * stride + c), o[k]);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(row - (2 * k + 1) * stride + c),
                                 _mm_unpackhi_epi64(o[k], o[k]));
            }
            c += 4;
        }
#endif
        if (c < count) scalar(p, p + 8, c);
    }
    if (!backward) scalar(tail, n, 0);
}

}  // namespace

// ---- decoder ------------------------------------------------------------------

std::vector<ChannelSlot> channel_slots(std::span<const uint8_t> channels, uint8_t readings) {
    const uint32_t n = static_cast<uint32_t>(channels.size());
    const uint32_t nc = static_cast<uint32_t>(
        std::count_if(channels.begin(), channels.end(), [](uint8_t id) { return id != kInfraredWindow; }));
    const uint32_t r = std::max<uint32_t>(readings, 1);

    std::vector<ChannelSlot> slots;
    slots.reserve(n);
    uint32_t color = 0;
    for (const uint8_t id : channels) {
        if (id == kInfraredWindow) {
            slots.push_back(ChannelSlot{nc, 0, 0, 1, 0, false});
        } else {
            slots.push_back(ChannelSlot{color, color + n, nc, r, color, true});
            ++color;
        }
    }
    return slots;
}

Result<Decoder, ScannerError> new_decoder(const ImageLayout& layout) {
    auto shape = decoder_shape(layout);
    KESTRO_TRY(shape);

    Decoder d;
    d.slots_ = channel_slots(layout.channels, layout.readings);
    d.pixels_ = layout.pixels;
    d.lines_ = layout.lines;
    d.lines_at_once_ = shape->lines_at_once;
    d.gap_ = shape->gap;
    d.color_count_ = shape->color_count;
    d.infrared_count_ = shape->infrared_count;
    d.slot_samples_ = shape->slot_samples;
    d.group_samples_ = shape->group_samples;
    d.sample_bytes_ = layout.sample_bytes;
    d.block_bytes_ = shape->block_bytes;
    d.block_count_ = shape->block_count;
    const std::size_t block_lines = std::size_t{d.lines_at_once_} * d.gap_;
    if (d.block_bytes_ > 0) {
        d.carry_.reset(new (std::nothrow) uint8_t[d.block_bytes_]);
        if (!d.carry_) return err(block_too_large(block_lines, d.pixels_));
    }

    // Byte offsets of every slot's readings from its first, laid out slot
    // after slot.
    const std::size_t slot_bytes = d.slot_samples_ * d.sample_bytes_;
    for (const ChannelSlot& slot : d.slots_) {
        d.plans_.push_back(Decoder::SlotPlan{
            d.reading_offsets_.size(),
            ((uint64_t{1} << kDivShift) + slot.readings - 1) / slot.readings,
            slot.is_color ? slot.plane : d.color_count_,
        });
        d.reading_offsets_.push_back(0);
        const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(slot.first * slot_bytes);
        for (uint32_t j = 1; j < slot.readings; ++j) {
            const std::size_t position = slot.extra_start + std::size_t{slot.extra_stride} * (j - 1);
            d.reading_offsets_.push_back(static_cast<std::ptrdiff_t>(position * slot_bytes) - first);
        }
    }

    const std::size_t outputs = d.color_count_ + (d.infrared_count_ > 0 ? 1 : 0);
    if (block_lines < kDirectLines && d.block_count_ > 1 && outputs > 0 && d.pixels_ > 0 &&
        d.block_bytes_ < kStagingBudget) {
        const uint64_t column_bytes = uint64_t{d.pixels_} * outputs * sizeof(uint16_t);
        const std::size_t budget = std::min(kTileBudget, kStagingBudget - d.block_bytes_);
        std::size_t columns = static_cast<std::size_t>(std::min<uint64_t>(kRunColumns, budget / column_bytes));
        // Whole blocks, and when possible a multiple of four lines (the
        // narrowest run written without a scalar tail).
        const std::size_t unit = std::lcm(block_lines, std::size_t{4});
        columns -= columns >= unit ? columns % unit : columns % block_lines;
        if (columns >= kMinTileColumns) {
            // Without the tile the decoder is slower, never wrong.
            d.tile_.reset(new (std::nothrow) uint16_t[columns * d.pixels_ * outputs]);
            if (d.tile_) d.tile_columns_ = columns;
        }
    }
    if (d.tile_columns_ == 0 && d.pixels_ > 0 && outputs > 0) {
        d.strip_.reset(new (std::nothrow) uint16_t[kRunColumns * kStripPixels]);
        if (!d.strip_) return err(block_too_large(block_lines, d.pixels_));
    }
    return d;
}

void Decoder::attach_ccd_correction(std::shared_ptr<const CcdCorrection> correction) {
    correction_ = std::move(correction);
}

void Decoder::stretch_to_full_range(uint8_t bits) { full_range_ = full_range_table(bits); }

Result<void, ScannerError> Decoder::check_planes(const Planes& planes) const {
    if (planes.color.size() != color_count_) {
        return err(decode_error(fmt::format("the output holds {} color planes and this stream needs {}",
                                            planes.color.size(), color_count_)));
    }
    const uint64_t need = uint64_t{pixels_} * lines_;
    for (std::size_t i = 0; i < planes.color.size(); ++i) {
        if (planes.color[i].size() < need) {
            return err(decode_error(fmt::format("color plane {} holds {} samples and this stream needs {}", i,
                                                planes.color[i].size(), need)));
        }
    }
    const uint64_t infrared_need = saturating_mul(need, infrared_count_);
    const std::size_t infrared_len = planes.infrared ? planes.infrared->size() : 0;
    if (infrared_len < infrared_need) {
        return err(decode_error(
            fmt::format("the infrared output holds {} samples and this stream needs {}", infrared_len, infrared_need)));
    }
    return {};
}

Result<void, ScannerError> Decoder::push_block(std::span<const uint8_t> chunk, Planes& planes) {
    KESTRO_TRY(check_planes(planes));
    // A pass without samples has nothing to decode: its bytes change nothing.
    if (block_bytes_ == 0 || chunk.empty()) return {};

    const uint8_t* data = chunk.data();
    std::size_t left = chunk.size();
    const uint8_t* batch[kBatchBlocks];
    std::size_t batched = 0;

    if (carry_len_ > 0) {
        const std::size_t take = std::min(left, block_bytes_ - carry_len_);
        std::memcpy(carry_.get() + carry_len_, data, take);
        carry_len_ += take;
        data += take;
        left -= take;
        if (carry_len_ < block_bytes_) return {};
        batch[batched++] = carry_.get();
    }
    while (left >= block_bytes_) {
        batch[batched++] = data;
        data += block_bytes_;
        left -= block_bytes_;
        if (batched == kBatchBlocks) {
            decode_blocks(batch, batched, planes);
            batched = 0;
        }
    }
    if (batched > 0) decode_blocks(batch, batched, planes);

    // The carried block (if any) is decoded by now, so the carry can take the
    // tail of this chunk.
    if (left > 0) std::memcpy(carry_.get(), data, left);
    carry_len_ = left;
    return {};
}

Result<void, ScannerError> Decoder::flush(Planes& planes) {
    KESTRO_TRY(check_planes(planes));
    write_tile(planes);
    return {};
}

uint16_t* Decoder::output_plane(Planes& planes, std::size_t k) const {
    return k < color_count_ ? planes.color[k].data() : planes.infrared->data();
}

void Decoder::decode_line(const uint8_t* block, std::size_t line, std::size_t slot, std::size_t p0, std::size_t n,
                          uint16_t* out) const {
    // Line i of a block comes from group i mod G and CCD row i div G; pixel p
    // of a slot's reading is sample L × p + r of that slot.
    const ChannelSlot& s = slots_[slot];
    const std::size_t g = line % gap_;
    const std::size_t r = line / gap_;
    const std::size_t sample = s.first * slot_samples_ + g * group_samples_ + r + lines_at_once_ * p0;
    const uint16_t* table =
        correction_ && r < correction_->tables.size() && correction_->tables[r].size() >= kCcdTableSize
            ? correction_->tables[r].data()
            : nullptr;
    const SlotPlan& plan = plans_[slot];
    const Readings readings{
        std::size_t{lines_at_once_} * sample_bytes_,
        reading_offsets_.data() + plan.offsets_at,
        s.readings,
        s.readings / 2,
        plan.divisor_magic,
    };
    if (sample_bytes_ == 1) {
        decode_range<1>(block + sample, table, readings, n, out);
    } else {
        decode_range<2>(block + 2 * sample, table, readings, n, out);
    }
}

void Decoder::decode_output(const uint8_t* block, std::size_t line, std::size_t slot, std::size_t p0, std::size_t n,
                            uint16_t* out) const {
    decode_line(block, line, slot, p0, n, out);
    if (full_range_.empty()) return;
    // The line is still in the cache here; after the pass the planes are not.
    const uint16_t* table = full_range_.data();
    for (std::size_t i = 0; i < n; ++i) out[i] = table[out[i]];
}

void Decoder::decode_blocks(const uint8_t* const* blocks, std::size_t count, Planes& planes) {
    if (blocks_done_ >= block_count_) return;
    count = static_cast<std::size_t>(std::min<uint64_t>(count, block_count_ - blocks_done_));
    const std::size_t block_lines = std::size_t{lines_at_once_} * gap_;

    if (tile_columns_ > 0) {
        // Decode each line into the tile; write the tile out when it is full
        // and after the pass's last block.
        const std::size_t region = std::size_t{pixels_} * tile_columns_;
        for (std::size_t b = 0; b < count; ++b) {
            if (tile_used_ == 0) tile_first_column_ = static_cast<std::size_t>(blocks_done_) * block_lines;
            for (std::size_t i = 0; i < block_lines; ++i) {
                for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
                    uint16_t* line = tile_.get() + plans_[slot].output * region + (tile_used_ + i) * pixels_;
                    decode_output(blocks[b], i, slot, 0, pixels_, line);
                }
            }
            tile_used_ += block_lines;
            ++blocks_done_;
            if (tile_used_ == tile_columns_ || blocks_done_ == block_count_) write_tile(planes);
        }
        return;
    }

    // Straight to the planes: a strip of pixels of up to kRunColumns lines at
    // a time is decoded into the strip buffer and written out as runs.
    const std::size_t first_column = static_cast<std::size_t>(blocks_done_) * block_lines;
    const std::size_t columns = count * block_lines;
    const uint16_t* strip_lines[kRunColumns];
    for (std::size_t c = 0; c < kRunColumns; ++c) strip_lines[c] = strip_.get() + c * kStripPixels;
    for (std::size_t done = 0; done < columns; done += kRunColumns) {
        const std::size_t n = std::min(kRunColumns, columns - done);
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            uint16_t* plane = output_plane(planes, plans_[slot].output) + first_column + done;
            for (std::size_t p0 = 0; p0 < pixels_; p0 += kStripPixels) {
                const std::size_t width = std::min<std::size_t>(kStripPixels, pixels_ - p0);
                for (std::size_t c = 0; c < n; ++c) {
                    const std::size_t column = done + c;
                    decode_output(blocks[column / block_lines], column % block_lines, slot, p0, width,
                                  strip_.get() + c * kStripPixels);
                }
                write_columns(strip_lines, n, plane + (pixels_ - 1 - p0) * std::size_t{lines_}, lines_, width, false);
            }
        }
    }
    blocks_done_ += count;
}

void Decoder::write_tile(Planes& planes) {
    if (tile_used_ == 0) return;
    const std::size_t region = std::size_t{pixels_} * tile_columns_;
    const uint16_t* tile_lines[kRunColumns];
    // Alternate tiles visit the rows in opposite orders.
    const bool backward = (tile_first_column_ / tile_columns_) % 2 == 1;
    const std::size_t outputs = color_count_ + (infrared_count_ > 0 ? 1 : 0);
    for (std::size_t j = 0; j < outputs; ++j) {
        const std::size_t k = backward ? outputs - 1 - j : j;
        for (std::size_t c = 0; c < tile_used_; ++c) tile_lines[c] = tile_.get() + k * region + c * pixels_;
        uint16_t* plane = output_plane(planes, k) + tile_first_column_;
        write_columns(tile_lines, tile_used_, plane + std::size_t{pixels_ - 1} * lines_, lines_, pixels_, backward);
    }
    tile_used_ = 0;
}

// ---- planes -------------------------------------------------------------------

void reset_planes(Planes& planes, const Decoder& decoder) {
    // Fresh planes every pass, even where the sizes match: their memory is
    // zero without being written (so the first READ need not wait for the
    // planes to be cleared), and whatever this pass does not reach stays zero
    // whatever an earlier pass left there.
    const std::size_t samples = std::size_t{decoder.pixels()} * decoder.lines();
    planes.color.clear();
    planes.infrared.reset();
    planes.color.reserve(decoder.color_count());
    for (std::size_t i = 0; i < decoder.color_count(); ++i) planes.color.emplace_back(samples);
    const std::size_t infrared = samples * decoder.infrared_count();
    if (infrared > 0) planes.infrared.emplace(infrared);
}

Result<PlaneView, ScannerError> plane_view(const ImageLayout& layout, const Planes& planes,
                                           std::optional<uint32_t> limit) {
    auto shape = decoder_shape(layout);
    KESTRO_TRY(shape);
    if (planes.color.size() != shape->color_count) {
        return err(decode_error(fmt::format("{} color planes is not the {} this layout describes", planes.color.size(),
                                            shape->color_count)));
    }
    const uint64_t need = uint64_t{layout.pixels} * layout.lines;
    for (std::size_t i = 0; i < planes.color.size(); ++i) {
        if (planes.color[i].size() < need) {
            return err(decode_error(fmt::format("color plane {} is {} samples, short of the {} this layout describes",
                                                i, planes.color[i].size(), need)));
        }
    }
    const uint64_t infrared_need = saturating_mul(need, shape->infrared_count);
    const std::size_t infrared_len = planes.infrared ? planes.infrared->size() : 0;
    if (infrared_len < infrared_need) {
        return err(decode_error(
            fmt::format("{} infrared samples is short of the {} this layout describes", infrared_len, infrared_need)));
    }

    PlaneView view;
    view.color.reserve(planes.color.size());
    for (const auto& plane : planes.color) view.color.emplace_back(plane.data(), static_cast<std::size_t>(need));
    if (infrared_need > 0) {
        view.infrared = std::span<const uint16_t>(planes.infrared->data(), static_cast<std::size_t>(infrared_need));
    }
    view.pixels = layout.pixels;
    view.lines = layout.lines;
    view.columns = std::min(layout.lines, limit.value_or(layout.lines));
    view.bits = layout.bits;
    return view;
}

std::vector<uint16_t> scale_table_u16(uint16_t first, uint16_t last, uint16_t max) {
    std::vector<uint16_t> table;
    if (last < first) return table;
    table.reserve(std::size_t{last} - first + 1);
    for (uint32_t v = first; v <= last; ++v) {
        if (max == 0 || v >= max) {
            table.push_back(65535);
        } else {
            table.push_back(static_cast<uint16_t>((v * 65535u + max / 2u) / max));
        }
    }
    return table;
}

std::vector<uint16_t> full_range_table(uint8_t bits) {
    if (bits < 1 || bits > 15) return {};
    return scale_table_u16(0, 65535, static_cast<uint16_t>((1u << bits) - 1));
}

void scale_planes_to_full_range(Planes& planes, uint8_t bits) {
    const std::vector<uint16_t> table = full_range_table(bits);
    if (table.empty()) return;
    const auto stretch = [&](Plane& plane) {
        for (uint16_t& v : plane) v = table[v];
    };
    for (auto& plane : planes.color) stretch(plane);
    if (planes.infrared) stretch(*planes.infrared);
}

}  // namespace kestro
