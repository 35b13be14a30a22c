// UnitCapabilities: everything a unit reports about itself (its identity and
// the vendor pages 0xC1, 0xC8, 0xD1, 0xE1 and 0xE3), with the parser of each
// page. The parsers are pure functions of a VpdPage; every error they return
// carries the page's code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/identity.h"
#include "device/model.h"
#include "protocol/caps/vpd.h"
#include "protocol/codes.h"
#include "protocol/flags.h"
#include "util/decode_error.h"
#include "util/result.h"

namespace kestro {

// One axis of page 0xC1 (22 bytes on the wire).
struct AxisRange {
    uint16_t optical_dpi = 0;
    uint16_t min_dpi = 0;
    uint16_t max_dpi = 0;
    uint32_t first_origin = 0;  // smallest window origin (film address)
    uint32_t last_origin = 0;   // largest window origin
    uint32_t reserved = 0;
    // X: the width of the holder's opening; Y: the longest frame the stage
    // takes, also the address pitch of address framing.
    uint32_t extent = 0;

    bool operator==(const AxisRange&) const = default;
};

// Page 0xC1: axes, resolutions, the loaded holder, focus range, CCD lines.
struct MechanicsPage {
    uint8_t page_length = 0;
    uint8_t first_flags = 0;  // low four bits of the first flag field
    uint16_t word_b0 = 0;
    uint16_t word_b2 = 0;
    std::optional<uint16_t> max_transfer;  // the unit's own largest transfer
    uint16_t word_b6 = 0;
    uint8_t byte_b8 = 0;
    std::optional<uint8_t> holder_selector;
    std::optional<uint8_t> adapter_code;
    uint8_t flags = 0;       // second flag field & 0x5C
    uint8_t pitch_rule = 0;  // second flag field & 3
    std::optional<uint8_t> holder_code;
    uint8_t holder_code_bits = 0;  // holder byte & 0x37
    AxisRange x;                   // across the strip
    AxisRange y;                   // along the strip
    std::optional<std::pair<uint32_t, uint32_t>> spare_range;  // (first, second)
    uint16_t thumbnail_max_dpi = 0;
    uint16_t thumbnail_min_dpi = 0;
    uint8_t max_frames = 0;
    uint8_t byte_w58 = 0;
    uint16_t focus_min = 0;
    uint16_t focus_max = 0;
    uint16_t word_w63 = 0;
    uint8_t byte_w65 = 0;
    uint16_t sensor_limit = 0;  // a window's x + width may not exceed it
    uint8_t line_gap = 0;       // 0 when the page does not give it
    uint8_t lines_at_once = 3;  // CCD lines read at once; 3 when absent or 0

    // Whether the unit publishes its own frame table (page 0xC8).
    constexpr bool publishes_frame_table() const noexcept { return (flags & 0x40) != 0; }

    bool operator==(const MechanicsPage&) const = default;
};

// One entry of the unit's own frame table (page 0xC8).
struct PublishedFrame {
    bool valid = false;  // length != 0
    uint32_t length = 0;
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t width = 0;

    bool operator==(const PublishedFrame&) const = default;
};

// One nibble of page 0xD1's rule bytes.
struct NibbleRule {
    enum class Code : uint8_t { None, First, Second, Third, Other };
    Code code = Code::None;
    uint8_t nibble = 0;

    static NibbleRule from_nibble(uint8_t nibble);
    bool operator==(const NibbleRule&) const = default;
};

// Page 0xD1: scanning kinds, modes, colour interleavings, depths, analog
// controls and the exposure range.
struct ReadingPage {
    uint8_t page_length = 0;
    ScanKind scan_kinds;
    ScanMode scan_modes;
    ColorInterleaving interleavings;
    uint8_t color_windows = 0;  // 0x04: separate red, green and blue windows
    std::array<NibbleRule, 4> nibble_rules{};
    // 0x20 16 bits, 0x10 14, 0x08 12, 0x04 10, 0x02 8, 0x01 1 bit.
    uint8_t depths = 0;
    uint8_t max_setup_mode = 0;
    uint8_t byte_after_setup = 0;
    uint8_t skipped_count = 0;
    AnalogControl analog_control;
    uint8_t exposure_block_length = 0;
    uint32_t exposure_min = 0;  // ten-nanosecond units
    uint32_t exposure_max = 0;
    std::array<uint8_t, 3> tail{};

    bool operator==(const ReadingPage&) const = default;
};

// Page 0xE1: host cooperation, data-type offers and the operation bitmap.
struct FeaturesPage {
    uint8_t page_length = 0;
    HostCooperation cooperation;
    uint64_t data_types = 0;  // masked with 0x7F7F7F3F3F
    std::array<uint8_t, 9> bytes{};
    // Word k covers the execute codes 0x80 + 16k to 0x8F + 16k.
    std::array<uint16_t, 8> operations{};
    uint8_t third_flags = 0;
    std::array<uint8_t, 2> tail{};

    // Whether the unit offers this data type for reading / for sending.
    bool offers_read(DataType type) const noexcept;
    bool offers_send(DataType type) const noexcept;

    bool operator==(const FeaturesPage&) const = default;
};

// Page 0xE3: the CCD measurement page.
struct CcdMeasurementPage {
    uint8_t page_length = 0;
    uint8_t byte_4 = 0;
    uint16_t word_6 = 0;
    uint8_t byte_8 = 0;
    uint8_t channels = 0;  // channels in the CcdData block
    std::vector<uint16_t> points;

    bool operator==(const CcdMeasurementPage&) const = default;
};

struct UnitCapabilities {
    Identity identity;
    std::optional<CcdMeasurementPage> ccd_measurement;       // absent when the unit rejects 0xE3
    std::optional<std::vector<PublishedFrame>> published_frames;  // only when published
    ReadingPage reading;
    FeaturesPage features;
    MechanicsPage mechanics;

    // The model named in the identity's product text.
    ScannerModel model() const { return model_from_product(identity.product); }

    bool operator==(const UnitCapabilities&) const = default;
};

// The vendor page codes.
inline constexpr uint8_t kMechanicsPage = 0xC1;
inline constexpr uint8_t kPublishedFramesPage = 0xC8;
inline constexpr uint8_t kReadingPage = 0xD1;
inline constexpr uint8_t kFeaturesPage = 0xE1;
inline constexpr uint8_t kCcdMeasurementPage = 0xE3;

Result<AxisRange, DecodeError> parse_axis_range(const VpdPage& page, std::size_t offset);
Result<MechanicsPage, DecodeError> parse_mechanics_page(const VpdPage& page);
Result<std::vector<PublishedFrame>, DecodeError> parse_published_frames(const VpdPage& page);
Result<ReadingPage, DecodeError> parse_reading_page(const VpdPage& page);
Result<FeaturesPage, DecodeError> parse_features_page(const VpdPage& page);
Result<std::vector<uint16_t>, DecodeError> parse_ccd_point_list(const VpdPage& page);
Result<CcdMeasurementPage, DecodeError> parse_ccd_measurement_page(const VpdPage& page);

// One text per offered execute code, ascending: "Load (D1h)".
std::vector<std::string> list_supported_operations(const FeaturesPage& features);
// Those texts joined by ", " in square brackets: "[Unload (D0h), Load (D1h)]".
std::string fmt_offered_operations(const FeaturesPage& features);

}  // namespace kestro
