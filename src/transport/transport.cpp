/*
 * Turns the transport's plain records (data phase, SCSI status, sense data, I/O and link errors)
 * into short text for logs and error messages. Debug forms name the variant, as "Some(...)" or
 * "Timeout(...)"; display forms read as prose. Each switch ends with a fallback return for a value
 * outside its enum.
 */
#include "transport/transport.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kestro {

std::string to_string(const DataPhase& data) {
    switch (data.kind()) {
        case DataPhase::Kind::None: return "None";
        // size() is the lent buffer's length, not the bytes the command moved.
        case DataPhase::Kind::In: return fmt::format("In({} bytes)", data.size());
        case DataPhase::Kind::Out: return fmt::format("Out({} bytes)", data.size());
    }
    return "None";
}

std::string debug_string(ScsiStatus status) {
    switch (status.kind()) {
        case ScsiStatus::Kind::Good: return "Good";
        case ScsiStatus::Kind::CheckCondition: return "CheckCondition";
        case ScsiStatus::Kind::Busy: return "Busy";
        case ScsiStatus::Kind::ReservationConflict: return "ReservationConflict";
        // The raw byte is printed in decimal: from_byte(0x30) prints "Other(48)".
        case ScsiStatus::Kind::Other: return fmt::format("Other({})", status.raw());
    }
    return "Other";
}

std::string debug_string(const SenseData& s) {
    // Key 5, ASC 24h, ASCQ 0 with a sense-key-specific byte of 80h give "05h-24h-00h-80h
    // raw=[...]".
    std::string out = fmt::format("{:02X}h-{:02X}h-{:02X}h", s.key, s.asc, s.ascq);
    if (s.ili) {
        out += " ILI";
        // Information is shown only when ILI is set and it holds a value.
        if (s.information) out += fmt::format("({})", *s.information);
    }
    if (s.sense_key_specific) {
        out += fmt::format("-{:02X}h", *s.sense_key_specific);
    } else {
        out += "-??";
    }
    out += " raw=";
    out += hex_list(s.raw);
    return out;
}

std::string debug_string(const std::optional<SenseData>& sense) {
    if (!sense) return "None";
    return "Some(" + debug_string(*sense) + ")";
}

const char* to_string(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::BrokenPipe: return "BrokenPipe";
        case IoErrorKind::NotConnected: return "NotConnected";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::Unsupported: return "Unsupported";
        case IoErrorKind::Other: return "Other";
    }
    return "Other";
}

IoError IoError::from_os(int code, IoErrorKind kind, const std::string& description) {
    // from_os(13, PermissionDenied, "Permission denied") gives "Permission denied (os error 13)",
    // and the code is also kept in os_code.
    return IoError{kind, fmt::format("{} (os error {})", description, code), code};
}

std::string display_string(const IoError& e) { return e.message; }

std::string debug_string(const IoError& e) {
    // A set os_code selects the "Os" form; otherwise the "Custom" form is used.
    if (e.os_code) {
        return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", *e.os_code, to_string(e.kind), e.message);
    }
    return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", to_string(e.kind), e.message);
}

std::string display_string(const LinkError& e) {
    // The timeout case is tested first, because io_error() reads the variant's IoError alternative
    // and fails on a timeout.
    if (e.is_timeout()) return "timed out after " + duration_string(e.timeout_limit());
    return "io error: " + display_string(e.io_error());
}

std::string debug_string(const LinkError& e) {
    if (e.is_timeout()) return "Timeout(" + duration_string(e.timeout_limit()) + ")";
    return "Io(" + debug_string(e.io_error()) + ")";
}

}  // namespace kestro
