// Sense classification: what a command's SCSI status and sense mean for the
// LS-series units, and the ScannerError a class that ends a command becomes.
// Both functions are pure: no I/O, no state, no log events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "error/error.h"
#include "transport/transport.h"

namespace kestro {

// What one command outcome means. Each kind carries the reason enumeration
// that names the unit's condition.
class SenseClass {
public:
    enum class Kind : uint8_t {
        None,           // success
        Recovered,      // the unit corrected something itself; a note
        NotReady,       // the unit is working; poll until the deadline
        Cooperation,    // read the Cooperation page and re-issue
        Intervention,   // a person must act (film, adapter, holder)
        UnitAttention,  // the unit's state changed; re-probe and re-issue
        Busy,           // busy, or reserved by another initiator
        Rejected,       // malformed or out-of-place command
        Reported,       // a fault or an unrecognised answer
    };

    SenseClass() = default;  // None
    static SenseClass none() { return SenseClass(); }
    static SenseClass recovered(Recovered r) { return SenseClass(r); }
    static SenseClass not_ready(NotReady r) { return SenseClass(r); }
    static SenseClass cooperation(Adjustment a) { return SenseClass(a); }
    static SenseClass intervention(InterventionReason r) { return SenseClass(r); }
    static SenseClass unit_attention(UnitAttention r) { return SenseClass(r); }
    static SenseClass busy(BusyReason r) { return SenseClass(r); }
    static SenseClass rejected(IllegalRequest r) { return SenseClass(r); }
    static SenseClass reported(SenseKind k) { return SenseClass(k); }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }

    // The payload of the matching kind, or nullptr for any other kind.
    const Recovered* recovered_reason() const { return std::get_if<Recovered>(&v_); }
    const NotReady* not_ready_reason() const { return std::get_if<NotReady>(&v_); }
    const Adjustment* adjustment() const { return std::get_if<Adjustment>(&v_); }
    const InterventionReason* intervention_reason() const { return std::get_if<InterventionReason>(&v_); }
    const UnitAttention* unit_attention_reason() const { return std::get_if<UnitAttention>(&v_); }
    const BusyReason* busy_reason() const { return std::get_if<BusyReason>(&v_); }
    const IllegalRequest* illegal_request() const { return std::get_if<IllegalRequest>(&v_); }
    const SenseKind* sense_kind() const { return std::get_if<SenseKind>(&v_); }

    friend bool operator==(const SenseClass& a, const SenseClass& b) { return a.v_ == b.v_; }

private:
    // The alternatives stand in Kind order, so the index is the kind.
    using Payload = std::variant<std::monostate, Recovered, NotReady, Adjustment, InterventionReason, UnitAttention,
                                 BusyReason, IllegalRequest, SenseKind>;
    template <class T>
    explicit SenseClass(T payload) : v_(payload) {}

    Payload v_;
};

// "None", "NotReady(TargetBusy)", "Cooperation(Unknown(9))", for log fields.
std::string debug_string(const SenseClass& c);

// Names what one command outcome means; the first matching rule wins.
SenseClass classify_sense(const CommandOutcome& outcome);

// The error for a class that ends a command. Intervention and Busy become the
// Media and Busy kinds; Rejected and Reported become the Device kind with a
// copy of the sense; the classes the executor handles itself (None,
// Recovered, NotReady, Cooperation, UnitAttention) become a Device fault of
// an unrecognised sense, for a caller that ends a command on any class.
ScannerError error_from_sense(const SenseClass& c, const std::optional<SenseData>& sense);

}  // namespace kestro
