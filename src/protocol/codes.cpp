/*
 * Converts the command set's codes into debug text and moves operation and data-type values
 * between their enumerations and their wire bytes. Operation lookup tests page 0xE1's bitmap.
 * Operation blocks are packed with store_be32 and unpacked with a sequential ByteReader. Data-type
 * names come from a table indexed by the enumeration's value.
 */
#include "protocol/codes.h"

#include <fmt/format.h>

#include "protocol/big_endian.h"
#include "util/byte_reader.h"

namespace kestro {

std::string debug_string(OperationCode op) {
    switch (op) {
        case OperationCode::Initialize: return "Initialize";
        case OperationCode::ReturnToOrigin: return "ReturnToOrigin";
        case OperationCode::AutoAf: return "AutoAf";
        case OperationCode::AutoCalibration: return "AutoCalibration";
        case OperationCode::AutoFocus: return "AutoFocus";
        case OperationCode::ColorAutoFocus: return "ColorAutoFocus";
        case OperationCode::SetupShading: return "SetupShading";
        case OperationCode::FocusMove: return "FocusMove";
        case OperationCode::Unload: return "Unload";
        case OperationCode::Load: return "Load";
    }
    // Any code without a named case reaches this line and prints its numeric byte; for example,
    // 0xC5 gives "Other(197)".
    return fmt::format("Other({})", operation_code_byte(op));
}

std::optional<OperationCode> operation_for_code(const std::array<uint16_t, 8>& operations, uint8_t code) {
    if (code < 0x80) return std::nullopt;
    // Codes 0x80 to 0xFF have a high nibble of 8 to 15, so the index is always 0 to 7; for
    // example, 0xD1 tests bit 1 of word 5.
    const uint16_t word = operations[(code >> 4) - 8];
    if (((word >> (code & 15)) & 1) == 0) return std::nullopt;
    // Any offered code becomes an OperationCode, named or not; unnamed values print as Other.
    return static_cast<OperationCode>(code);
}

std::array<uint8_t, 9> encode_operation(const Operation& op) {
    // Layout: byte 0 is the color, bytes 1-4 are first and bytes 5-8 are second.
    std::array<uint8_t, 9> block{};
    block[0] = op.color;
    store_be32(&block[1], op.first);
    store_be32(&block[5], op.second);
    return block;
}

Operation decode_operation(std::span<const uint8_t, 9> bytes) {
    // The span's extent guarantees all nine bytes: none of these reads fails.
    ByteReader reader(bytes, 0);
    Operation op;
    op.color = reader.u8().value_or(0);
    op.first = reader.u32().value_or(0);
    op.second = reader.u32().value_or(0);
    return op;
}

std::string debug_string(const Operation& op) {
    return fmt::format("Operation {{ color: {}, first: {}, second: {} }}", op.color, op.first, op.second);
}

namespace {

// The names stand in the order of DataType's enumerators, so an enumerator's value indexes its
// name; a new enumerator needs its name at the same place here.
constexpr const char* kDataTypeNames[] = {
    // clang-format off
    "Image",        "HalftoneMask", "Lut",         "Histogram",            "MaxValue",
    "Matrix",       "Filter",       "Shading",     "DarkVoltage",          "Magnetic",
    "Cooperation",  "Boundary",     "AnalogGamma", "AnalogGain",           "DigitalGain",
    "WhiteBalanceExposure", "Setup", "Perforation", "Boundary2",           "ShipmentWhiteBalance",
    "CcdData",      "DriverVersion", "LeakVolume", "RamBuffer",            "EepromBuffer",
    // clang-format on
};

}  // namespace

std::optional<uint8_t> data_type_code(DataType type) {
    const auto index = static_cast<uint8_t>(type);
    if (type == DataType::Image) return uint8_t{0x00};
    // Example: Cooperation, index 10, gives 0x87, and CcdData, index 20, gives 0x91.
    if (index >= static_cast<uint8_t>(DataType::Cooperation) && index <= static_cast<uint8_t>(DataType::CcdData)) {
        return static_cast<uint8_t>(index + 0x7D);
    }
    return std::nullopt;
}

std::string debug_string(DataType type) {
    const auto index = static_cast<std::size_t>(type);
    // A value past the table prints as DataType(n) instead of indexing out of bounds.
    return index < std::size(kDataTypeNames) ? kDataTypeNames[index] : fmt::format("DataType({})", index);
}

std::string debug_string(Channel channel) {
    switch (channel.kind()) {
        case Channel::Kind::Default: return "Default";
        case Channel::Kind::Red: return "Red";
        case Channel::Kind::Green: return "Green";
        case Channel::Kind::Blue: return "Blue";
        case Channel::Kind::NeutralGray: return "NeutralGray";
        case Channel::Kind::Infrared: return "Infrared";
        // Other falls through and prints its own byte; for example, identifier 12 gives
        // "Other(12)".
        case Channel::Kind::Other: break;
    }
    return fmt::format("Other({})", channel.code());
}

std::vector<uint8_t> channels_without_infrared(std::span<const uint8_t> codes) {
    std::vector<uint8_t> out;
    out.reserve(codes.size());
    // Keeps the order and any duplicates of the other codes; for example, {1, 9, 2, 9} gives {1,
    // 2}.
    for (uint8_t c : codes)
        if (c != channel_code::kInfrared) out.push_back(c);
    return out;
}

std::string debug_string(ImageComposition composition) {
    switch (composition) {
        case ImageComposition::BilevelBW: return "BilevelBW";
        case ImageComposition::DitheredBW: return "DitheredBW";
        case ImageComposition::MultilevelBW: return "MultilevelBW";
        case ImageComposition::BilevelRGB: return "BilevelRGB";
        case ImageComposition::DitheredRGB: return "DitheredRGB";
        case ImageComposition::MultilevelRGB: return "MultilevelRGB";
    }
    // A byte above 5 cast into the enumeration lands here; for example, 7 gives "Unknown(7)".
    return fmt::format("Unknown({})", composition_byte(composition));
}

}  // namespace kestro
