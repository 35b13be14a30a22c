/*
 * Checks the protocol's code tables: the bitmap that lists offered operations, operation names and
 * their 9-byte wire block, data-type wire codes, channel codes and their ordering, infrared
 * filtering and image composition bytes. Known codes map to named variants, and any other code is
 * kept as Other(n) or Unknown(n) with its byte intact, so it prints and converts back unchanged.
 * Each test builds its input inline and compares it with exact values or debug strings.
 */
#include "protocol/codes.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kestro {
namespace {

// Eight 16-bit words cover codes 0x80 to 0xFF: bit j of word i stands for code 0x80 + 16i + j,
// e.g. word 4 bit 5 gives 0x80 + 64 + 5 = 0xC5.
TEST(OperationCode, OfferedByBitmap) {
    std::array<uint16_t, 8> ops{};
    ops[7] = 0x8000;  // 0xFF
    ops[4] = 0x0020;  // 0xC5
    ops[0] = 0x0001;  // 0x80
    // 0xFF has no named variant, yet it is still returned as an offered code.
    EXPECT_EQ(operation_for_code(ops, 0xFF), std::optional(static_cast<OperationCode>(0xFF)));
    EXPECT_EQ(operation_for_code(ops, 0x80), std::optional(OperationCode::Initialize));
    // 0x81 is in range, but its bit (word 0, bit 1) is clear.
    EXPECT_EQ(operation_for_code(ops, 0x81), std::nullopt);
    // An unnamed code prints as Other followed by its decimal value.
    EXPECT_EQ(debug_string(*operation_for_code(ops, 0xC5)), "Other(197)");
    const std::array<uint16_t, 8> all{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    // Codes below 0x80 lie outside the bitmap and are never offered, even when every bit is set.
    EXPECT_EQ(operation_for_code(all, 0x7F), std::nullopt);
    EXPECT_EQ(operation_for_code(all, 0x00), std::nullopt);
    const std::array<uint16_t, 8> none{};
    // With an empty bitmap, no code from 0 to 255 is offered.
    for (unsigned code = 0; code < 256; ++code)
        EXPECT_EQ(operation_for_code(none, static_cast<uint8_t>(code)), std::nullopt);
}

TEST(OperationCode, Names) {
    const std::pair<uint8_t, const char*> names[] = {
        // clang-format off
        {0x80, "Initialize"}, {0x81, "ReturnToOrigin"}, {0x91, "AutoAf"},      {0x92, "AutoCalibration"},
        {0xA0, "AutoFocus"},  {0xA1, "ColorAutoFocus"}, {0xB0, "SetupShading"}, {0xC1, "FocusMove"},
        {0xD0, "Unload"},     {0xD1, "Load"},           {0x82, "Other(130)"},
        // clang-format on
    };
    // 0x82 has no name, so it prints as Other(130).
    for (const auto& [code, name] : names) EXPECT_EQ(debug_string(static_cast<OperationCode>(code)), name);
}

TEST(Operation, WireBlock) {
    const Operation op{1, 16, 32};
    // One color byte followed by two big-endian 32-bit values: 16 is 00 00 00 10 and 32 is 00 00
    // 00 20.
    const std::array<uint8_t, 9> wire = {0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20};
    EXPECT_EQ(encode_operation(op), wire);
    // Distinct bytes in every position make a round trip catch swapped or misplaced bytes.
    const Operation big{0xFE, 0x01020304, 0xA0B0C0D0};
    const auto bytes = encode_operation(big);
    EXPECT_EQ(decode_operation(bytes), big);
    EXPECT_EQ(debug_string(Operation{0, 1200, 0}), "Operation { color: 0, first: 1200, second: 0 }");
}

TEST(DataType, WireCodesAndNames) {
    EXPECT_EQ(data_type_code(DataType::Image), std::optional<uint8_t>(0x00));
    const std::pair<DataType, uint8_t> codes[] = {
        // clang-format off
        {DataType::Cooperation, 0x87}, {DataType::Boundary, 0x88},    {DataType::AnalogGamma, 0x89},
        {DataType::AnalogGain, 0x8A},  {DataType::DigitalGain, 0x8B}, {DataType::WhiteBalanceExposure, 0x8C},
        {DataType::Setup, 0x8D},       {DataType::Perforation, 0x8E}, {DataType::Boundary2, 0x8F},
        {DataType::ShipmentWhiteBalance, 0x90}, {DataType::CcdData, 0x91},
        // clang-format on
    };
    // The type's name is printed on failure to show which row differed.
    for (const auto& [type, code] : codes) EXPECT_EQ(data_type_code(type), std::optional(code)) << debug_string(type);
    // These types have no wire code and give nullopt.
    EXPECT_EQ(data_type_code(DataType::Magnetic), std::nullopt);
    EXPECT_EQ(data_type_code(DataType::DriverVersion), std::nullopt);
    EXPECT_EQ(debug_string(DataType::Boundary2), "Boundary2");
    EXPECT_EQ(debug_string(DataType::EepromBuffer), "EepromBuffer");
    EXPECT_EQ(debug_string(DataType::WhiteBalanceExposure), "WhiteBalanceExposure");
}

// Codes 0 to 4 and 9 map to named kinds. Every other byte becomes Other, still keeping its byte
// for code().
TEST(Channel, FromCodeBackAndOrder) {
    const struct {
        uint8_t code;
        Channel::Kind kind;
        const char* name;
    } cases[] = {
        // clang-format off
        {0, Channel::Kind::Default, "Default"}, {1, Channel::Kind::Red, "Red"},     {2, Channel::Kind::Green, "Green"},
        {3, Channel::Kind::Blue, "Blue"},       {4, Channel::Kind::NeutralGray, "NeutralGray"},
        {9, Channel::Kind::Infrared, "Infrared"}, {5, Channel::Kind::Other, "Other(5)"},
        {12, Channel::Kind::Other, "Other(12)"}, {255, Channel::Kind::Other, "Other(255)"},
        // clang-format on
    };
    for (const auto& c : cases) {
        const Channel ch = Channel::from_code(c.code);
        EXPECT_EQ(ch.kind(), c.kind);
        EXPECT_EQ(ch.code(), c.code);
        EXPECT_EQ(debug_string(ch), c.name);
    }
    // Variant order first, Other by its byte: Infrared (9) sorts before Other(5).
    Exposures e;
    // The keys are inserted out of order, so the map's own ordering decides the order of
    // iteration.
    for (uint8_t code : {12, 9, 5, 3, 0, 1}) e[Channel::from_code(code)] = code;
    std::vector<uint8_t> order;
    for (const auto& [ch, v] : e) order.push_back(ch.code());
    EXPECT_EQ(order, (std::vector<uint8_t>{0, 1, 3, 9, 5, 12}));
}

TEST(Codes, ChannelsWithoutInfrared) {
    // Only code 9 is removed and the remaining order is kept, so a list holding only 9 comes back
    // empty and 0 survives.
    EXPECT_EQ(channels_without_infrared(std::vector<uint8_t>{9, 1, 2, 3}), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(channels_without_infrared(std::vector<uint8_t>{9}).empty());
    EXPECT_EQ(channels_without_infrared(std::vector<uint8_t>{0}), (std::vector<uint8_t>{0}));
}

TEST(Codes, ImageComposition) {
    EXPECT_EQ(debug_string(composition_from_byte(7)), "Unknown(7)");
    // An unknown byte converts back to the same byte.
    EXPECT_EQ(composition_byte(composition_from_byte(7)), 7);
    EXPECT_EQ(composition_from_byte(5), ImageComposition::MultilevelRGB);
    EXPECT_EQ(debug_string(ImageComposition::MultilevelBW), "MultilevelBW");
    EXPECT_EQ(composition_byte(ImageComposition::DitheredRGB), 4);
}

}  // namespace
}  // namespace kestro
