/*
 * Decodes the data pages the unit returns: a header of code, bits and a 32-bit length, the setup
 * page with its counted entries, and cooperation records whose first byte selects a geometry,
 * truncation or CCD-data layout. Fields are read through ByteReader at fixed positions or in
 * sequence. A missing field makes the whole result nothing, except that a cooperation record of an
 * unknown kind, or one whose fields run short, is kept whole as Unknown. The debug_string
 * overloads print each form, and the word helpers split raw bodies into 16- or 32-bit words.
 */
#include "protocol/data_pages.h"

#include <fmt/format.h>

#include "util/byte_reader.h"
#include "util/text.h"

namespace kestro {

std::optional<Header> parse_header(std::span<const uint8_t> bytes) {
    const ByteReader r(bytes, 0);
    const auto code = r.u8_at(0);
    const auto bits = r.u8_at(1);
    // The length is a 32-bit field at bytes 2-5, so a header needs six bytes; fewer give nothing.
    const auto length = r.u32_at(2);
    if (!code || !bits || !length) return std::nullopt;
    return Header{*code, *bits, *length};
}

std::string debug_string(const Header& h) {
    return fmt::format("Header {{ code: {}, bits: {}, length: {} }}", h.code, h.bits, h.length);
}

std::optional<SetupPage> parse_setup(std::span<const uint8_t> body) {
    ByteReader r(body, 0);
    // The fixed part is 14 bytes: byte 2, a 16-bit base level at 3, two 32-bit words at 5 and 9,
    // and the entry count at 13.
    if (!r.require(14)) return std::nullopt;
    SetupPage page;
    page.byte_2 = r.u8_at(2).value_or(0);
    page.base_level = r.u16_at(3).value_or(0);
    page.word_5 = r.u32_at(5).value_or(0);
    page.word_9 = r.u32_at(9).value_or(0);
    const std::size_t count = r.u8_at(13).value_or(0);
    // Each entry is 13 bytes (1 + 4 + 4 + 2 + 2); for example, a count of 3 needs 14 + 39 = 53
    // bytes before any entry is read.
    if (!r.require(14 + 13 * count)) return std::nullopt;
    page.entries.reserve(count);
    // Entries start at byte 14, just after the count byte.
    r.seek(14);
    for (std::size_t i = 0; i < count; ++i) {
        const auto b0 = r.u8();
        const auto w1 = r.u32();
        const auto w5 = r.u32();
        const auto lo = r.u16();
        const auto hi = r.u16();
        // A missing field in any entry drops the whole page instead of keeping the entries already
        // read.
        if (!b0 || !w1 || !w5 || !lo || !hi) return std::nullopt;
        page.entries.push_back(SetupEntry{*b0, *w1, *w5, *lo, *hi});
    }
    return page;
}

namespace {

// The geometry fields sit at 5, 7, 9, 10, 12 and 13, so the record must reach byte 14.
std::optional<Geometry> read_geometry(const ByteReader& r) {
    const auto bpl = r.u16_at(5);
    const auto entire = r.u16_at(7);
    const auto bits = r.u8_at(9);
    const auto lines = r.u16_at(10);
    const auto readings = r.u8_at(12);
    const auto gap = r.u16_at(13);
    if (!bpl || !entire || !bits || !lines || !readings || !gap) return std::nullopt;
    return Geometry{*bpl, *entire, *bits, *lines, *readings, *gap};
}

std::optional<Edges> read_edges(const ByteReader& r, std::size_t at) {
    const auto first = r.u16_at(at);
    const auto last = r.u16_at(at + 2);
    if (!first || !last) return std::nullopt;
    return Edges{*first, *last};
}

std::optional<Truncation> read_truncation(const ByteReader& r) {
    const auto low = r.u8_at(5);
    const auto high = r.u8_at(6);
    // Five edge pairs of two 16-bit words each start at 7, 11, 15, 19 and 23, so the record needs
    // 27 bytes.
    const auto per_color = read_edges(r, 7);
    const auto all_colors = read_edges(r, 11);
    const auto infrared = read_edges(r, 15);
    const auto lines = read_edges(r, 19);
    const auto frame = read_edges(r, 23);
    if (!low || !high || !per_color || !all_colors || !infrared || !lines || !frame) return std::nullopt;
    // The 10-bit position stands low byte first; only bits 0-1 of byte 6 count.
    const auto position = static_cast<uint16_t>(*low | ((*high & 0x03) << 8));
    return Truncation{Position(position), *per_color, *all_colors, *infrared, *lines, *frame};
}

std::optional<CooperationRecord> known_record(const ByteReader& r, uint8_t kind) {
    switch (kind) {
        case 1:
        case 2:
        case 4: {
            const auto g = read_geometry(r);
            if (!g) return std::nullopt;
            // Kinds 1, 2 and 4 share one geometry layout and differ only in the adjustment they
            // report.
            const Adjustment a = kind == 1   ? Adjustment(Adjustment::Code::Thumbnail)
                                 : kind == 2 ? Adjustment(Adjustment::Code::Averaging)
                                             : Adjustment(Adjustment::Code::MultiLineRegistration);
            return CooperationRecord{CooperationRecord::GeometryReport{a, *g}};
        }
        case 6: {
            const auto t = read_truncation(r);
            if (!t) return std::nullopt;
            return CooperationRecord{CooperationRecord::Truncate{*t}};
        }
        case 7: {
            // Kind 7 carries eight raw bytes starting at byte 5.
            const auto bytes = r.bytes_at(5, 8);
            if (!bytes) return std::nullopt;
            CooperationRecord::CcdData ccd;
            std::copy(bytes->begin(), bytes->end(), ccd.bytes.begin());
            return CooperationRecord{ccd};
        }
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<CooperationRecord> parse_cooperation_record(std::span<const uint8_t> body) {
    const ByteReader r(body, 0);
    const auto kind = r.u8_at(0);
    if (!kind) return std::nullopt;
    // A known kind whose fields run short also becomes Unknown, which keeps the whole body, kind
    // byte included; only an empty body gives nothing.
    if (auto record = known_record(r, *kind)) return record;
    return CooperationRecord{CooperationRecord::Unknown{*kind, std::vector<uint8_t>(body.begin(), body.end())}};
}

std::string debug_string(const Geometry& g) {
    return fmt::format(
        "Geometry {{ bytes_per_line: {}, entire_lines: {}, bits_per_color: {}, lines_per_image: {}, "
        "readings_per_line: {}, registration_gap: {} }}",
        g.bytes_per_line, g.entire_lines, g.bits_per_color, g.lines_per_image, g.readings_per_line, g.registration_gap);
}

std::string debug_string(const Edges& e) { return fmt::format("Edges {{ first: {}, last: {} }}", e.first, e.last); }

std::string debug_string(const Truncation& t) {
    return fmt::format(
        "Truncation {{ position: {}, per_color: {}, all_colors: {}, infrared_reading: {}, lines: {}, frame: {} }}",
        debug_string(t.position), debug_string(t.per_color), debug_string(t.all_colors),
        debug_string(t.infrared_reading), debug_string(t.lines), debug_string(t.frame));
}

std::string debug_string(const CooperationRecord& record) {
    struct Print {
        std::string operator()(const CooperationRecord::GeometryReport& g) const {
            return fmt::format("Geometry({}, {})", kestro::debug_string(g.adjustment),
                               kestro::debug_string(g.geometry));
        }
        std::string operator()(const CooperationRecord::Truncate& t) const {
            return fmt::format("Truncate({})", kestro::debug_string(t.truncation));
        }
        std::string operator()(const CooperationRecord::CcdData& c) const {
            return fmt::format("CcdData({})", decimal_list(c.bytes));
        }
        std::string operator()(const CooperationRecord::Unknown& u) const {
            return fmt::format("Unknown({}, {})", u.kind, decimal_list(u.body));
        }
    };
    // std::visit needs an overload for every alternative, so a new record form needs a Print case
    // here or this line stops compiling.
    return std::visit(Print{}, record.value);
}

std::vector<uint16_t> decode_be_u16(std::span<const uint8_t> bytes) {
    ByteReader r(bytes, 0);
    std::vector<uint16_t> out;
    // A trailing odd byte is ignored; for example, five bytes give two words.
    out.reserve(bytes.size() / 2);
    while (r.remaining() >= 2) out.push_back(r.u16().value_or(0));
    return out;
}

std::vector<uint32_t> decode_be_u32(std::span<const uint8_t> bytes) {
    ByteReader r(bytes, 0);
    std::vector<uint32_t> out;
    // Up to three trailing bytes are dropped; for example, ten bytes give two words.
    out.reserve(bytes.size() / 4);
    while (r.remaining() >= 4) out.push_back(r.u32().value_or(0));
    return out;
}

DecodedBody decode_cooperation_body(uint8_t kind, std::span<const uint8_t> body) {
    DecodedBody out;
    // Kind 1 gives 16-bit words, kinds 2 and 3 both give 32-bit words told apart only by the Kind
    // tag, and any other kind copies the raw bytes.
    switch (kind) {
        case 1:
            out.kind = DecodedBody::Kind::U16;
            out.u16 = decode_be_u16(body);
            break;
        case 2:
        case 3:
            out.kind = kind == 2 ? DecodedBody::Kind::U32 : DecodedBody::Kind::U32Alt;
            out.u32 = decode_be_u32(body);
            break;
        default:
            out.kind = DecodedBody::Kind::Bytes;
            out.bytes.assign(body.begin(), body.end());
            break;
    }
    return out;
}

}  // namespace kestro
