#include "protocol/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "protocol/caps/vpd.h"

namespace kestro {
namespace {

VpdPage page(std::vector<uint8_t> bytes) { return VpdPage{std::move(bytes), 0xD1}; }

TEST(FlagField, LengthsAndValues) {
    const struct {
        std::vector<uint8_t> field;
        uint64_t value;
        std::size_t length;
    } cases[] = {
        {{0x7F, 0xFF}, 0x7F, 1},
        {{0x81, 0x02}, 0x0281, 2},  // the continuation bit stays in the value
        {{0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x08}, 0x0887868584838281, 8},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = {0x06, 0xD1, 0x00, 0x10, 0xAA};  // the field starts at 5
        bytes.insert(bytes.end(), c.field.begin(), c.field.end());
        const auto f = read_flag_field(page(bytes), 5);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->value, c.value);
        EXPECT_EQ(f->length, c.length);
    }
}

TEST(FlagField, Errors) {
    const std::vector<uint8_t> nine_long = {0x06, 0xD1, 0x00, 0x10, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x09};
    const struct {
        std::vector<uint8_t> bytes;
        std::size_t start;
        DecodeError error;
    } cases[] = {
        // Eight bytes that all say another follows.
        {nine_long, 4, DecodeError::bad_field(0xD1, 11, "flags run past 8 bytes", 0x84838281)},
        // Starts at the last byte received, with bit 7 set.
        {{0x06, 0xD1, 0x00, 0x10, 0x80}, 4, DecodeError::truncated(0xD1, 6, 5)},
        // Runs off the end after three bytes.
        {{0x06, 0xD1, 0x00, 0x10, 0x80, 0x80, 0x80}, 4, DecodeError::truncated(0xD1, 8, 7)},
        // Starts exactly at the end, and three bytes past it.
        {{0x06, 0xD1, 0x00, 0x10}, 4, DecodeError::truncated(0xD1, 5, 4)},
        {{0x06, 0xD1, 0x00, 0x10}, 7, DecodeError::truncated(0xD1, 8, 4)},
    };
    for (const auto& c : cases) {
        const auto f = read_flag_field(page(c.bytes), c.start);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error(), c.error) << debug_string(f.error());
    }
}

TEST(PageByte, PresentOnlyInsideDataAndDeclaredLength) {
    // Six bytes received, the header declares one byte after it (5 in all).
    const VpdPage p = page({0x06, 0xC1, 0x00, 0x01, 0x11, 0x22});
    EXPECT_EQ(page_byte_at(p, 4), std::optional<uint8_t>(0x11));
    EXPECT_EQ(page_byte_at(p, 5), std::nullopt);  // received but not declared
    EXPECT_EQ(page_byte_at(p, 9), std::nullopt);
    // Declared beyond what was received.
    const VpdPage q = page({0x06, 0xC1, 0x00, 0xFF, 0x11});
    EXPECT_EQ(page_byte_at(q, 4), std::optional<uint8_t>(0x11));
    EXPECT_EQ(page_byte_at(q, 5), std::nullopt);
}

TEST(FlagSets, PrintedForms) {
    EXPECT_EQ(name_string(ColorInterleaving(0x42)), "LINE_WITHOUT_DISTANCE | MULTILINE_SIMULTANEOUS");
    EXPECT_EQ(name_string(ScanMode(0x0A)), "NORMAL_QUALITY | 0x8");
    EXPECT_EQ(name_string(ColorInterleaving(0x88)), "0x88");
    EXPECT_EQ(debug_string(ScanKind(0x60)), "ScanKind(AE | AE_WB)");
    EXPECT_EQ(debug_string(ScanKind(0)), "ScanKind(0x0)");
    EXPECT_EQ(debug_string(HostCooperation(0)), "HostCooperation(0x0)");
    EXPECT_EQ(debug_string(HostCooperation(0x1000)), "HostCooperation(0x1000)");
    EXPECT_EQ(debug_string(HostCooperation(0x0F7F)),
              "HostCooperation(THUMBNAIL | AVERAGING | REGISTRATION | DARK_VOLTAGE | SHADING_CALIBRATION | "
              "AUTOFOCUS | SHADING_CORRECTION | MULTI_LINE | PITCH_MAIN_SCAN | TRUNCATED | CCD_DATA)");
    EXPECT_EQ(debug_string(Position::COLOR_FIRST | Position::INFRARED_LAST), "Position(COLOR_FIRST | INFRARED_LAST)");
    EXPECT_EQ(debug_string(AnalogControl(0x82)), "AnalogControl(EXPOSURE_TIME | 0x80)");
}

TEST(FlagSets, Tests) {
    const ScanMode m(0x16);
    EXPECT_TRUE(m.contains(ScanMode::MULTI_READING | ScanMode::HIGH_SPEED));
    EXPECT_FALSE(m.contains(ScanMode::MULTI_READING | ScanMode::HIGH_QUALITY));
    EXPECT_TRUE(m.intersects(ScanMode::MULTI_READING | ScanMode::HIGH_QUALITY));
    EXPECT_FALSE(m.intersects(ScanMode::HIGH_QUALITY | ScanMode::REVERSE_DIRECTION));
    EXPECT_EQ(ScanKind(0x80).bits(), 0x80);  // unnamed bits are kept
}

}  // namespace
}  // namespace kestro
