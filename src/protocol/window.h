// Window: one scan window as the system holds it, its 50-byte SET/GET WINDOW
// descriptor, and the checks a window, a window set and a scan request must
// pass against the unit's capabilities before anything is sent.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "protocol/caps/caps.h"
#include "protocol/codes.h"
#include "protocol/flags.h"
#include "util/result.h"

namespace kestro {

struct Window {
    struct Resolution {
        uint16_t x = 0;  // dots per inch across the strip
        uint16_t y = 0;  // along the strip
        bool operator==(const Resolution&) const = default;
    };
    struct Origin {
        uint32_t x = 0;
        uint32_t y = 0;
        bool operator==(const Origin&) const = default;
    };
    struct Size {
        uint32_t width = 0;   // across the strip
        uint32_t length = 0;  // along the strip
        bool operator==(const Size&) const = default;
    };

    uint8_t id = 0;          // byte 0: the channel code
    bool automatic = false;  // byte 1, bit 0
    Resolution resolution;   // bytes 2-5
    Origin origin;           // bytes 6-13, film addresses
    Size size;               // bytes 14-21, film address units
    uint8_t brightness = 0;
    uint8_t threshold = 0;
    uint8_t contrast = 0;
    ImageComposition composition = ImageComposition::BilevelBW;
    uint8_t bits_per_pixel = 0;
    uint16_t halftone = 0;
    uint8_t padding_type = 0;  // must be 0
    uint16_t bit_ordering = 0;  // must be 0
    uint8_t compression_type = 0;  // must be 0
    uint8_t compression_argument = 0;  // must be 0
    uint8_t readings_minus_one = 0;  // byte 40 bits 7-4
    uint8_t color_ordering = 0;      // byte 40 bits 3-0; 0 leaves the order to the unit
    uint8_t byte41_flags = 0;        // byte 41 & 0xE1
    uint8_t setup_mode = 0;          // byte 41 bits 3-1
    ScanKind scan_kind;              // byte 42
    ScanMode scan_mode;              // byte 43
    ColorInterleaving interleaving;  // byte 44
    uint8_t byte45 = 0;
    uint32_t exposure = 0;  // ten-nanosecond units

    bool operator==(const Window&) const = default;
};

inline constexpr std::size_t kWindowDescriptorBytes = 50;
inline constexpr std::size_t kSetWindowDataBytes = 58;

// The error of decoding a descriptor.
struct DescriptorError {
    std::size_t got = 0;  // bytes offered (TooShort)
    bool operator==(const DescriptorError&) const = default;
};

// "TooShort { got: 12 }"
std::string debug_string(const DescriptorError& e);
// "window descriptor was 12 bytes, need 50"
std::string display_string(const DescriptorError& e);

std::array<uint8_t, kWindowDescriptorBytes> encode_window_descriptor(const Window& w);
// Reads the first 50 bytes; fewer give TooShort.
Result<Window, DescriptorError> decode_window_descriptor(std::span<const uint8_t> bytes);
// The SET WINDOW parameter list: an 8-byte header giving the descriptor
// length, then the descriptor.
std::array<uint8_t, kSetWindowDataBytes> encode_set_window_data(const Window& w);

// Each check answers the Unsupported kind: op names the field, reason is
// the message.
Result<void, ScannerError> check_window(const Window& w, const UnitCapabilities& caps);
Result<void, ScannerError> check_window_set(std::span<const Window> windows);
Result<void, ScannerError> check_scan_request(uint16_t dpi, uint8_t readings, uint8_t interleaving,
                                              const UnitCapabilities& caps);

// A pitch ratio after the unit's pitch rule: rule 2 takes the largest value
// from the ratio down to 2 that divides `line_gap` (every value divides a
// gap of 0), or 1; rule 3 rounds down to an even number; rules 0 and 1 keep
// the ratio. A ratio below 2 is 1 under every rule.
uint32_t apply_pitch_rule(uint32_t ratio, uint8_t pitch_rule, uint32_t line_gap);

// A metering copy of a window: resolution `dpi` by `dpi` / 2 on LS-8000 and
// LS-9000, 285 by 285 on the other models; one reading; byte 41 bit 7
// cleared; HIGH_SPEED alone when offered, else the window's mode without
// MULTI_READING. A unit of no known model has no metering resolution: an
// Unsupported error with op "metering".
Result<Window, ScannerError> metering_window(const Window& w, const UnitCapabilities& caps, uint16_t dpi,
                                             bool high_speed_offered);
Result<std::vector<Window>, ScannerError> metering_windows(std::span<const Window> windows,
                                                           const UnitCapabilities& caps, uint16_t dpi,
                                                           bool high_speed_offered);

// The exposure of each window by its channel; a later window with the same
// channel replaces an earlier one.
Exposures exposures_from_windows(std::span<const Window> windows);

}  // namespace kestro
