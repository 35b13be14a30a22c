// Data-type replies: the six-byte header of every data-type READ, the Setup
// page, the records of the Cooperation page (geometry, truncation and CCD
// reports) and the big-endian word decoders of page bodies. Every parser
// takes the body that follows the header and answers nothing when the body
// does not hold what it needs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "error/error.h"
#include "protocol/flags.h"

namespace kestro {

// The reply header of a data-type READ; `length` counts the page bytes after it.
struct Header {
    uint8_t code = 0;
    uint8_t bits = 0;
    uint32_t length = 0;

    bool operator==(const Header&) const = default;
};

inline constexpr std::size_t kHeaderBytes = 6;

// The header in the first six bytes; nothing when there are fewer.
std::optional<Header> parse_header(std::span<const uint8_t> bytes);
// "Header { code: 0, bits: 8, length: 20 }"
std::string debug_string(const Header& header);

struct SetupEntry {
    uint8_t byte_0 = 0;
    uint32_t word_1 = 0;
    uint32_t word_5 = 0;
    uint16_t unit_min = 0;
    uint16_t unit_max = 0;

    bool operator==(const SetupEntry&) const = default;
};

// The Setup page of one window.
struct SetupPage {
    uint8_t byte_2 = 0;
    uint16_t base_level = 0;
    uint32_t word_5 = 0;
    uint32_t word_9 = 0;
    std::vector<SetupEntry> entries;

    bool operator==(const SetupPage&) const = default;
};

// Nothing when the body is shorter than 14 bytes or holds fewer whole
// 13-byte entries than its count (byte 13) says.
std::optional<SetupPage> parse_setup(std::span<const uint8_t> body);

// The geometry the unit reports for a thumbnail, averaging or multi-line read.
struct Geometry {
    uint16_t bytes_per_line = 0;
    uint16_t entire_lines = 0;
    uint8_t bits_per_color = 0;
    uint16_t lines_per_image = 0;
    uint8_t readings_per_line = 0;
    uint16_t registration_gap = 0;

    bool operator==(const Geometry&) const = default;
};

// Extra data the unit puts at the start and at the end of one part of the
// image stream.
struct Edges {
    uint16_t first = 0;
    uint16_t last = 0;

    bool operator==(const Edges&) const = default;
};

// The unit's truncation report.
struct Truncation {
    Position position;
    Edges per_color;
    Edges all_colors;
    Edges infrared_reading;
    Edges lines;
    Edges frame;

    bool operator==(const Truncation&) const = default;
};

// One record of the Cooperation page, chosen by the body's first byte.
struct CooperationRecord {
    // Kinds 1, 2 and 4: Thumbnail, Averaging, MultiLineRegistration.
    struct GeometryReport {
        Adjustment adjustment;
        Geometry geometry;
        bool operator==(const GeometryReport&) const = default;
    };
    // Kind 6.
    struct Truncate {
        Truncation truncation;
        bool operator==(const Truncate&) const = default;
    };
    // Kind 7: body bytes 5 to 12, unchanged.
    struct CcdData {
        std::array<uint8_t, 8> bytes{};
        bool operator==(const CcdData&) const = default;
    };
    // Any other kind, or a known kind with a short body: the whole body.
    struct Unknown {
        uint8_t kind = 0;
        std::vector<uint8_t> body;
        bool operator==(const Unknown&) const = default;
    };

    std::variant<GeometryReport, Truncate, CcdData, Unknown> value;

    const GeometryReport* geometry() const { return std::get_if<GeometryReport>(&value); }
    const Truncation* truncation() const {
        const auto* t = std::get_if<Truncate>(&value);
        return t ? &t->truncation : nullptr;
    }

    bool operator==(const CooperationRecord&) const = default;
};

// One record from a Cooperation body; nothing only for an empty body.
std::optional<CooperationRecord> parse_cooperation_record(std::span<const uint8_t> body);

std::string debug_string(const Geometry& g);
std::string debug_string(const Edges& e);
std::string debug_string(const Truncation& t);
// "Geometry(Thumbnail, Geometry { ... })", "Truncate(Truncation { ... })",
// "CcdData([1, 2, ...])", "Unknown(3, [3, ...])".
std::string debug_string(const CooperationRecord& record);

// A page body decoded by its element kind: 0 bytes, 1 big-endian u16
// words, 2 and 3 big-endian u32 words (kept apart); any other kind bytes.
struct DecodedBody {
    enum class Kind : uint8_t { Bytes = 0, U16 = 1, U32 = 2, U32Alt = 3 };
    Kind kind = Kind::Bytes;
    std::vector<uint8_t> bytes;   // Kind::Bytes
    std::vector<uint16_t> u16;    // Kind::U16
    std::vector<uint32_t> u32;    // Kind::U32 and Kind::U32Alt

    bool operator==(const DecodedBody&) const = default;
};

DecodedBody decode_cooperation_body(uint8_t kind, std::span<const uint8_t> body);

// Whole big-endian words from the start; a trailing part-word is dropped.
std::vector<uint16_t> decode_be_u16(std::span<const uint8_t> bytes);
std::vector<uint32_t> decode_be_u32(std::span<const uint8_t> bytes);

}  // namespace kestro
