// Flag sets: small value types over the raw bits a unit sent. Bits that no
// flag names are kept as they came, never dropped; each set prints as its
// type name with the names of its set flags, "ScanKind(AE | AE_WB)".
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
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

// Whether every flag of a table is one bit that fits in `Raw`, listed from
// the lowest bit up with none twice.
template <std::unsigned_integral Raw, std::size_t N>
constexpr bool is_flag_table(const FlagName (&table)[N]) {
    uint64_t previous = 0;
    for (const FlagName& flag : table) {
        const bool one_bit = flag.bits != 0 && (flag.bits & (flag.bits - 1)) == 0;
        if (!one_bit || flag.bits > std::numeric_limits<Raw>::max() || flag.bits <= previous) return false;
        previous = flag.bits;
    }
    return true;
}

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

// One list per set names its flags in table order, X(Set, NAME, bits); the
// set's named constants and its printing table are both made from it, so a
// name can never print with other bits than its constant holds.
#define KESTRO_FLAG_DECLARE(Set, name, value) static const Set name;
#define KESTRO_FLAG_ENTRY(Set, name, value) FlagName{value, #name},
#define KESTRO_FLAG_DEFINE(Set, name, value) inline constexpr Set Set::name{value};

// Defines the flag set `Set` over `Raw` from the list `FLAGS`. A table whose
// flags are not single bits inside the set's width, from the lowest up with
// none twice, does not compile.
#define KESTRO_FLAG_SET(Set, Raw, FLAGS)                                                               \
    class Set : public FlagSet<Set, Raw> {                                                             \
    public:                                                                                            \
        using FlagSet::FlagSet;                                                                        \
        FLAGS(KESTRO_FLAG_DECLARE, Set)                                                                \
        static constexpr std::string_view type_name = #Set;                                            \
        static constexpr FlagName names[] = {FLAGS(KESTRO_FLAG_ENTRY, Set)};                           \
        static_assert(is_flag_table<Raw>(names), #Set ": each flag one bit of the set, lowest first"); \
    };                                                                                                 \
    FLAGS(KESTRO_FLAG_DEFINE, Set)

// What a unit scans: page 0xD1's offer and window byte 42.
#define KESTRO_SCAN_KIND_FLAGS(X, S) \
    X(S, IMAGE, 0x01)                \
    X(S, THUMBNAIL, 0x02)            \
    X(S, SETUP_1, 0x04)              \
    X(S, SETUP_2, 0x08)              \
    X(S, HISTOGRAM, 0x10)            \
    X(S, AE, 0x20)                   \
    X(S, AE_WB, 0x40)
KESTRO_FLAG_SET(ScanKind, uint8_t, KESTRO_SCAN_KIND_FLAGS)

// How a unit scans: page 0xD1's offer and window byte 43.
#define KESTRO_SCAN_MODE_FLAGS(X, S) \
    X(S, HIGH_QUALITY, 0x01)         \
    X(S, NORMAL_QUALITY, 0x02)       \
    X(S, HIGH_SPEED, 0x04)           \
    X(S, MULTI_READING, 0x10)        \
    X(S, REVERSE_DIRECTION, 0x40)
KESTRO_FLAG_SET(ScanMode, uint8_t, KESTRO_SCAN_MODE_FLAGS)

// How the colours of a line arrive: page 0xD1's offer and window byte 44.
#define KESTRO_COLOR_INTERLEAVING_FLAGS(X, S) \
    X(S, PIXEL_WITHOUT_DISTANCE, 0x01)        \
    X(S, LINE_WITHOUT_DISTANCE, 0x02)         \
    X(S, PLANE, 0x04)                         \
    X(S, PIXEL_WITH_DISTANCE, 0x10)           \
    X(S, LINE_WITH_DISTANCE, 0x20)            \
    X(S, MULTILINE_SIMULTANEOUS, 0x40)
KESTRO_FLAG_SET(ColorInterleaving, uint8_t, KESTRO_COLOR_INTERLEAVING_FLAGS)

// The analog controls page 0xD1 offers.
#define KESTRO_ANALOG_CONTROL_FLAGS(X, S) \
    X(S, GAMMA, 0x01)                     \
    X(S, EXPOSURE_TIME, 0x02)             \
    X(S, ANALOG_GAIN, 0x04)               \
    X(S, DIGITAL_GAIN, 0x08)              \
    X(S, ANALOG_SHIFT, 0x10)              \
    X(S, ANALOG_OFFSET, 0x20)             \
    X(S, EXPOSURE_VALUE, 0x40)
KESTRO_FLAG_SET(AnalogControl, uint8_t, KESTRO_ANALOG_CONTROL_FLAGS)

// The adjustments for which a unit needs the host's cooperation (page 0xE1).
#define KESTRO_HOST_COOPERATION_FLAGS(X, S) \
    X(S, THUMBNAIL, 0x001)                  \
    X(S, AVERAGING, 0x002)                  \
    X(S, REGISTRATION, 0x004)               \
    X(S, DARK_VOLTAGE, 0x008)               \
    X(S, SHADING_CALIBRATION, 0x010)        \
    X(S, AUTOFOCUS, 0x020)                  \
    X(S, SHADING_CORRECTION, 0x040)         \
    X(S, MULTI_LINE, 0x100)                 \
    X(S, PITCH_MAIN_SCAN, 0x200)            \
    X(S, TRUNCATED, 0x400)                  \
    X(S, CCD_DATA, 0x800)
KESTRO_FLAG_SET(HostCooperation, uint16_t, KESTRO_HOST_COOPERATION_FLAGS)

// Where the unit truncated the image stream (10 bits of its truncation report).
#define KESTRO_POSITION_FLAGS(X, S) \
    X(S, COLOR_FIRST, 0x001)        \
    X(S, COLOR_LAST, 0x002)         \
    X(S, ALL_FIRST, 0x004)          \
    X(S, ALL_LAST, 0x008)           \
    X(S, INFRARED_FIRST, 0x010)     \
    X(S, INFRARED_LAST, 0x020)      \
    X(S, LINE_FIRST, 0x040)         \
    X(S, LINE_LAST, 0x080)          \
    X(S, FRAME_FIRST, 0x100)        \
    X(S, FRAME_LAST, 0x200)
KESTRO_FLAG_SET(Position, uint16_t, KESTRO_POSITION_FLAGS)

#undef KESTRO_SCAN_KIND_FLAGS
#undef KESTRO_SCAN_MODE_FLAGS
#undef KESTRO_COLOR_INTERLEAVING_FLAGS
#undef KESTRO_ANALOG_CONTROL_FLAGS
#undef KESTRO_HOST_COOPERATION_FLAGS
#undef KESTRO_POSITION_FLAGS
#undef KESTRO_FLAG_SET
#undef KESTRO_FLAG_DEFINE
#undef KESTRO_FLAG_ENTRY
#undef KESTRO_FLAG_DECLARE

}  // namespace kestro
