// What an emulated unit knows about itself, read once from its own vendor
// pages (pages.cpp): where page 0xC1 keeps the medium's codes, its axes, focus
// range and sensor, whether it publishes a frame table, which data types and
// operations page 0xE1 offers, and the CCD measurement of page 0xE3. Also the
// data-type codes it knows and its command table's rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emulator/big_endian.h"
#include "emulator/unit.h"

namespace kestro::emulator {

// ---- data types -------------------------------------------------------------

inline constexpr uint8_t kImageData = 0x00;
inline constexpr uint8_t kCooperationPage = 0x87;
inline constexpr uint8_t kBoundaryPage = 0x88;
inline constexpr uint8_t kAnalogGammaPage = 0x89;
inline constexpr uint8_t kAnalogGainPage = 0x8A;
inline constexpr uint8_t kDigitalGainPage = 0x8B;
inline constexpr uint8_t kWhiteBalanceExposurePage = 0x8C;
inline constexpr uint8_t kSetupPage = 0x8D;
inline constexpr uint8_t kPerforationPage = 0x8E;
inline constexpr uint8_t kBoundary2Page = 0x8F;
inline constexpr uint8_t kShipmentWhiteBalancePage = 0x90;
inline constexpr uint8_t kCcdDataPage = 0x91;

// ---- operation codes of the set-operation command ----------------------------

inline constexpr uint8_t kOpInitialize = 0x80;
inline constexpr uint8_t kOpReturnToOrigin = 0x81;
inline constexpr uint8_t kOpAutoCalibration = 0x92;
inline constexpr uint8_t kOpAutoFocus = 0xA0;
inline constexpr uint8_t kOpColorAutoFocus = 0xA1;
inline constexpr uint8_t kOpSetupShading = 0xB0;
inline constexpr uint8_t kOpFocusMove = 0xC1;
inline constexpr uint8_t kOpUnload = 0xD0;
inline constexpr uint8_t kOpLoad = 0xD1;

// ---- what the pages say --------------------------------------------------------

struct AxisFacts {
    uint16_t optical_dpi = 0;
    uint16_t min_dpi = 0;
    uint16_t max_dpi = 0;
    uint32_t first_origin = 0;
    uint32_t last_origin = 0;
    uint32_t extent = 0;
};

struct Unit::Facts {
    // Page 0xC1.
    std::size_t transfer_at = 0;  // the two bytes of the largest transfer
    std::size_t adapter_at = 0;   // byte of the adapter code
    std::size_t holder_at = 0;   // byte of the holder code
    AxisFacts x;
    AxisFacts y;
    uint16_t thumbnail_min_dpi = 0;
    uint16_t thumbnail_max_dpi = 0;
    uint8_t max_frames = 0;  // frames the holder takes
    uint16_t focus_min = 0;
    uint16_t focus_max = 0;
    uint16_t sensor_limit = 0;
    uint8_t lines_at_once = 1;
    uint8_t line_gap = 0;
    uint8_t pitch_rule = 0;
    uint8_t first_flags = 0;  // low four bits
    bool publishes_frames = false;
    Media power_on_media;
    // Page 0xD1: where its scanning-kind and analog-control fields stand,
    // and the exposure range.
    std::size_t scan_kinds_at = 0;
    std::size_t analog_controls_at = 0;
    uint32_t exposure_min = 0;
    uint32_t exposure_max = 0;
    // Page 0xE1.
    uint64_t cooperation = 0;  // the host-cooperation flag field as it stands
    uint64_t data_types = 0;
    std::array<uint16_t, 8> operations{};
    // Page 0xE3.
    bool has_ccd_page = false;
    uint8_t ccd_channels = 0;
    std::vector<uint16_t> ccd_points;

    bool offers_operation(uint8_t code) const;
    bool offers_read(uint8_t data_type) const;
    bool offers_send(uint8_t data_type) const;
};

// The facts of a model (built once, kept for the life of the process).
const Unit::Facts& facts_of(Model model);

// The film a model powers on with (unit_film.cpp): a negative filling the
// holder, or on the models that publish their frame table, as many frames
// as the table has valid slots.
FilmSpec power_on_film(const Unit::Facts& facts);

// ---- the command table ---------------------------------------------------------

struct Unit::Command {
    std::span<const uint8_t> cdb;
    std::span<const uint8_t> data;  // the data-out phase
    uint8_t host = kLinkHost;
    TimePoint now;
};

// A row of the command table: its rule and the handler that runs it.
struct Unit::CommandRow : CommandRule {
    Reply (Unit::*handler)(const Command&) = nullptr;
};

}  // namespace kestro::emulator
