/*
 * Decodes the device's capability pages from raw bytes into typed structures through a
 * bounds-checked reader that carries the page code. Most pages mix fixed offsets with
 * variable-length flag fields, so each later position is computed from the lengths of the fields
 * already read, and every step depends on the one before. The features page also answers which
 * data types may be read or sent, through per-type bit positions, and yields the names of the
 * operations it offers.
 */
#include "protocol/caps/caps.h"

#include <fmt/format.h>

#include "util/byte_reader.h"
#include "util/text.h"

namespace kestro {

namespace {

// Turns a zero byte into an absent value, for fields where zero means nothing is present.
std::optional<uint8_t> nonzero(uint8_t v) {
    if (v == 0) return std::nullopt;
    return v;
}

// The bit of FeaturesPage::data_types that offers a data type for reading
// or for sending; nothing for a type the page has no bit for.
std::optional<unsigned> data_type_read_bit(DataType type) noexcept {
    switch (type) {
        case DataType::Cooperation: return 20;
        case DataType::Boundary: return 21;
        case DataType::AnalogGamma: return 24;
        case DataType::AnalogGain: return 25;
        case DataType::DigitalGain: return 26;
        case DataType::WhiteBalanceExposure: return 27;
        case DataType::Setup: return 28;
        case DataType::Perforation: return 30;
        case DataType::Boundary2: return 32;
        case DataType::ShipmentWhiteBalance: return 34;
        case DataType::CcdData: return 35;
        default: return std::nullopt;
    }
}

// Only three data types have a send bit; every other type is never offered for sending.
std::optional<unsigned> data_type_send_bit(DataType type) noexcept {
    switch (type) {
        case DataType::Boundary: return 22;
        case DataType::Setup: return 29;
        case DataType::Boundary2: return 33;
        default: return std::nullopt;
    }
}

}  // namespace

NibbleRule NibbleRule::from_nibble(uint8_t nibble) {
    // Only the low four bits count; 0 to 3 map to their own codes, and 4 to 15 all give Other with
    // the raw value kept.
    nibble &= 0x0F;
    switch (nibble) {
        case 0: return NibbleRule{Code::None, nibble};
        case 1: return NibbleRule{Code::First, nibble};
        case 2: return NibbleRule{Code::Second, nibble};
        case 3: return NibbleRule{Code::Third, nibble};
        default: return NibbleRule{Code::Other, nibble};
    }
}

bool FeaturesPage::offers_read(DataType type) const noexcept {
    const auto bit = data_type_read_bit(type);
    // A type with no bit answers false whatever data_types holds.
    return bit && ((data_types >> *bit) & 1) != 0;
}

bool FeaturesPage::offers_send(DataType type) const noexcept {
    const auto bit = data_type_send_bit(type);
    return bit && ((data_types >> *bit) & 1) != 0;
}

// The range covers the 22 bytes from offset to offset+21, which is why parse_mechanics_page reads
// y 22 bytes after x.
Result<AxisRange, DecodeError> parse_axis_range(const VpdPage& page, std::size_t offset) {
    const ByteReader r(page.bytes, page.code);
    AxisRange a;
    KESTRO_READ(a.optical_dpi, r.u16_at(offset));
    KESTRO_READ(a.min_dpi, r.u16_at(offset + 4));
    KESTRO_READ(a.max_dpi, r.u16_at(offset + 2));
    KESTRO_READ(a.first_origin, r.u32_at(offset + 10));
    KESTRO_READ(a.last_origin, r.u32_at(offset + 6));
    KESTRO_READ(a.reserved, r.u32_at(offset + 14));
    KESTRO_READ(a.extent, r.u32_at(offset + 18));
    return a;
}

Result<MechanicsPage, DecodeError> parse_mechanics_page(const VpdPage& page) {
    const ByteReader r(page.bytes, page.code);
    KESTRO_TRY(r.require(4));
    MechanicsPage m;
    KESTRO_READ(m.page_length, r.u8_at(3));

    FlagField first;
    KESTRO_READ(first, read_flag_field(page, 4));
    m.first_flags = static_cast<uint8_t>(first.value & 0x0F);
    // The first flag field has a variable length, so every later offset is counted from b; if that
    // field is one byte long, b is 5.
    const std::size_t b = 4 + first.length;

    uint16_t transfer = 0;
    uint8_t selector = 0, adapter = 0;
    KESTRO_READ(m.word_b0, r.u16_at(b));
    KESTRO_READ(m.word_b2, r.u16_at(b + 2));
    KESTRO_READ(transfer, r.u16_at(b + 4));
    KESTRO_READ(m.word_b6, r.u16_at(b + 6));
    KESTRO_READ(m.byte_b8, r.u8_at(b + 8));
    KESTRO_READ(selector, r.u8_at(b + 9));
    KESTRO_READ(adapter, r.u8_at(b + 10));
    // A zero transfer size leaves max_transfer empty rather than holding zero.
    if (transfer != 0) m.max_transfer = transfer;
    m.holder_selector = nonzero(selector);
    m.adapter_code = nonzero(adapter);

    FlagField second;
    KESTRO_READ(second, read_flag_field(page, b + 11));
    m.pitch_rule = static_cast<uint8_t>(second.value & 0x03);
    m.flags = static_cast<uint8_t>(second.value & 0x5C);
    const std::size_t w = b + 11 + second.length;

    uint8_t holder = 0;
    KESTRO_READ(holder, r.u8_at(w));
    m.holder_code = nonzero(holder);
    m.holder_code_bits = holder & 0x37;

    KESTRO_READ(m.x, parse_axis_range(page, w + 1));
    KESTRO_READ(m.y, parse_axis_range(page, w + 23));

    uint32_t spare_second = 0, spare_first = 0;
    KESTRO_READ(spare_second, r.u32_at(w + 45));
    KESTRO_READ(spare_first, r.u32_at(w + 49));
    // The pair is (first, second), taken from w+49 and w+45 in that order, and set when either
    // word is nonzero.
    if (spare_first != 0 || spare_second != 0) m.spare_range = std::make_pair(spare_first, spare_second);
    // The page gives the largest thumbnail resolution first; the smallest is
    // taken (and checked) first.
    KESTRO_READ(m.thumbnail_min_dpi, r.u16_at(w + 55));
    KESTRO_READ(m.thumbnail_max_dpi, r.u16_at(w + 53));
    KESTRO_READ(m.max_frames, r.u8_at(w + 57));
    KESTRO_READ(m.byte_w58, r.u8_at(w + 58));
    KESTRO_READ(m.focus_min, r.u16_at(w + 59));
    KESTRO_READ(m.focus_max, r.u16_at(w + 61));
    KESTRO_READ(m.word_w63, r.u16_at(w + 63));
    KESTRO_READ(m.byte_w65, r.u8_at(w + 65));
    KESTRO_READ(m.sensor_limit, r.u16_at(w + 66));

    // These last two bytes are optional: a page that ends before them gives a gap of 0 and three
    // lines at once, as does a zero count.
    m.line_gap = page_byte_at(page, w + 68).value_or(0);
    const uint8_t at_once = page_byte_at(page, w + 69).value_or(0);
    m.lines_at_once = at_once != 0 ? at_once : 3;
    return m;
}

Result<std::vector<PublishedFrame>, DecodeError> parse_published_frames(const VpdPage& page) {
    const ByteReader r(page.bytes, page.code);
    KESTRO_TRY(r.require(5));
    uint8_t count = 0;
    KESTRO_READ(count, r.u8_at(4));
    std::vector<PublishedFrame> frames;
    frames.reserve(count);
    // Records are 16 bytes from byte 5, so frame 2 starts at 37; count is one byte, so at most 255
    // are read.
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 5 + 16 * i;
        PublishedFrame f;
        KESTRO_READ(f.left, r.u32_at(at));
        KESTRO_READ(f.top, r.u32_at(at + 4));
        KESTRO_READ(f.width, r.u32_at(at + 8));
        KESTRO_READ(f.length, r.u32_at(at + 12));
        f.valid = f.length != 0;
        frames.push_back(f);
    }
    return frames;
}

Result<ReadingPage, DecodeError> parse_reading_page(const VpdPage& page) {
    const ByteReader r(page.bytes, page.code);
    KESTRO_TRY(r.require(4));
    ReadingPage d;
    KESTRO_READ(d.page_length, r.u8_at(3));

    std::size_t at = 4;
    FlagField f;
    KESTRO_READ(f, read_flag_field(page, at));
    d.scan_kinds = ScanKind(static_cast<uint8_t>(f.value & 0x7F));
    at += f.length;
    KESTRO_READ(f, read_flag_field(page, at));
    d.scan_modes = ScanMode(static_cast<uint8_t>(f.value & 0x57));
    at += f.length;
    KESTRO_READ(f, read_flag_field(page, at));
    d.interleavings = ColorInterleaving(static_cast<uint8_t>(f.value & 0x77));
    at += f.length;
    KESTRO_READ(f, read_flag_field(page, at));
    d.color_windows = static_cast<uint8_t>(f.value & 0x0F);
    at += f.length;

    const std::size_t p = at;
    uint8_t rules0 = 0, rules1 = 0;
    KESTRO_READ(rules0, r.u8_at(p));
    KESTRO_READ(rules1, r.u8_at(p + 1));
    // Four rules come from two bytes, low nibble first: bytes 0x21 and 0x03 give Code::First,
    // Code::Second, Code::Third, Code::None.
    d.nibble_rules = {NibbleRule::from_nibble(rules0 & 0x0F), NibbleRule::from_nibble(rules0 >> 4),
                      NibbleRule::from_nibble(rules1 & 0x0F), NibbleRule::from_nibble(rules1 >> 4)};

    KESTRO_READ(f, read_flag_field(page, p + 2));
    d.depths = static_cast<uint8_t>(f.value & 0x3F);
    const std::size_t q = p + 2 + f.length;

    std::span<const uint8_t> setup;
    KESTRO_READ(setup, r.bytes_at(q, 3));
    d.max_setup_mode = setup[0];
    d.byte_after_setup = setup[1];
    d.skipped_count = setup[2];

    // The third setup byte counts bytes to skip before the analog control field, so a count of 2
    // moves that field two bytes further on.
    KESTRO_READ(f, read_flag_field(page, q + 3 + d.skipped_count));
    d.analog_control = AnalogControl(static_cast<uint8_t>(f.value & 0x7F));
    const std::size_t rr = q + 3 + d.skipped_count + f.length;

    KESTRO_READ(d.exposure_block_length, r.u8_at(rr));
    // g is the exposure block length; zero means no width or limits follow and the exposure fields
    // keep their defaults, while the tail is always read g bytes past the length byte.
    const std::size_t g = d.exposure_block_length;
    if (g != 0) {
        uint8_t width = 0;
        KESTRO_READ(width, r.u8_at(rr + 1));
        if (width < 1 || width > 4) return err(DecodeError::bad_field(page.code, rr + 1, "parameter width", width));
        // Reads width bytes big-endian: with width 2, bytes 0x01 0x2C give 300; max follows min
        // directly.
        auto read_be = [&](std::size_t from) -> Result<uint32_t, DecodeError> {
            uint32_t v = 0;
            for (std::size_t k = 0; k < width; ++k) {
                uint8_t byte = 0;
                KESTRO_READ(byte, r.u8_at(from + k));
                v = (v << 8) | byte;
            }
            return v;
        };
        KESTRO_READ(d.exposure_min, read_be(rr + 2));
        KESTRO_READ(d.exposure_max, read_be(rr + 2 + width));
    }
    for (std::size_t k = 0; k < 3; ++k) KESTRO_READ(d.tail[k], r.u8_at(rr + 1 + g + k));
    return d;
}

Result<FeaturesPage, DecodeError> parse_features_page(const VpdPage& page) {
    const ByteReader r(page.bytes, page.code);
    KESTRO_TRY(r.require(4));
    FeaturesPage e;
    KESTRO_READ(e.page_length, r.u8_at(3));

    FlagField f;
    KESTRO_READ(f, read_flag_field(page, 4));
    e.cooperation = HostCooperation(static_cast<uint16_t>(f.value & 0x0F7F));
    const std::size_t second = 4 + f.length;
    KESTRO_READ(f, read_flag_field(page, second));
    // Bits outside the mask are dropped before offers_read and offers_send test them.
    e.data_types = f.value & 0x7F7F7F3F3Full;
    const std::size_t p = second + f.length;

    // The third flag field is read before the bytes between, so a page that
    // ends before it reports that field's truncation.
    KESTRO_READ(f, read_flag_field(page, p + 25));
    e.third_flags = static_cast<uint8_t>(f.value & 0xFF);
    const std::size_t end = p + 25 + f.length;

    std::span<const uint8_t> block;
    KESTRO_READ(block, r.bytes_at(p, 25));
    // The 25-byte block holds 9 single bytes and then 8 two-byte operation words.
    for (std::size_t k = 0; k < 9; ++k) e.bytes[k] = block[k];
    // Example: block bytes 0x34 and 0x12 at positions 9 and 10 give operations[0] = 0x1234.
    for (std::size_t k = 0; k < 8; ++k) {
        // Each operation word stands on the wire low byte first.
        e.operations[k] = static_cast<uint16_t>(block[9 + 2 * k] | (block[10 + 2 * k] << 8));
    }
    KESTRO_READ(e.tail[0], r.u8_at(end));
    KESTRO_READ(e.tail[1], r.u8_at(end + 1));
    return e;
}

Result<std::vector<uint16_t>, DecodeError> parse_ccd_point_list(const VpdPage& page) {
    const ByteReader r(page.bytes, page.code);
    // The point count sits at byte 10 and the 16-bit points follow from byte 11, so point 3 is at
    // bytes 17 and 18.
    KESTRO_TRY(r.require(11));
    uint8_t count = 0;
    KESTRO_READ(count, r.u8_at(10));
    std::vector<uint16_t> points;
    points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        uint16_t v = 0;
        KESTRO_READ(v, r.u16_at(11 + 2 * i));
        points.push_back(v);
    }
    return points;
}

Result<CcdMeasurementPage, DecodeError> parse_ccd_measurement_page(const VpdPage& page) {
    const ByteReader r(page.bytes, page.code);
    KESTRO_TRY(r.require(11));
    CcdMeasurementPage m;
    KESTRO_READ(m.page_length, r.u8_at(3));
    KESTRO_READ(m.byte_4, r.u8_at(4));
    KESTRO_READ(m.word_6, r.u16_at(6));
    KESTRO_READ(m.byte_8, r.u8_at(8));
    KESTRO_READ(m.channels, r.u8_at(9));
    // The point list is decoded from the same page, checking its own bounds again.
    KESTRO_READ(m.points, parse_ccd_point_list(page));
    return m;
}

std::vector<std::string> list_supported_operations(const FeaturesPage& features) {
    std::vector<std::string> out;
    // An unsigned counter lets the loop reach 0xFF and stop, where a uint8_t would wrap to 0 and
    // never end; each of the 128 codes is looked up against the page's operation words.
    for (unsigned code = 0x80; code <= 0xFF; ++code) {
        if (const auto op = operation_for_code(features.operations, static_cast<uint8_t>(code))) {
            // Entries read like "name (A5h)": the debug name and the code in two uppercase hex
            // digits.
            out.push_back(fmt::format("{} ({:02X}h)", debug_string(*op), code));
        }
    }
    return out;
}

std::string fmt_offered_operations(const FeaturesPage& features) {
    // No offered operations give "[]".
    return "[" + join(list_supported_operations(features), ", ") + "]";
}

}  // namespace kestro
