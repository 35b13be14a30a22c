/*
 * Turns ScannerError and its reason codes into text: display strings for messages, and debug
 * strings that name the variant. Each enumeration maps to a row of a constant table, indexed by
 * its underlying byte through pick, so every table must list its entries in the enumerators'
 * order. The composite types switch on their kind or variant and build their text from the strings
 * of their parts.
 */
#include "error/error.h"

#include <fmt/format.h>

namespace kestro {

namespace {

// N is deduced from the table, so an index past its end gives "?" and never reads outside the
// array. For example, kBusyText holds 4 entries, so index 4 gives "?".
template <std::size_t N>
std::string pick(const char* const (&table)[N], uint8_t i) {
    return i < N ? table[i] : "?";
}

// In BusyReason order: Busy, Reserved, Held, Listing.
constexpr const char* kBusyText[] = {"the scanner is busy", "another initiator holds the scanner",
                                     "another session of this process holds the scanner",
                                     "a listing of this process is still asking the scanner who it is"};
constexpr const char* kBusyName[] = {"Busy", "Reserved", "Held", "Listing"};

// Eleven entries, in InterventionReason order; the last one answers Unreported.
constexpr const char* kInterventionText[] = {
    "The adapter is ejected",
    "IA-20: The LL door is not completely opened",
    "Undefined adapter",
    "SA-30: The film of 6 frames or more is loaded when the film gate is closed",
    "SA-21/SA-30: The adapter is pulled out a little in the locked status",
    "FH-869GR: the mask is not set",
    "Undefined holder",
    "No film or holder is loaded",
    "The adapter has nothing left to load",
    "SA-21/SA-30: a nonstandard film was inserted",
    "User intervention required with no additional details",
};
constexpr const char* kInterventionName[] = {
    // clang-format off
    "AdapterEjected", "DoorNotOpen",  "UnknownAdapter", "FilmGateClosed",    "AdapterUnlocked", "MaskNotSet",
    "UnknownHolder",  "NoMedium",     "NothingToLoad",  "FilmOutOfStandard", "Unreported",
    // clang-format on
};

// The empty entry sits at UnexpectedStatus's place and is never picked, because display_string
// formats that code itself. It keeps the later codes at their own indices.
constexpr const char* kSenseKindText[] = {
    // clang-format off
    "mechanical error", "command aborted", "hardware error", "medium error", "", "unrecognized sense",
    "autofocus did not reach focus",
    // clang-format on
};
constexpr const char* kSenseKindName[] = {"Mechanism",        "Aborted",      "Hardware",  "Medium",
                                          "UnexpectedStatus", "Unrecognized", "OutOfFocus"};

constexpr const char* kIllegalText[] = {
    // clang-format off
    "invalid field in CDB",
    "invalid field in parameter list",
    "parameter list length error",
    "invalid operation code",
    "invalid logical unit",
    "command sequence error",
    "invalid combination of windows",
    "frame beyond the number of frames in the film",
    // clang-format on
};
constexpr const char* kIllegalName[] = {"BadCdbField", "BadParamField", "BadLength",      "UnknownOpcode",
                                        "BadLun",      "OutOfSequence", "BadWindowCombo", "FrameOutOfRange"};

// UnitAttention, NotReady, Recovered and Adjustment have debug forms only.
constexpr const char* kUnitAttentionName[] = {"MediumChanged", "Reset",    "ModeParameters",
                                              "Capabilities",  "Attached", "Unreported"};
constexpr const char* kNotReadyName[] = {"ActivatingOperation", "MovingMechanism", "MeasuringCorrection",
                                         "AutoShadingOrWb",     "Initializing",    "TargetBusy",
                                         "Unreported"};
constexpr const char* kRecoveredName[] = {"ResolutionRounded", "Unreported"};
// The final "Unknown" keeps the table aligned with Adjustment::Code; debug_string formats that
// code with its raw byte instead.
constexpr const char* kAdjustmentName[] = {"Thumbnail", "Averaging", "MultiLineRegistration",
                                           "Truncate",  "CcdData",   "Unknown"};

// An abbreviated template that accepts any of the enumerations and gives its underlying value as a
// byte for pick.
uint8_t idx(auto e) { return static_cast<uint8_t>(e); }

}  // namespace

std::string display_string(BusyReason r) { return pick(kBusyText, idx(r)); }
std::string display_string(InterventionReason r) { return pick(kInterventionText, idx(r)); }
std::string display_string(SenseKind k) {
    // Hexadecimal with a 0x prefix, in a width of four that counts the prefix. For example, status
    // 48 gives "unexpected status 0x30".
    if (k.code() == SenseKind::Code::UnexpectedStatus) return fmt::format("unexpected status {:#04x}", k.status());
    return pick(kSenseKindText, idx(k.code()));
}
std::string display_string(IllegalRequest r) { return pick(kIllegalText, idx(r)); }

std::string debug_string(BusyReason r) { return pick(kBusyName, idx(r)); }
std::string debug_string(InterventionReason r) { return pick(kInterventionName, idx(r)); }
std::string debug_string(SenseKind k) {
    // Decimal here, so status 48 gives "UnexpectedStatus(48)".
    if (k.code() == SenseKind::Code::UnexpectedStatus) return fmt::format("UnexpectedStatus({})", k.status());
    return pick(kSenseKindName, idx(k.code()));
}
std::string debug_string(IllegalRequest r) { return pick(kIllegalName, idx(r)); }
std::string debug_string(UnitAttention r) { return pick(kUnitAttentionName, idx(r)); }
std::string debug_string(NotReady r) { return pick(kNotReadyName, idx(r)); }
std::string debug_string(Recovered r) { return pick(kRecoveredName, idx(r)); }
std::string debug_string(Adjustment a) {
    // The raw byte is printed in decimal, so raw 9 gives "Unknown(9)".
    if (a.code() == Adjustment::Code::Unknown) return fmt::format("Unknown({})", a.raw());
    return pick(kAdjustmentName, idx(a.code()));
}

std::string display_string(const DeviceFault& f) {
    // The variant holds exactly one of Reported, Rejected and Caps, so when the first two tests
    // fail, caps() is non-null.
    if (auto* r = f.reported()) {
        return fmt::format("scanner fault: {} ({})", display_string(r->kind), debug_string(r->sense));
    }
    if (auto* r = f.rejected()) {
        return fmt::format("scanner rejected the command: {} ({})", display_string(r->reason), debug_string(r->sense));
    }
    return display_string(f.caps()->error);
}

std::string debug_string(const DeviceFault& f) {
    if (auto* r = f.reported()) return fmt::format("Reported({}, {})", debug_string(r->kind), debug_string(r->sense));
    if (auto* r = f.rejected()) return fmt::format("Rejected({}, {})", debug_string(r->reason), debug_string(r->sense));
    return fmt::format("Caps({})", debug_string(f.caps()->error));
}

std::string display_string(const ScannerError& e) {
    // Every Kind has a case. The empty string after the switch is reached only for a value outside
    // the enumerators.
    switch (e.kind()) {
        case ScannerError::Kind::Transport: return display_string(e.link_error());
        case ScannerError::Kind::Busy: return display_string(e.busy_reason());
        case ScannerError::Kind::Media: return display_string(e.intervention());
        case ScannerError::Kind::NotFound: return "no such scanner";
        case ScannerError::Kind::Unsupported:
            // An empty reason drops the colon clause: op "focus" gives "focus is not supported".
            return e.reason().empty() ? fmt::format("{} is not supported", e.op())
                                      : fmt::format("{} is not supported: {}", e.op(), e.reason());
        case ScannerError::Kind::Cancelled: return "scan cancelled";
        case ScannerError::Kind::Device: return display_string(e.fault());
    }
    return {};
}

std::string debug_string(const ScannerError& e) {
    switch (e.kind()) {
        case ScannerError::Kind::Transport: return "Transport(" + debug_string(e.link_error()) + ")";
        case ScannerError::Kind::Busy: return "Busy(" + debug_string(e.busy_reason()) + ")";
        case ScannerError::Kind::Media: return "Media(" + debug_string(e.intervention()) + ")";
        case ScannerError::Kind::NotFound: return "NotFound";
        case ScannerError::Kind::Unsupported:
            // The doubled braces are fmt escapes for literal braces. An empty reason still
            // appears, as reason: "".
            return fmt::format("Unsupported {{ op: \"{}\", reason: \"{}\" }}", e.op(), e.reason());
        case ScannerError::Kind::Cancelled: return "Cancelled";
        case ScannerError::Kind::Device: return "Device(" + debug_string(e.fault()) + ")";
    }
    return {};
}

// device() stores the fault behind a shared_ptr to const, so copies of the returned error share
// one DeviceFault.
ScannerError error_from_decode(DecodeError e) { return ScannerError::device(DeviceFault::Caps{std::move(e)}); }

}  // namespace kestro
