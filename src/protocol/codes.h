// The small vocabularies of the command set: execute operations and their
// 9-byte parameter block, data types of READ(10)/SEND(10), the channel a
// window identifier names, and a window's image composition.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestro {

// The operation byte of the vendor set-operation command. Every code from
// 0x80 to 0xFF is an operation; the ones without a name are Other(code)
// (any value of the enumeration other than the named ones).
enum class OperationCode : uint8_t {
    Initialize = 0x80,
    ReturnToOrigin = 0x81,
    AutoAf = 0x91,
    AutoCalibration = 0x92,
    AutoFocus = 0xA0,
    ColorAutoFocus = 0xA1,
    SetupShading = 0xB0,
    FocusMove = 0xC1,
    Unload = 0xD0,
    Load = 0xD1,
};

constexpr uint8_t operation_code_byte(OperationCode op) noexcept { return static_cast<uint8_t>(op); }

// "Load", "Other(197)".
std::string debug_string(OperationCode op);

// The operation for `code` when the unit offers it: bit (code & 15) of word
// (code >> 4) - 8 of page 0xE1's operation bitmap. Codes below 0x80 are no
// operation.
std::optional<OperationCode> operation_for_code(const std::array<uint16_t, 8>& operations, uint8_t code);

// The parameter block of the set-operation and get-parameter commands.
struct Operation {
    uint8_t color = 0;
    uint32_t first = 0;
    uint32_t second = 0;

    bool operator==(const Operation&) const = default;
};

std::array<uint8_t, 9> encode_operation(const Operation& op);
Operation decode_operation(std::span<const uint8_t, 9> bytes);
// "Operation { color: 0, first: 1200, second: 0 }"
std::string debug_string(const Operation& op);

// The data types of READ(10) and SEND(10), by their index.
enum class DataType : uint8_t {
    Image,
    HalftoneMask,
    Lut,
    Histogram,
    MaxValue,
    Matrix,
    Filter,
    Shading,
    DarkVoltage,
    Magnetic,
    Cooperation,
    Boundary,
    AnalogGamma,
    AnalogGain,
    DigitalGain,
    WhiteBalanceExposure,
    Setup,
    Perforation,
    Boundary2,
    ShipmentWhiteBalance,
    CcdData,
    DriverVersion,
    LeakVolume,
    RamBuffer,
    EepromBuffer,
};

// The wire code (CDB byte 2): Image 0x00, Cooperation to CcdData their
// index + 0x7D. The other types are never put on the wire: nothing.
std::optional<uint8_t> data_type_code(DataType type);
// "Boundary2"
std::string debug_string(DataType type);

// A window's identifier byte names its channel.
namespace channel_code {
inline constexpr uint8_t kDefault = 0;
inline constexpr uint8_t kRed = 1;
inline constexpr uint8_t kGreen = 2;
inline constexpr uint8_t kBlue = 3;
inline constexpr uint8_t kNeutralGray = 4;
inline constexpr uint8_t kInfrared = 9;
}  // namespace channel_code

// The key of the exposure and plane maps, made from a window identifier.
// Channels order by variant, Other values by their byte.
class Channel {
public:
    enum class Kind : uint8_t { Default, Red, Green, Blue, NeutralGray, Infrared, Other };

    static constexpr Channel from_code(uint8_t code) noexcept {
        switch (code) {
            case 0: return Channel(Kind::Default, 0);
            case 1: return Channel(Kind::Red, 0);
            case 2: return Channel(Kind::Green, 0);
            case 3: return Channel(Kind::Blue, 0);
            case 4: return Channel(Kind::NeutralGray, 0);
            case 9: return Channel(Kind::Infrared, 0);
            default: return Channel(Kind::Other, code);
        }
    }

    constexpr Kind kind() const noexcept { return kind_; }
    // The window identifier: Default to NeutralGray 0 to 4, Infrared 9,
    // Other its own byte.
    constexpr uint8_t code() const noexcept {
        switch (kind_) {
            case Kind::Infrared: return 9;
            case Kind::Other: return other_;
            default: return static_cast<uint8_t>(kind_);
        }
    }

    friend constexpr auto operator<=>(const Channel&, const Channel&) = default;

private:
    constexpr Channel(Kind kind, uint8_t other) noexcept : kind_(kind), other_(other) {}
    Kind kind_;
    uint8_t other_;
};

// "Red", "NeutralGray", "Other(12)".
std::string debug_string(Channel channel);

// Exposures per channel, in the unit's ten-nanosecond units.
using Exposures = std::map<Channel, uint32_t>;

// The codes in order with every infrared identifier (9) removed.
std::vector<uint8_t> channels_without_infrared(std::span<const uint8_t> codes);

// Window byte 25. Any byte other than the six named is Unknown(byte).
enum class ImageComposition : uint8_t {
    BilevelBW = 0,
    DitheredBW = 1,
    MultilevelBW = 2,
    BilevelRGB = 3,
    DitheredRGB = 4,
    MultilevelRGB = 5,
};

constexpr ImageComposition composition_from_byte(uint8_t byte) noexcept { return static_cast<ImageComposition>(byte); }
constexpr uint8_t composition_byte(ImageComposition c) noexcept { return static_cast<uint8_t>(c); }
// "MultilevelRGB", "Unknown(7)".
std::string debug_string(ImageComposition composition);

}  // namespace kestro
