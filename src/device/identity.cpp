/*
 * Turns a unit's standard INQUIRY data into an Identity, and sends the one INQUIRY that asks a
 * freshly opened unit for it. identify_unit fills a 36-byte buffer through the transport.
 * parse_inquiry reads the header bits and the three text fields from as many bytes as arrived.
 * Each text field goes through inquiry_text: a lossy UTF-8 decode, a trim of Unicode white space
 * at both ends, then a re-encode. identify_unit answers nothing on any failure along the way.
 */
#include "device/identity.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "util/byte_reader.h"

namespace kestro {

namespace {

constexpr std::size_t kInquiryLength = 36;
constexpr char32_t kReplacement = 0xFFFD;

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD: a byte
// that cannot start a sequence is replaced alone, and a sequence cut short by
// a byte that cannot continue it is replaced as one, that byte then starting
// afresh.
std::vector<char32_t> decode_lossy(std::span<const uint8_t> s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const uint8_t b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        std::size_t need;
        char32_t cp;
        // lo and hi bound only the second byte; every later byte need only be a continuation byte.
        // E0 A0 80 decodes to U+0800, while E0 9F 80 fails at 9F and yields three U+FFFD.
        uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;  // no overlong forms
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;  // no overlong forms
            if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        // On a break, j stays at the failing byte, so i = j lets that byte start afresh. E2 82 41
        // gives one U+FFFD, then 'A'. Running off the end also fails, so a sequence cut off by the
        // field's end becomes one U+FFFD.
        for (std::size_t k = 0; k < need; ++k, ++j) {
            const bool in_range = j < s.size() && (k == 0 ? (s[j] >= lo && s[j] <= hi) : continuation(s[j]));
            if (!in_range) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3F);
        }
        out.push_back(ok ? cp : kReplacement);
        i = j;
    }
    return out;
}

// The code points with the Unicode White_Space property.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void encode(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

Result<std::string, DecodeError> text_at(const ByteReader& r, std::size_t off, std::size_t n) {
    auto bytes = r.bytes_at(off, n);
    if (!bytes) return err(std::move(bytes).error());
    return inquiry_text(*bytes);
}

}  // namespace

std::string inquiry_text(std::span<const uint8_t> bytes) {
    const std::vector<char32_t> cps = decode_lossy(bytes);
    auto first = std::find_if_not(cps.begin(), cps.end(), white_space);
    // The backward search stops at first, so last never falls before it, and an all-white-space
    // field gives an empty string.
    auto last = std::find_if_not(cps.rbegin(), std::make_reverse_iterator(first), white_space).base();
    std::string out;
    out.reserve(bytes.size());
    for (auto it = first; it != last; ++it) encode(out, *it);
    return out;
}

Result<Identity, DecodeError> parse_inquiry(std::span<const uint8_t> bytes, std::size_t length) {
    // The reader sees at most `length` bytes, so a short transfer fails require even though the
    // buffer holds 36.
    const ByteReader r(bytes.first(std::min(length, bytes.size())), 0x00);
    KESTRO_TRY(r.require(kInquiryLength));

    Identity id;
    uint8_t b0 = 0, b1 = 0, b2 = 0;
    KESTRO_READ(b0, r.u8_at(0));
    KESTRO_READ(b1, r.u8_at(1));
    KESTRO_READ(b2, r.u8_at(2));
    KESTRO_READ(id.vendor, text_at(r, 8, 8));
    KESTRO_READ(id.product, text_at(r, 16, 16));
    KESTRO_READ(id.revision, text_at(r, 32, 4));
    id.removable = (b1 & 0x80) != 0;
    id.qualifier = static_cast<uint8_t>(b0 >> 5);
    id.device_type = static_cast<uint8_t>(b0 & 0x1F);
    id.version = static_cast<uint8_t>(b2 & 0x07);
    return id;
}

std::optional<Identity> identify_unit(Transport& transport) {
    std::array<uint8_t, kInquiryLength> buffer{};
    // INQUIRY, opcode 0x12: no vital product data, page 0, allocation length 36 in byte 4.
    const std::array<uint8_t, 6> cdb = {0x12, 0x00, 0x00, 0x00, static_cast<uint8_t>(kInquiryLength), 0x00};
    auto outcome = transport.execute(cdb, DataPhase::in(buffer), std::chrono::seconds(5));
    if (!outcome) return std::nullopt;
    if (outcome->status != ScsiStatus::good()) return std::nullopt;

    // The transport's count is clamped to the buffer, so the bytes counted never exceed what the
    // buffer holds.
    auto id = parse_inquiry(buffer, std::min(outcome->transferred, kInquiryLength));
    if (!id) return std::nullopt;
    // Good status and parseable data are not enough: another peripheral type, or a nonzero
    // qualifier, is not treated as a scanner.
    if (id->qualifier != 0 || id->device_type != kScannerDeviceType) return std::nullopt;
    return std::move(id).value();
}

}  // namespace kestro
