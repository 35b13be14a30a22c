/*
 * Checks three protocol helpers against hand-made page bytes and flag sets. read_flag_field reads
 * a little-endian run of page bytes in which bit 7 of each byte asks for another, returning the
 * value and its length or a DecodeError that carries the page code. page_byte_at limits reads both
 * by the bytes received and by the length the page header declares. The flag-set tests compare
 * each set's constants, name_string and debug_string against a list typed into this file, so the
 * names and their printing order are pinned apart from the set's own table.
 */
#include "protocol/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "protocol/caps/vpd.h"

namespace kestro {
namespace {

// Every DecodeError expected below carries 0xD1, the page code given here.
VpdPage page(std::vector<uint8_t> bytes) { return VpdPage{std::move(bytes), 0xD1}; }

// Each field follows five fixed bytes whose header declares 0x10 bytes, so the declared end (4 +
// 16 = 20) lies past every field and only the received size limits the read. Worked: 0x81 0x02 has
// bit 7 set on the first byte only, so two bytes are read and joined low byte first into 0x0281.
// The 0xFF after 0x7F is never read because 0x7F has bit 7 clear.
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
        // The start index counts from the first page byte, header included.
        const auto f = read_flag_field(page(bytes), 5);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->value, c.value);
        EXPECT_EQ(f->length, c.length);
    }
}

// A truncated error carries the page code, the bytes the read needed (one past the index it
// wanted) and the bytes received. Starting at 4 on a five-byte page whose byte 4 has bit 7 set
// needs byte 5, giving 6 against 5, and a start past the end is reported the same way, 7 giving 8
// against 4. The overlong run stops at index 11, its eighth byte, and carries 0x84838281, the
// first four bytes read low byte first.
TEST(FlagField, Errors) {
    const std::vector<uint8_t> nine_long = {0x06, 0xD1, 0x00, 0x10, 0x81, 0x82, 0x83,
                                            0x84, 0x85, 0x86, 0x87, 0x88, 0x09};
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
        // Prints the whole error when the comparison fails.
        EXPECT_EQ(f.error(), c.error) << debug_string(f.error());
    }
}

// Data starts at index 4 and ends at the smaller of the received size and 4 plus the declared
// length in byte 3. Index 5 gives nullopt in p because only one byte is declared, and in q because
// only five bytes arrived although 0xFF are declared.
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

// Each set's flags as the unit's documentation lists them, in table order,
// typed in here rather than taken from the code's own table: every named
// constant must hold its bit and print its name, the table must print the
// names in this order, and no other bit of the set's width may have a name.
template <class F>
struct Listed {
    F flag;
    // Widened to 64 bits so one list type serves both the 8-bit and the 16-bit sets.
    uint64_t bits;
    std::string_view name;
};

// Checks the raw type's width through numeric_limits digits, which for an unsigned type equals its
// bit count. It then checks each flag's bit, bare name and "Type(NAME)" form. The union of all
// listed bits must print every name joined by " | " in list order. The remaining bits of the width
// must print as one hex number with no names, and the full mask must print the names followed by
// that hex remainder.
template <class F>
void expect_flags(std::string_view type, int width, const std::vector<Listed<F>>& listed) {
    SCOPED_TRACE(type);
    EXPECT_EQ(std::numeric_limits<typename F::raw_type>::digits, width);
    uint64_t all = 0;
    std::string all_names;
    for (const auto& l : listed) {
        EXPECT_EQ(l.flag.bits(), l.bits) << l.name;
        EXPECT_EQ(name_string(l.flag), l.name);
        EXPECT_EQ(debug_string(F(static_cast<typename F::raw_type>(l.bits))), fmt::format("{}({})", type, l.name));
        all |= l.bits;
        // The joined string follows the order of the list, which the set's printing must match.
        all_names += (all_names.empty() ? "" : " | ") + std::string(l.name);
    }
    // Widths here are 8 and 16, so the shift stays inside 64 bits; for ScanMode the unnamed
    // remainder is 0xFF & ~0x57 = 0xA8.
    const uint64_t width_mask = (uint64_t{1} << width) - 1;
    EXPECT_EQ(name_string(F(static_cast<typename F::raw_type>(all))), all_names);
    EXPECT_EQ(name_string(F(static_cast<typename F::raw_type>(width_mask & ~all))),
              fmt::format("{:#x}", width_mask & ~all));
    EXPECT_EQ(debug_string(F(static_cast<typename F::raw_type>(width_mask))),
              fmt::format("{}({} | {:#x})", type, all_names, width_mask & ~all));
}

// The lists skip some bits (ScanMode 0x08, 0x20 and 0x80, HostCooperation 0x080 and everything
// above 0x800), so those bits must stay unnamed and print as hex.
TEST(FlagSets, EveryFlagHasItsListedBitAndName) {
    expect_flags<ScanKind>("ScanKind", 8,
                           {{ScanKind::IMAGE, 0x01, "IMAGE"},
                            {ScanKind::THUMBNAIL, 0x02, "THUMBNAIL"},
                            {ScanKind::SETUP_1, 0x04, "SETUP_1"},
                            {ScanKind::SETUP_2, 0x08, "SETUP_2"},
                            {ScanKind::HISTOGRAM, 0x10, "HISTOGRAM"},
                            {ScanKind::AE, 0x20, "AE"},
                            {ScanKind::AE_WB, 0x40, "AE_WB"}});
    expect_flags<ScanMode>("ScanMode", 8,
                           {{ScanMode::HIGH_QUALITY, 0x01, "HIGH_QUALITY"},
                            {ScanMode::NORMAL_QUALITY, 0x02, "NORMAL_QUALITY"},
                            {ScanMode::HIGH_SPEED, 0x04, "HIGH_SPEED"},
                            {ScanMode::MULTI_READING, 0x10, "MULTI_READING"},
                            {ScanMode::REVERSE_DIRECTION, 0x40, "REVERSE_DIRECTION"}});
    expect_flags<ColorInterleaving>("ColorInterleaving", 8,
                                    {{ColorInterleaving::PIXEL_WITHOUT_DISTANCE, 0x01, "PIXEL_WITHOUT_DISTANCE"},
                                     {ColorInterleaving::LINE_WITHOUT_DISTANCE, 0x02, "LINE_WITHOUT_DISTANCE"},
                                     {ColorInterleaving::PLANE, 0x04, "PLANE"},
                                     {ColorInterleaving::PIXEL_WITH_DISTANCE, 0x10, "PIXEL_WITH_DISTANCE"},
                                     {ColorInterleaving::LINE_WITH_DISTANCE, 0x20, "LINE_WITH_DISTANCE"},
                                     {ColorInterleaving::MULTILINE_SIMULTANEOUS, 0x40, "MULTILINE_SIMULTANEOUS"}});
    expect_flags<AnalogControl>("AnalogControl", 8,
                                {{AnalogControl::GAMMA, 0x01, "GAMMA"},
                                 {AnalogControl::EXPOSURE_TIME, 0x02, "EXPOSURE_TIME"},
                                 {AnalogControl::ANALOG_GAIN, 0x04, "ANALOG_GAIN"},
                                 {AnalogControl::DIGITAL_GAIN, 0x08, "DIGITAL_GAIN"},
                                 {AnalogControl::ANALOG_SHIFT, 0x10, "ANALOG_SHIFT"},
                                 {AnalogControl::ANALOG_OFFSET, 0x20, "ANALOG_OFFSET"},
                                 {AnalogControl::EXPOSURE_VALUE, 0x40, "EXPOSURE_VALUE"}});
    expect_flags<HostCooperation>("HostCooperation", 16,
                                  {{HostCooperation::THUMBNAIL, 0x001, "THUMBNAIL"},
                                   {HostCooperation::AVERAGING, 0x002, "AVERAGING"},
                                   {HostCooperation::REGISTRATION, 0x004, "REGISTRATION"},
                                   {HostCooperation::DARK_VOLTAGE, 0x008, "DARK_VOLTAGE"},
                                   {HostCooperation::SHADING_CALIBRATION, 0x010, "SHADING_CALIBRATION"},
                                   {HostCooperation::AUTOFOCUS, 0x020, "AUTOFOCUS"},
                                   {HostCooperation::SHADING_CORRECTION, 0x040, "SHADING_CORRECTION"},
                                   {HostCooperation::MULTI_LINE, 0x100, "MULTI_LINE"},
                                   {HostCooperation::PITCH_MAIN_SCAN, 0x200, "PITCH_MAIN_SCAN"},
                                   {HostCooperation::TRUNCATED, 0x400, "TRUNCATED"},
                                   {HostCooperation::CCD_DATA, 0x800, "CCD_DATA"}});
    expect_flags<Position>("Position", 16,
                           {{Position::COLOR_FIRST, 0x001, "COLOR_FIRST"},
                            {Position::COLOR_LAST, 0x002, "COLOR_LAST"},
                            {Position::ALL_FIRST, 0x004, "ALL_FIRST"},
                            {Position::ALL_LAST, 0x008, "ALL_LAST"},
                            {Position::INFRARED_FIRST, 0x010, "INFRARED_FIRST"},
                            {Position::INFRARED_LAST, 0x020, "INFRARED_LAST"},
                            {Position::LINE_FIRST, 0x040, "LINE_FIRST"},
                            {Position::LINE_LAST, 0x080, "LINE_LAST"},
                            {Position::FRAME_FIRST, 0x100, "FRAME_FIRST"},
                            {Position::FRAME_LAST, 0x200, "FRAME_LAST"}});
}

TEST(FlagSets, PrintedForms) {
    EXPECT_EQ(name_string(ColorInterleaving(0x42)), "LINE_WITHOUT_DISTANCE | MULTILINE_SIMULTANEOUS");
    // 0x0A is NORMAL_QUALITY (0x02) plus the unnamed 0x08, which follows the names as a hex tail.
    EXPECT_EQ(name_string(ScanMode(0x0A)), "NORMAL_QUALITY | 0x8");
    // Neither 0x08 nor 0x80 has a name in ColorInterleaving, so both print together as one hex
    // value rather than as two terms.
    EXPECT_EQ(name_string(ColorInterleaving(0x88)), "0x88");
    EXPECT_EQ(debug_string(ScanKind(0x60)), "ScanKind(AE | AE_WB)");
    // An empty set prints 0x0, not an empty string.
    EXPECT_EQ(debug_string(ScanKind(0)), "ScanKind(0x0)");
    EXPECT_EQ(debug_string(HostCooperation(0)), "HostCooperation(0x0)");
    // 0x1000 is inside the 16-bit width but outside every named bit.
    EXPECT_EQ(debug_string(HostCooperation(0x1000)), "HostCooperation(0x1000)");
    // 0x0F7F covers every named HostCooperation bit; it leaves out 0x080 because no flag has that
    // bit.
    EXPECT_EQ(debug_string(HostCooperation(0x0F7F)),
              "HostCooperation(THUMBNAIL | AVERAGING | REGISTRATION | DARK_VOLTAGE | SHADING_CALIBRATION | "
              "AUTOFOCUS | SHADING_CORRECTION | MULTI_LINE | PITCH_MAIN_SCAN | TRUNCATED | CCD_DATA)");
    // Joining two constants with | yields a set of the same type, printed with that type's name.
    EXPECT_EQ(debug_string(Position::COLOR_FIRST | Position::INFRARED_LAST), "Position(COLOR_FIRST | INFRARED_LAST)");
    EXPECT_EQ(debug_string(AnalogControl(0x82)), "AnalogControl(EXPOSURE_TIME | 0x80)");
}

TEST(FlagSets, Tests) {
    // 0x16 holds NORMAL_QUALITY, HIGH_SPEED and MULTI_READING.
    const ScanMode m(0x16);
    // contains needs every bit of its argument, while intersects needs only one of them.
    EXPECT_TRUE(m.contains(ScanMode::MULTI_READING | ScanMode::HIGH_SPEED));
    EXPECT_FALSE(m.contains(ScanMode::MULTI_READING | ScanMode::HIGH_QUALITY));
    EXPECT_TRUE(m.intersects(ScanMode::MULTI_READING | ScanMode::HIGH_QUALITY));
    EXPECT_FALSE(m.intersects(ScanMode::HIGH_QUALITY | ScanMode::REVERSE_DIRECTION));
    // Building a set from raw bits does not mask them down to the named bits.
    EXPECT_EQ(ScanKind(0x80).bits(), 0x80);  // unnamed bits are kept
}

}  // namespace
}  // namespace kestro
