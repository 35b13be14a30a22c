// ScannerError, the library's one error type, with the reason enumerations
// that name the units' condition codes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "transport/transport.h"
#include "util/decode_error.h"

namespace kestro {

// Held: a live session of this process holds the unit already (a second
// session is refused before anything reaches it). Listing: a listing of this
// process was asking the unit who it is for longer than a session's open
// waits for it.
enum class BusyReason : uint8_t { Busy, Reserved, Held, Listing };

enum class InterventionReason : uint8_t {
    AdapterEjected,
    DoorNotOpen,
    UnknownAdapter,
    FilmGateClosed,
    AdapterUnlocked,
    MaskNotSet,
    UnknownHolder,
    NoMedium,
    NothingToLoad,
    FilmOutOfStandard,
    Unreported,
};

// A fault the unit reported. UnexpectedStatus carries the raw status byte.
class SenseKind {
public:
    enum class Code : uint8_t { Mechanism, Aborted, Hardware, Medium, UnexpectedStatus, Unrecognized, OutOfFocus };
    constexpr SenseKind(Code c) : code_(c) {}
    static constexpr SenseKind unexpected_status(uint8_t status) { return SenseKind(Code::UnexpectedStatus, status); }
    constexpr Code code() const noexcept { return code_; }
    constexpr uint8_t status() const noexcept { return status_; }
    friend constexpr bool operator==(SenseKind a, SenseKind b) {
        return a.code_ == b.code_ && (a.code_ != Code::UnexpectedStatus || a.status_ == b.status_);
    }

private:
    constexpr SenseKind(Code c, uint8_t s) : code_(c), status_(s) {}
    Code code_;
    uint8_t status_ = 0;
};

enum class IllegalRequest : uint8_t {
    BadCdbField,
    BadParamField,
    BadLength,
    UnknownOpcode,
    BadLun,
    OutOfSequence,
    BadWindowCombo,
    FrameOutOfRange,
};

enum class UnitAttention : uint8_t { MediumChanged, Reset, ModeParameters, Capabilities, Attached, Unreported };

enum class NotReady : uint8_t {
    ActivatingOperation,
    MovingMechanism,
    MeasuringCorrection,
    AutoShadingOrWb,
    Initializing,
    TargetBusy,
    Unreported,
};

enum class Recovered : uint8_t { ResolutionRounded, Unreported };

// What the unit asks the host to do. Unknown carries the raw code byte.
class Adjustment {
public:
    enum class Code : uint8_t { Thumbnail, Averaging, MultiLineRegistration, Truncate, CcdData, Unknown };
    constexpr Adjustment(Code c) : code_(c) {}
    static constexpr Adjustment unknown(uint8_t raw) { return Adjustment(Code::Unknown, raw); }
    constexpr Code code() const noexcept { return code_; }
    constexpr uint8_t raw() const noexcept { return raw_; }
    friend constexpr bool operator==(Adjustment a, Adjustment b) {
        return a.code_ == b.code_ && (a.code_ != Code::Unknown || a.raw_ == b.raw_);
    }

private:
    constexpr Adjustment(Code c, uint8_t r) : code_(c), raw_(r) {}
    Code code_;
    uint8_t raw_ = 0;
};

// Display texts (the ones that appear in error messages).
std::string display_string(BusyReason r);
std::string display_string(InterventionReason r);
std::string display_string(SenseKind k);
std::string display_string(IllegalRequest r);
// Debug forms: the variant names ("NoMedium", "UnexpectedStatus(48)", "Unknown(9)").
std::string debug_string(BusyReason r);
std::string debug_string(InterventionReason r);
std::string debug_string(SenseKind k);
std::string debug_string(IllegalRequest r);
std::string debug_string(UnitAttention r);
std::string debug_string(NotReady r);
std::string debug_string(Recovered r);
std::string debug_string(Adjustment a);

// The payload of the Device kind.
class DeviceFault {
public:
    struct Reported {
        SenseKind kind;
        std::optional<SenseData> sense;
    };
    struct Rejected {
        IllegalRequest reason;
        std::optional<SenseData> sense;
    };
    struct Caps {
        DecodeError error;
    };

    DeviceFault(Reported r) : v_(std::move(r)) {}
    DeviceFault(Rejected r) : v_(std::move(r)) {}
    DeviceFault(Caps c) : v_(std::move(c)) {}

    const Reported* reported() const { return std::get_if<Reported>(&v_); }
    const Rejected* rejected() const { return std::get_if<Rejected>(&v_); }
    const Caps* caps() const { return std::get_if<Caps>(&v_); }

private:
    std::variant<Reported, Rejected, Caps> v_;
};

std::string display_string(const DeviceFault& f);
std::string debug_string(const DeviceFault& f);

class ScannerError {
public:
    enum class Kind : uint8_t { Transport, Busy, Media, NotFound, Unsupported, Cancelled, Device };

    static ScannerError transport(LinkError e) { return ScannerError(Kind::Transport, std::move(e)); }
    static ScannerError busy(BusyReason r) { return ScannerError(Kind::Busy, r); }
    static ScannerError media(InterventionReason r) { return ScannerError(Kind::Media, r); }
    static ScannerError not_found() { return ScannerError(Kind::NotFound, std::monostate{}); }
    static ScannerError unsupported(std::string op, std::string reason = {}) {
        return ScannerError(Kind::Unsupported, UnsupportedPayload{std::move(op), std::move(reason)});
    }
    static ScannerError cancelled() { return ScannerError(Kind::Cancelled, std::monostate{}); }
    static ScannerError device(DeviceFault f) {
        return ScannerError(Kind::Device, std::make_shared<const DeviceFault>(std::move(f)));
    }

    Kind kind() const noexcept { return kind_; }
    const LinkError& link_error() const { return std::get<LinkError>(v_); }
    BusyReason busy_reason() const { return std::get<BusyReason>(v_); }
    InterventionReason intervention() const { return std::get<InterventionReason>(v_); }
    const std::string& op() const { return std::get<UnsupportedPayload>(v_).op; }
    const std::string& reason() const { return std::get<UnsupportedPayload>(v_).reason; }
    const DeviceFault& fault() const { return *std::get<std::shared_ptr<const DeviceFault>>(v_); }

private:
    struct UnsupportedPayload {
        std::string op;
        std::string reason;
    };
    using Payload = std::variant<std::monostate, LinkError, BusyReason, InterventionReason, UnsupportedPayload,
                                 std::shared_ptr<const DeviceFault>>;
    ScannerError(Kind k, Payload p) : kind_(k), v_(std::move(p)) {}

    Kind kind_;
    Payload v_;
};

std::string display_string(const ScannerError& e);
std::string debug_string(const ScannerError& e);

// A page that does not parse, as the Device kind.
ScannerError error_from_decode(DecodeError e);

}  // namespace kestro
