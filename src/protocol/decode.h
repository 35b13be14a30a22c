// Decoder: turns the raw byte stream of one pass, fed in chunks of any size,
// into 16-bit planes. 8-bit and big-endian 16-bit samples; several readings
// of a line averaged with rounding; CCDs that read several lines at once with
// a registration gap between them, optionally corrected row by row; planes
// stored transposed and mirrored, so that the strip runs along the columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error/error.h"
#include "protocol/curves.h"
#include "protocol/layout.h"
#include "protocol/planes.h"
#include "util/result.h"

namespace kestro {

// Where one window's samples sit within a group of the stream, in units of
// one slot (`pixels` × lines-at-once samples).
struct ChannelSlot {
    uint32_t first = 0;         // slot of the window's first reading
    uint32_t extra_start = 0;   // slot of its second reading
    uint32_t extra_stride = 0;  // slots between its later readings
    uint32_t readings = 1;      // readings averaged
    uint32_t plane = 0;         // colour plane it fills (0 for the infrared plane)
    bool is_color = true;

    bool operator==(const ChannelSlot&) const = default;
};

// One slot per window, in window order: a group holds the first reading of
// every colour window, then the infrared window, then reading 2 of every
// colour window, reading 3, and so on.
std::vector<ChannelSlot> channel_slots(std::span<const uint8_t> channels, uint8_t readings);

class Decoder {
public:
    // Decodes one chunk of the stream, in stream order, into `planes` (sized
    // by reset_planes). Whole blocks are decoded straight from the chunk; only
    // the bytes of a block that straddles two chunks are carried. Bytes past
    // the last block of the pass are accepted and change nothing. On error the
    // planes and the carried bytes are left as they were.
    //
    // Lines are written to the planes a tile of columns at a time (see
    // flush): a plane row is `lines` samples long, so writing one line at a
    // time would touch every row of every plane for each line. Every line is
    // in the planes once the pass's last block has been decoded.
    Result<void, ScannerError> push_block(std::span<const uint8_t> chunk, Planes& planes);

    // Writes the decoded lines still held in the tile into `planes`. A pass
    // that ends before its last block (short, cancelled or failed) calls this
    // before its planes are read; calling it at any other time is harmless.
    Result<void, ScannerError> flush(Planes& planes);

    // Applies `correction`'s table r to every reading taken by CCD row r (for
    // the rows it has whole 65536-entry tables for) from the next block on;
    // null removes it.
    void attach_ccd_correction(std::shared_ptr<const CcdCorrection> correction);

    // From the next block on, writes every sample stretched from `bits` to the
    // full 16-bit range, exactly as scale_planes_to_full_range would over the
    // finished planes (so the stretch is done while the pass is still being
    // read, not after it); widths other than 1 to 15 bits write samples as read.
    void stretch_to_full_range(uint8_t bits);

    uint32_t pixels() const noexcept { return pixels_; }
    uint32_t lines() const noexcept { return lines_; }
    uint32_t lines_at_once() const noexcept { return lines_at_once_; }
    uint32_t gap() const noexcept { return gap_; }
    std::size_t color_count() const noexcept { return color_count_; }
    std::size_t infrared_count() const noexcept { return infrared_count_; }
    std::span<const ChannelSlot> slots() const noexcept { return slots_; }
    // Bytes of one block (`lines_at_once` × `gap` delivered lines).
    std::size_t block_bytes() const noexcept { return block_bytes_; }
    // Blocks the pass holds, and blocks decoded so far (never more).
    uint64_t block_count() const noexcept { return block_count_; }
    uint64_t blocks_done() const noexcept { return blocks_done_; }
    // Bytes held back because they do not yet make a whole block.
    std::size_t carried() const noexcept { return carry_len_; }
    // Decoded lines not yet written to the planes, and the most the tile holds
    // (0 when blocks are written to the planes directly).
    std::size_t staged_lines() const noexcept { return tile_used_; }
    std::size_t tile_lines() const noexcept { return tile_columns_; }

private:
    friend Result<Decoder, ScannerError> new_decoder(const ImageLayout& layout);
    Decoder() = default;

    Result<void, ScannerError> check_planes(const Planes& planes) const;
    // Decodes `count` consecutive blocks, the first being block `blocks_done_`.
    void decode_blocks(const uint8_t* const* blocks, std::size_t count, Planes& planes);
    // Decodes pixels p0 .. p0 + n - 1 of line `line` of a block for one slot
    // into `out`, in stream pixel order.
    void decode_line(const uint8_t* block, std::size_t line, std::size_t slot, std::size_t p0, std::size_t n,
                     uint16_t* out) const;
    // decode_line, then the full-range stretch when there is one.
    void decode_output(const uint8_t* block, std::size_t line, std::size_t slot, std::size_t p0, std::size_t n,
                       uint16_t* out) const;
    // Writes the tile's lines into the planes and empties it.
    void write_tile(Planes& planes);
    // Output plane k: the colour planes, then the infrared plane.
    uint16_t* output_plane(Planes& planes, std::size_t k) const;

    // Per slot, in slot order: where its reading offsets start in
    // `reading_offsets_`, and the divisor of its rounded average.
    struct SlotPlan {
        std::size_t offsets_at = 0;
        uint64_t divisor_magic = 0;
        std::size_t output = 0;  // output plane index
    };

    std::vector<ChannelSlot> slots_;
    std::vector<SlotPlan> plans_;
    // Byte offsets of each slot's readings from its first reading.
    std::vector<std::ptrdiff_t> reading_offsets_;
    uint32_t pixels_ = 0;
    uint32_t lines_ = 0;
    uint32_t lines_at_once_ = 1;
    uint32_t gap_ = 1;
    std::size_t color_count_ = 0;
    std::size_t infrared_count_ = 0;
    std::size_t slot_samples_ = 0;
    std::size_t group_samples_ = 0;
    uint32_t sample_bytes_ = 1;
    std::size_t block_bytes_ = 0;
    uint64_t block_count_ = 0;
    uint64_t blocks_done_ = 0;
    std::shared_ptr<const CcdCorrection> correction_;
    // The full-range stretch (full_range_table); empty for none.
    std::vector<uint16_t> full_range_;
    std::unique_ptr<uint8_t[]> carry_;
    std::size_t carry_len_ = 0;
    // Decoded lines waiting to be written: per output plane, `tile_columns_`
    // lines of `pixels` samples each, in stream pixel order.
    std::unique_ptr<uint16_t[]> tile_;
    std::size_t tile_columns_ = 0;
    std::size_t tile_used_ = 0;
    std::size_t tile_first_column_ = 0;
    // Without a tile: a few lines of a strip of pixels, decoded before they
    // are written to the planes.
    std::unique_ptr<uint16_t[]> strip_;
};

// A decoder for one pass of `layout`, or an Unsupported "decode" error for a
// stream it cannot decode.
Result<Decoder, ScannerError> new_decoder(const ImageLayout& layout);

// New zeroed planes for the decoder's pass, in place of whatever `planes`
// held: exactly one colour plane per colour window, and an infrared plane only
// when the pass has one. Their memory is not written here (see Plane).
void reset_planes(Planes& planes, const Decoder& decoder);

// A checked read-only view of a finished pass's planes, limited to a number
// of columns.
struct PlaneView {
    std::vector<std::span<const uint16_t>> color;  // colour order, `pixels` × `lines` samples each
    std::span<const uint16_t> infrared;            // empty when the pass has no infrared window
    uint32_t pixels = 0;                           // rows
    uint32_t columns = 0;                          // columns to use: min(`lines`, limit)
    uint32_t lines = 0;                            // the row stride
    uint8_t bits = 0;                              // bits per sample of the pass
};

// Checks `planes` against `layout` and answers a view of its first `limit`
// columns (all of them without a limit). Nothing is decoded or changed.
Result<PlaneView, ScannerError> plane_view(const ImageLayout& layout, const Planes& planes,
                                           std::optional<uint32_t> limit = std::nullopt);

// The table that stretches the codes first..=last of a pass whose largest code
// is `max` to 0..65535, rounding half up; codes at or above `max` become 65535.
std::vector<uint16_t> scale_table_u16(uint16_t first, uint16_t last, uint16_t max);

// The table that stretches every code of a pass of 1 to 15 bits to the full
// 16-bit range; empty for other widths, whose samples stay as they are.
std::vector<uint16_t> full_range_table(uint8_t bits);

// Stretches every sample of a pass of 1 to 15 bits to the full 16-bit range;
// other widths leave the planes as they are.
void scale_planes_to_full_range(Planes& planes, uint8_t bits);

}  // namespace kestro
