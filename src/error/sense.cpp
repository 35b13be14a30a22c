/*
 * Works out what one command's SCSI status and sense data mean, and which error a class that ends
 * a command becomes. classify_sense looks at the status first: Busy, ReservationConflict and any
 * other status each map straight to a class. Good and CHECK CONDITION go on to the sense data.
 * classify_by_sense switches on the sense key and hands keys 2, 5, 6 and 9 to helpers that read
 * the ASC, the ASCQ and, for key 2, the sense-key-specific byte. error_from_sense and debug_string
 * only read a finished SenseClass, and no state is kept between calls.
 */
#include "error/sense.h"

namespace kestro {

namespace {

using Code = SenseKind::Code;

// The fallback for every status or sense combination that no table row names: a Reported class
// carrying the Unrecognized code.
SenseClass unrecognized() { return SenseClass::reported(SenseKind(Code::Unrecognized)); }

// Key 2: the unit is not ready, is busy with something, or needs a person.
SenseClass not_ready_key(uint8_t asc, uint8_t ascq, std::optional<uint8_t> sks) {
    // Widening to int keeps every byte value 0..255 distinct from the absent marker.
    const int s = sks ? int{*sks} : -1;  // -1: absent, takes every row's default
    switch (asc) {
        case 0x04:
            switch (ascq) {
                case 0x00: return SenseClass::not_ready(NotReady::Initializing);
                case 0x01:
                    // Every answer here stays NotReady, so the caller keeps polling. Bytes 1 and 3
                    // both name MovingMechanism, and 5 and above give Unreported.
                    switch (s) {
                        case 0: return SenseClass::not_ready(NotReady::ActivatingOperation);
                        case 1: return SenseClass::not_ready(NotReady::MovingMechanism);
                        case 2: return SenseClass::not_ready(NotReady::MeasuringCorrection);
                        case 3: return SenseClass::not_ready(NotReady::MovingMechanism);
                        case 4: return SenseClass::not_ready(NotReady::AutoShadingOrWb);
                        default: return SenseClass::not_ready(NotReady::Unreported);
                    }
                // A mechanism problem is not a wait: it is reported as a fault, not as NotReady.
                case 0x02: return SenseClass::reported(SenseKind(Code::Mechanism));
                case 0x03:
                    // Every answer under qualifier 0x03 needs a person. Byte 5, bytes past 7 and
                    // an absent byte all give Unreported.
                    switch (s) {
                        case 0: return SenseClass::intervention(InterventionReason::AdapterEjected);
                        case 1: return SenseClass::intervention(InterventionReason::DoorNotOpen);
                        case 2: return SenseClass::intervention(InterventionReason::UnknownAdapter);
                        case 3: return SenseClass::intervention(InterventionReason::FilmGateClosed);
                        case 4: return SenseClass::intervention(InterventionReason::AdapterUnlocked);
                        case 5: return SenseClass::intervention(InterventionReason::Unreported);
                        case 6: return SenseClass::intervention(InterventionReason::MaskNotSet);
                        case 7: return SenseClass::intervention(InterventionReason::UnknownHolder);
                        default: return SenseClass::intervention(InterventionReason::Unreported);
                    }
                default: return unrecognized();
            }
        // Read like 0x04/0x00; any other qualifier under 0x05 is unrecognised.
        case 0x05: return ascq == 0x00 ? SenseClass::not_ready(NotReady::Initializing) : unrecognized();
        case 0x3A:
            // The medium rows apply only under qualifier 0; for example, 0x3A/0x01 is
            // unrecognised.
            if (ascq != 0x00) return unrecognized();
            switch (s) {
                case 0: return SenseClass::intervention(InterventionReason::NothingToLoad);
                case 1:
                case 2: return SenseClass::intervention(InterventionReason::NoMedium);
                case 3: return SenseClass::intervention(InterventionReason::FilmOutOfStandard);
                // A frame number past the film's end is the command's fault,
                // not something a person fixes at the holder.
                case 4: return SenseClass::rejected(IllegalRequest::FrameOutOfRange);
                // An absent byte lands here as well, so a bare 0x3A/0x00 means NoMedium.
                default: return SenseClass::intervention(InterventionReason::NoMedium);
            }
        default: return unrecognized();
    }
}

// Key 5: the command was malformed or out of place.
SenseClass illegal_request_key(uint8_t asc, uint8_t ascq) {
    // The qualifier matters only under 0x2C; for example, 0x24 with any qualifier is BadCdbField.
    switch (asc) {
        case 0x1A: return SenseClass::rejected(IllegalRequest::BadLength);
        case 0x20: return SenseClass::rejected(IllegalRequest::UnknownOpcode);
        case 0x24: return SenseClass::rejected(IllegalRequest::BadCdbField);
        case 0x25: return SenseClass::rejected(IllegalRequest::BadLun);
        case 0x26: return SenseClass::rejected(IllegalRequest::BadParamField);
        case 0x2C:
            if (ascq == 0x00) return SenseClass::rejected(IllegalRequest::OutOfSequence);
            if (ascq == 0x02) return SenseClass::rejected(IllegalRequest::BadWindowCombo);
            return unrecognized();
        default: return unrecognized();
    }
}

// Key 6: every answer is a unit attention; the codes only name its reason.
UnitAttention unit_attention_reason(uint8_t asc, uint8_t ascq) {
    // An unknown pair still yields Unreported, never a failure class, so the caller re-probes
    // anyway.
    switch (asc) {
        case 0x28: return ascq == 0x00 ? UnitAttention::MediumChanged : UnitAttention::Unreported;
        // Any qualifier under 0x29 counts as a reset.
        case 0x29: return UnitAttention::Reset;
        case 0x2A: return ascq == 0x01 ? UnitAttention::ModeParameters : UnitAttention::Unreported;
        case 0x3F:
            if (ascq == 0x03) return UnitAttention::Capabilities;
            if (ascq == 0x04) return UnitAttention::Attached;
            return UnitAttention::Unreported;
        default: return UnitAttention::Unreported;
    }
}

// Key 9: the units' vendor key, the unit asks the host to cooperate.
SenseClass cooperation_key(uint8_t asc, uint8_t ascq) {
    // Under key 9 only ASC 0x80 is understood; any other ASC is unrecognised rather than a
    // cooperation request.
    if (asc != 0x80) return unrecognized();
    switch (ascq) {
        case 0x01: return SenseClass::cooperation(Adjustment::Code::Thumbnail);
        case 0x02: return SenseClass::cooperation(Adjustment::Code::Averaging);
        case 0x04: return SenseClass::cooperation(Adjustment::Code::MultiLineRegistration);
        case 0x06: return SenseClass::cooperation(Adjustment::Code::Truncate);
        case 0x07: return SenseClass::cooperation(Adjustment::Code::CcdData);
        // An unnamed qualifier is still a cooperation request and carries the raw ASCQ, so it logs
        // as, say, Cooperation(Unknown(9)).
        default: return SenseClass::cooperation(Adjustment::unknown(ascq));
    }
}

SenseClass classify_by_sense(const SenseData& s) {
    const uint8_t asc = s.asc;
    const uint8_t ascq = s.ascq;
    // Only the low four bits are the key, so a key byte of 0x25 is classified as key 5.
    switch (s.key & 0x0F) {
        // Key 0 is success only when ASC and ASCQ are both zero.
        case 0x0: return asc == 0x00 && ascq == 0x00 ? SenseClass::none() : unrecognized();
        case 0x1:
            if (asc == 0x37) {
                // The 0x37 rows stay notes; only qualifier 0 has a named reason.
                return SenseClass::recovered(ascq == 0x00 ? Recovered::ResolutionRounded : Recovered::Unreported);
            }
            // This pair arrives under the recovered key but is reported as a fault. Every other
            // key-1 pair is a note.
            if (asc == 0x61 && ascq == 0x02) return SenseClass::reported(SenseKind(Code::OutOfFocus));
            return SenseClass::recovered(Recovered::Unreported);
        case 0x2: return not_ready_key(asc, ascq, s.sense_key_specific);
        // Keys 3 and 4 ignore ASC and ASCQ entirely.
        case 0x3: return SenseClass::reported(SenseKind(Code::Medium));
        case 0x4: return SenseClass::reported(SenseKind(Code::Hardware));
        case 0x5: return illegal_request_key(asc, ascq);
        case 0x6: return SenseClass::unit_attention(unit_attention_reason(asc, ascq));
        case 0x9: return cooperation_key(asc, ascq);
        // Under key 0xB, ASC 0x08 and 0x3E are treated as temporary, so the caller polls. The rest
        // are aborted-command faults.
        case 0xB:
            if (asc == 0x08) return SenseClass::not_ready(NotReady::TargetBusy);
            if (asc == 0x3E) return SenseClass::not_ready(NotReady::Initializing);
            return SenseClass::reported(SenseKind(Code::Aborted));
        default: return unrecognized();  // 7, 8, 10, 12 to 15
    }
}

// Indexed by the Kind value, so the nine names must stay in the enumerators' order.
constexpr const char* kKindName[] = {"None",          "Recovered", "NotReady", "Cooperation", "Intervention",
                                     "UnitAttention", "Busy",      "Rejected", "Reported"};

}  // namespace

std::string debug_string(const SenseClass& c) {
    // kind() is the variant's index, which matches Kind order, so the cast picks this kind's name.
    const std::string name = kKindName[static_cast<uint8_t>(c.kind())];
    std::string payload;
    // The variant holds one alternative, so at most one accessor returns non-null and the order of
    // these lines does not matter. For None, payload stays empty.
    if (auto* p = c.recovered_reason()) payload = debug_string(*p);
    if (auto* p = c.not_ready_reason()) payload = debug_string(*p);
    if (auto* p = c.adjustment()) payload = debug_string(*p);
    if (auto* p = c.intervention_reason()) payload = debug_string(*p);
    if (auto* p = c.unit_attention_reason()) payload = debug_string(*p);
    if (auto* p = c.busy_reason()) payload = debug_string(*p);
    if (auto* p = c.illegal_request()) payload = debug_string(*p);
    if (auto* p = c.sense_kind()) payload = debug_string(*p);
    // None prints its bare name; every other kind prints as Name(payload).
    return c.kind() == SenseClass::Kind::None ? name : name + "(" + payload + ")";
}

SenseClass classify_sense(const CommandOutcome& outcome) {
    // A BUSY status is polled as NotReady, while a reservation conflict is a Busy class, which
    // error_from_sense turns into a Busy error.
    switch (outcome.status.kind()) {
        case ScsiStatus::Kind::Busy: return SenseClass::not_ready(NotReady::TargetBusy);
        case ScsiStatus::Kind::ReservationConflict: return SenseClass::busy(BusyReason::Reserved);
        // The raw status byte travels in the SenseKind, so the report can name it.
        case ScsiStatus::Kind::Other: return SenseClass::reported(SenseKind::unexpected_status(outcome.status.raw()));
        case ScsiStatus::Kind::Good:
        case ScsiStatus::Kind::CheckCondition: break;
    }
    // A Good status that comes with sense data does not stop here: the sense decides the class.
    if (!outcome.sense) {
        // A CHECK CONDITION says the command failed; without a sense there is
        // nothing to say why, but it is never a success.
        if (outcome.status.kind() == ScsiStatus::Kind::CheckCondition) return unrecognized();
        // A Good status without sense data is plain success.
        return SenseClass::none();
    }
    return classify_by_sense(*outcome.sense);
}

ScannerError error_from_sense(const SenseClass& c, const std::optional<SenseData>& sense) {
    // Only an Intervention class drops the sense. Rejected and Reported faults keep the caller's
    // copy, absent or not, for the report.
    if (auto* r = c.intervention_reason()) return ScannerError::media(*r);
    if (auto* r = c.busy_reason()) return ScannerError::busy(*r);
    if (auto* r = c.illegal_request()) return ScannerError::device(DeviceFault::Rejected{*r, sense});
    if (auto* k = c.sense_kind()) return ScannerError::device(DeviceFault::Reported{*k, sense});
    // None, Recovered, NotReady, Cooperation and UnitAttention all arrive here.
    return ScannerError::device(DeviceFault::Reported{SenseKind(Code::Unrecognized), sense});
}

}  // namespace kestro
