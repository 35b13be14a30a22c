// Flag sets: small value types over the raw bits a unit sent. Bits that no
// flag names are kept as they came, never dropped; each set prints as its
// type name with the names of its set flags, "ScanKind(AE | AE_WB)".
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestro {

struct FlagName {
    uint64_t bits;
    const char* name;
};

// The name form of `bits` against an ordered table: the names of the flags
// that are set, joined by " | ", then the bits no flag names in hexadecimal
// ("NORMAL_QUALITY | 0x8"). Empty when `bits` is 0.
std::string flag_names(std::span<const FlagName> table, uint64_t bits);

// The debug form: "Type(NAMES)", or "Type(0x0)" for an empty set.
std::string flag_debug(std::string_view type_name, std::span<const FlagName> table, uint64_t bits);

template <class Derived, std::unsigned_integral Raw>
class FlagSet {
public:
    using raw_type = Raw;

    constexpr FlagSet() noexcept = default;
    constexpr explicit FlagSet(Raw bits) noexcept : bits_(bits) {}

    constexpr Raw bits() const noexcept { return bits_; }
    constexpr bool empty() const noexcept { return bits_ == 0; }
    // Whether every bit of `other` is set here.
    constexpr bool contains(Derived other) const noexcept { return (bits_ & other.bits()) == other.bits(); }
    // Whether any bit of `other` is set here.
    constexpr bool intersects(Derived other) const noexcept { return (bits_ & other.bits()) != 0; }

    friend constexpr Derived operator|(Derived a, Derived b) noexcept {
        return Derived(static_cast<Raw>(a.bits() | b.bits()));
    }
    friend constexpr Derived operator&(Derived a, Derived b) noexcept {
        return Derived(static_cast<Raw>(a.bits() & b.bits()));
    }
    friend constexpr bool operator==(Derived a, Derived b) noexcept { return a.bits() == b.bits(); }

private:
    Raw bits_ = 0;
};

template <class F>
concept FlagSetType = std::is_base_of_v<FlagSet<F, typename F::raw_type>, F>;

template <FlagSetType F>
std::string name_string(F flags) {
    return flag_names(F::names, flags.bits());
}

template <FlagSetType F>
std::string debug_string(F flags) {
    return flag_debug(F::type_name, F::names, flags.bits());
}

// What a unit scans: page 0xD1's offer and window byte 42.
class ScanKind : public FlagSet<ScanKind, uint8_t> {
public:
    using FlagSet::FlagSet;
    static const ScanKind IMAGE, THUMBNAIL, SETUP_1, SETUP_2, HISTOGRAM, AE, AE_WB;
    static constexpr std::string_view type_name = "ScanKind";
    static constexpr FlagName names[] = {
        {0x01, "IMAGE"}, {0x02, "THUMBNAIL"}, {0x04, "SETUP_1"}, {0x08, "SETUP_2"},
        {0x10, "HISTOGRAM"}, {0x20, "AE"}, {0x40, "AE_WB"},
    };
};
inline constexpr ScanKind ScanKind::IMAGE{0x01};
inline constexpr ScanKind ScanKind::THUMBNAIL{0x02};
inline constexpr ScanKind ScanKind::SETUP_1{0x04};
inline constexpr ScanKind ScanKind::SETUP_2{0x08};
inline constexpr ScanKind ScanKind::HISTOGRAM{0x10};
inline constexpr ScanKind ScanKind::AE{0x20};
inline constexpr ScanKind ScanKind::AE_WB{0x40};

// How a unit scans: page 0xD1's offer and window byte 43.
class ScanMode : public FlagSet<ScanMode, uint8_t> {
public:
    using FlagSet::FlagSet;
    static const ScanMode HIGH_QUALITY, NORMAL_QUALITY, HIGH_SPEED, MULTI_READING, REVERSE_DIRECTION;
    static constexpr std::string_view type_name = "ScanMode";
    static constexpr FlagName names[] = {
        {0x01, "HIGH_QUALITY"}, {0x02, "NORMAL_QUALITY"}, {0x04, "HIGH_SPEED"},
        {0x10, "MULTI_READING"}, {0x40, "REVERSE_DIRECTION"},
    };
};
inline constexpr ScanMode ScanMode::HIGH_QUALITY{0x01};
inline constexpr ScanMode ScanMode::NORMAL_QUALITY{0x02};
inline constexpr ScanMode ScanMode::HIGH_SPEED{0x04};
inline constexpr ScanMode ScanMode::MULTI_READING{0x10};
inline constexpr ScanMode ScanMode::REVERSE_DIRECTION{0x40};

// How the colours of a line arrive: page 0xD1's offer and window byte 44.
class ColorInterleaving : public FlagSet<ColorInterleaving, uint8_t> {
public:
    using FlagSet::FlagSet;
    static const ColorInterleaving PIXEL_WITHOUT_DISTANCE, LINE_WITHOUT_DISTANCE, PLANE, PIXEL_WITH_DISTANCE,
        LINE_WITH_DISTANCE, MULTILINE_SIMULTANEOUS;
    static constexpr std::string_view type_name = "ColorInterleaving";
    static constexpr FlagName names[] = {
        {0x01, "PIXEL_WITHOUT_DISTANCE"}, {0x02, "LINE_WITHOUT_DISTANCE"}, {0x04, "PLANE"},
        {0x10, "PIXEL_WITH_DISTANCE"},    {0x20, "LINE_WITH_DISTANCE"},    {0x40, "MULTILINE_SIMULTANEOUS"},
    };
};
inline constexpr ColorInterleaving ColorInterleaving::PIXEL_WITHOUT_DISTANCE{0x01};
inline constexpr ColorInterleaving ColorInterleaving::LINE_WITHOUT_DISTANCE{0x02};
inline constexpr ColorInterleaving ColorInterleaving::PLANE{0x04};
inline constexpr ColorInterleaving ColorInterleaving::PIXEL_WITH_DISTANCE{0x10};
inline constexpr ColorInterleaving ColorInterleaving::LINE_WITH_DISTANCE{0x20};
inline constexpr ColorInterleaving ColorInterleaving::MULTILINE_SIMULTANEOUS{0x40};

// The analog controls page 0xD1 offers.
class AnalogControl : public FlagSet<AnalogControl, uint8_t> {
public:
    using FlagSet::FlagSet;
    static const AnalogControl GAMMA, EXPOSURE_TIME, ANALOG_GAIN, DIGITAL_GAIN, ANALOG_SHIFT, ANALOG_OFFSET,
        EXPOSURE_VALUE;
    static constexpr std::string_view type_name = "AnalogControl";
    static constexpr FlagName names[] = {
        {0x01, "GAMMA"},        {0x02, "EXPOSURE_TIME"}, {0x04, "ANALOG_GAIN"},    {0x08, "DIGITAL_GAIN"},
        {0x10, "ANALOG_SHIFT"}, {0x20, "ANALOG_OFFSET"}, {0x40, "EXPOSURE_VALUE"},
    };
};
inline constexpr AnalogControl AnalogControl::GAMMA{0x01};
inline constexpr AnalogControl AnalogControl::EXPOSURE_TIME{0x02};
inline constexpr AnalogControl AnalogControl::ANALOG_GAIN{0x04};
inline constexpr AnalogControl AnalogControl::DIGITAL_GAIN{0x08};
inline constexpr AnalogControl AnalogControl::ANALOG_SHIFT{0x10};
inline constexpr AnalogControl AnalogControl::ANALOG_OFFSET{0x20};
inline constexpr AnalogControl AnalogControl::EXPOSURE_VALUE{0x40};

// The adjustments for which a unit needs the host's cooperation (page 0xE1).
class HostCooperation : public FlagSet<HostCooperation, uint16_t> {
public:
    using FlagSet::FlagSet;
    static const HostCooperation THUMBNAIL, AVERAGING, REGISTRATION, DARK_VOLTAGE, SHADING_CALIBRATION, AUTOFOCUS,
        SHADING_CORRECTION, MULTI_LINE, PITCH_MAIN_SCAN, TRUNCATED, CCD_DATA;
    static constexpr std::string_view type_name = "HostCooperation";
    static constexpr FlagName names[] = {
        {0x001, "THUMBNAIL"},          {0x002, "AVERAGING"},  {0x004, "REGISTRATION"},
        {0x008, "DARK_VOLTAGE"},       {0x010, "SHADING_CALIBRATION"}, {0x020, "AUTOFOCUS"},
        {0x040, "SHADING_CORRECTION"}, {0x100, "MULTI_LINE"}, {0x200, "PITCH_MAIN_SCAN"},
        {0x400, "TRUNCATED"},          {0x800, "CCD_DATA"},
    };
};
inline constexpr HostCooperation HostCooperation::THUMBNAIL{0x001};
inline constexpr HostCooperation HostCooperation::AVERAGING{0x002};
inline constexpr HostCooperation HostCooperation::REGISTRATION{0x004};
inline constexpr HostCooperation HostCooperation::DARK_VOLTAGE{0x008};
inline constexpr HostCooperation HostCooperation::SHADING_CALIBRATION{0x010};
inline constexpr HostCooperation HostCooperation::AUTOFOCUS{0x020};
inline constexpr HostCooperation HostCooperation::SHADING_CORRECTION{0x040};
inline constexpr HostCooperation HostCooperation::MULTI_LINE{0x100};
inline constexpr HostCooperation HostCooperation::PITCH_MAIN_SCAN{0x200};
inline constexpr HostCooperation HostCooperation::TRUNCATED{0x400};
inline constexpr HostCooperation HostCooperation::CCD_DATA{0x800};

// Where the unit truncated the image stream (10 bits of its truncation report).
class Position : public FlagSet<Position, uint16_t> {
public:
    using FlagSet::FlagSet;
    static const Position COLOR_FIRST, COLOR_LAST, ALL_FIRST, ALL_LAST, INFRARED_FIRST, INFRARED_LAST, LINE_FIRST,
        LINE_LAST, FRAME_FIRST, FRAME_LAST;
    static constexpr std::string_view type_name = "Position";
    static constexpr FlagName names[] = {
        {0x001, "COLOR_FIRST"},    {0x002, "COLOR_LAST"},    {0x004, "ALL_FIRST"},  {0x008, "ALL_LAST"},
        {0x010, "INFRARED_FIRST"}, {0x020, "INFRARED_LAST"}, {0x040, "LINE_FIRST"}, {0x080, "LINE_LAST"},
        {0x100, "FRAME_FIRST"},    {0x200, "FRAME_LAST"},
    };
};
inline constexpr Position Position::COLOR_FIRST{0x001};
inline constexpr Position Position::COLOR_LAST{0x002};
inline constexpr Position Position::ALL_FIRST{0x004};
inline constexpr Position Position::ALL_LAST{0x008};
inline constexpr Position Position::INFRARED_FIRST{0x010};
inline constexpr Position Position::INFRARED_LAST{0x020};
inline constexpr Position Position::LINE_FIRST{0x040};
inline constexpr Position Position::LINE_LAST{0x080};
inline constexpr Position Position::FRAME_FIRST{0x100};
inline constexpr Position Position::FRAME_LAST{0x200};

}  // namespace kestro
