// What the session's source files share: their log targets and the error
// of a malformed reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error/error.h"

namespace kestro {
class Session;
}

namespace kestro::session_detail {

inline constexpr const char* kSession = "kestro::session";
inline constexpr const char* kData = "kestro::session::data";
inline constexpr const char* kProbe = "kestro::session::probe";
inline constexpr const char* kWindow = "kestro::session::window";
inline constexpr const char* kScan = "kestro::session::scan";
inline constexpr const char* kFocus = "kestro::session::focus";
inline constexpr const char* kAutoexpose = "kestro::session::autoexpose";

// The one report of a stop that could not end the scan, under the log
// target of whoever stopped it: `e` why, `remaining` the bytes of the pass
// not read, when known. A scan the unit took ABORT for is not said to be
// left open; and where the call chose to send the unit nothing more after
// the user's interrupt, the report is information, not a warning.
void report_scan_not_stopped(const Session& session, const char* target, const ScannerError& e,
                             std::optional<uint64_t> remaining = std::nullopt);

// A reply that does not hold what it should: the Transport kind carrying an
// I/O error of kind invalid data.
inline ScannerError invalid_data(std::string text) {
    return ScannerError::transport(LinkError::io(IoErrorKind::InvalidData, std::move(text)));
}

// Whether the unit rejected a command for `reason` (ILLEGAL REQUEST).
inline bool is_refused(const ScannerError& e, IllegalRequest reason) {
    if (e.kind() != ScannerError::Kind::Device) return false;
    const auto* rejected = e.fault().rejected();
    return rejected && rejected->reason == reason;
}

// An error after which a stop of the unit sends nothing more: the stop was
// given up at a second interrupt, or the unit took no command (or went away).
inline bool stop_given_up(const ScannerError& e) {
    if (e.kind() == ScannerError::Kind::Cancelled) return true;
    return e.kind() == ScannerError::Kind::Transport && e.link_error().is_io() &&
           e.link_error().io_error().kind == IoErrorKind::NotConnected;
}

// The unit gave a command no answer within its limit (the link's, or the
// system driver's).
inline bool left_unanswered(const ScannerError& e) {
    return e.kind() == ScannerError::Kind::Transport && e.link_error().is_unanswered();
}

// An error after which a stop does not send that command again: the stop was
// given up, or the unit gave no answer to it. Asking again would only wait
// again.
inline bool ends_stop(const ScannerError& e) { return stop_given_up(e) || left_unanswered(e); }

// A command the unit refused out of sequence: it still holds a scan (or, for
// an image READ, the pass has no more to give).
inline bool is_out_of_sequence(const ScannerError& e) { return is_refused(e, IllegalRequest::OutOfSequence); }

}  // namespace kestro::session_detail
