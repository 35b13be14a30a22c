/*
 * Builds and parses big-endian frame pages: the boundary page of rectangles, the type 2 boundary
 * page of frame positions and the perforation information reply. Builders write a 16-bit length
 * and a one-byte count before the records. Parsers answer nullopt, never a partial list, when the
 * length, count or buffer size disagree.
 */
#include "protocol/frames.h"

#include <fmt/format.h>

#include "protocol/big_endian.h"
#include "util/byte_reader.h"

namespace kestro {

namespace {

// Both tables count their records in one byte.
Result<void, ScannerError> check_count(std::size_t n, const char* op) {
    // Zero frames fail under "frame table" whatever `op` is, and more than 255 fail under `op`.
    if (n == 0)
        return err(ScannerError::unsupported("frame table", "no frames were measured, so there is no table to send"));
    if (n > 255)
        return err(ScannerError::unsupported(op, fmt::format("{} frames cannot fit the one-byte count field", n)));
    return {};
}

// An exclusive end on the wire as an inclusive one; 0 stays 0.
uint32_t inclusive_end(uint32_t end) { return end == 0 ? 0 : end - 1; }

}  // namespace

std::string debug_string(const Rect& rect) {
    return fmt::format("Rect {{ top: {}, left: {}, bottom: {}, right: {} }}", rect.top, rect.left, rect.bottom,
                       rect.right);
}

std::string debug_string(const FramePosition& p) {
    return fmt::format("FramePosition {{ top: {}, perf_number: {}, perf_decimal: {}, pulse_number: {} }}", p.top,
                       p.perf_number, p.perf_decimal, p.pulse_number);
}

std::string debug_string(const PerforationInformation& p) {
    return fmt::format(
        "PerforationInformation {{ perf_number: {}, count_switching_flag: {}, perf_decimal: {}, pulse_number: {} }}",
        p.perf_number, p.count_switching_flag, p.perf_decimal, p.pulse_number);
}

Result<std::vector<uint8_t>, ScannerError> build_frame_table(std::span<const Rect> rects) {
    KESTRO_TRY(check_count(rects.size(), "boundary"));
    const std::size_t n = rects.size();
    // A 4-byte header comes first, then 16 bytes per rect. The length field counts the whole page,
    // so 2 rects give 36.
    std::vector<uint8_t> page(16 * n + 4, 0);
    store_be16(&page[0], static_cast<uint16_t>(16 * n + 4));
    page[2] = static_cast<uint8_t>(n);
    uint8_t* at = &page[4];
    for (const Rect& r : rects) {
        store_be32(at, r.top);
        store_be32(at + 4, r.left);
        // Bottom and right go out inclusive, so a rect ending at 1200 sends 1199.
        store_be32(at + 8, inclusive_end(r.bottom));
        store_be32(at + 12, inclusive_end(r.right));
        at += 16;
    }
    return page;
}

Result<std::vector<uint8_t>, ScannerError> build_boundary_type2(std::span<const FramePosition> positions) {
    KESTRO_TRY(check_count(positions.size(), "boundary_type2"));
    const std::size_t n = positions.size();
    std::vector<uint8_t> page(8 * n + 4, 0);
    // Here the length field is two less than the page, the form parse_boundary_type2 expects: 3
    // positions give a 28-byte page with length 26.
    store_be16(&page[0], static_cast<uint16_t>(8 * n + 2));
    page[2] = static_cast<uint8_t>(n);
    uint8_t* at = &page[4];
    for (const FramePosition& p : positions) {
        store_be32(at, p.top);
        store_be16(at + 4, p.perf_number);
        at[6] = p.perf_decimal;
        at[7] = p.pulse_number;
        at += 8;
    }
    return page;
}

std::optional<std::vector<FramePosition>> parse_boundary_type2(std::span<const uint8_t> bytes) {
    ByteReader r(bytes, 0);
    const auto length = r.u16_at(0);
    const auto count = r.u8_at(2);
    if (!length || !count || bytes.size() < 4) return std::nullopt;
    // The length counts the bytes after its own two, and bytes past that end are ignored.
    if (bytes.size() < std::size_t{*length} + 2) return std::nullopt;
    const std::size_t n = *count;
    // For example, a count of 3 needs a length of 26.
    if (*length != 8 * n + 2) return std::nullopt;
    std::vector<FramePosition> out;
    out.reserve(n);
    r.seek(4);
    for (std::size_t i = 0; i < n; ++i) {
        const auto top = r.u32();
        const auto perf = r.u16();
        const auto decimal = r.u8();
        const auto pulse = r.u8();
        if (!top || !perf || !decimal || !pulse) return std::nullopt;
        out.push_back(FramePosition{*top, *perf, *decimal, *pulse});
    }
    return out;
}

std::optional<std::vector<PerforationInformation>> parse_perforation_info(std::span<const uint8_t> bytes) {
    ByteReader r(bytes, 0);
    const auto length = r.u24_at(0);
    const auto marker = r.u8_at(3);
    // A 24-bit length comes first, then a byte that must be 4.
    if (!length || !marker || *marker != 4) return std::nullopt;
    const std::size_t l = *length;
    // The length covers byte 3 and the 4-byte records after it, so 9 means two records and needs
    // at least 12 bytes.
    if (l == 0 || bytes.size() < l + 3 || (l - 1) % 4 != 0) return std::nullopt;
    const std::size_t n = (l - 1) / 4;
    std::vector<PerforationInformation> out;
    out.reserve(n);
    r.seek(4);
    for (std::size_t i = 0; i < n; ++i) {
        const auto perf = r.u16();
        const auto third = r.u8();
        const auto pulse = r.u8();
        if (!perf || !third || !pulse) return std::nullopt;
        // The top bit of the third byte is the count switching flag, and its low seven bits are
        // the decimal.
        out.push_back(PerforationInformation{*perf, (*third & 0x80) != 0, static_cast<uint8_t>(*third & 0x7F), *pulse});
    }
    return out;
}

// Bottom and right are exclusive, and the first rect in list order that holds the point wins.
std::optional<Rect> frame_containing(std::span<const Rect> rects, uint32_t x, uint32_t y) {
    for (const Rect& r : rects)
        if (r.left <= x && x < r.right && r.top <= y && y < r.bottom) return r;
    return std::nullopt;
}

// Scanning from the end, replaces the last position whose top is at or below the new one: with
// tops [100, 500, 900], a top of 600 replaces 500. If every top is higher, the first is replaced.
// Only an empty list grows.
void replace_by_top(std::vector<FramePosition>& positions, const FramePosition& position) {
    if (positions.empty()) {
        positions.push_back(position);
        return;
    }
    for (std::size_t i = positions.size(); i-- > 0;) {
        if (positions[i].top <= position.top) {
            positions[i] = position;
            return;
        }
    }
    positions.front() = position;
}

}  // namespace kestro
