// Opening a session (probe, ready wait, stale scans, reservation, measurement
// units, CCD curves, media and staging) and releasing it.
#include "session/session.h"

#include <utility>

#include "log/log.h"
#include "protocol/big_endian.h"
#include "session/internal.h"
#include "session/probe.h"
#include "session/reader.h"
#include "util/text.h"

namespace kestro {

using namespace session_detail;

namespace {

constexpr std::array<uint8_t, 6> kReserveUnit = {0x16, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 6> kReleaseUnit = {0x17, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 6> kModeSelect = {0x15, 0x10, 0x00, 0x00, 0x0C, 0x00};

// The mode parameter list of MODE SELECT: an empty header, then the
// measurement-units page (inch, divided by `divisor`).
std::array<uint8_t, 12> measurement_units_page(uint16_t divisor) {
    std::array<uint8_t, 12> list{};
    list[4] = 0x03;
    list[5] = 0x06;
    store_be16(&list[8], divisor);
    return list;
}

}  // namespace

Session::Session(TransportPtr transport) : transport_(std::move(transport)) {}

Session::Session(Session&& other) noexcept
    : ccd_correction_(std::move(other.ccd_correction_)),
      frame_table_(std::move(other.frame_table_)),
      transport_(std::move(other.transport_)),
      caps_(std::move(other.caps_)),
      ccd_curves_owed_(other.ccd_curves_owed_),
      divisor_(other.divisor_),
      reservation_(std::exchange(other.reservation_, false)),
      cooperation_depth_(0),
      call_(other.call_),
      unanswered_(std::move(other.unanswered_)),
      stop_abandoned_(other.stop_abandoned_),
      cut_off_(other.cut_off_),
      abort_taken_in_(other.abort_taken_in_),
      location_(std::exchange(other.location_, std::nullopt)),
      open_pass_(std::exchange(other.open_pass_, std::nullopt)),
      open_pass_call_(other.open_pass_call_) {}

Session& Session::operator=(Session&& other) noexcept {
    if (this == &other) return *this;
    end_hold();
    reservation_ = std::exchange(other.reservation_, false);
    caps_ = std::move(other.caps_);
    transport_ = std::move(other.transport_);
    frame_table_ = std::move(other.frame_table_);
    ccd_correction_ = std::move(other.ccd_correction_);
    ccd_curves_owed_ = other.ccd_curves_owed_;
    divisor_ = other.divisor_;
    cooperation_depth_ = 0;
    call_ = other.call_;
    unanswered_ = std::move(other.unanswered_);
    stop_abandoned_ = other.stop_abandoned_;
    cut_off_ = other.cut_off_;
    abort_taken_in_ = other.abort_taken_in_;
    location_ = std::exchange(other.location_, std::nullopt);
    open_pass_ = std::exchange(other.open_pass_, std::nullopt);
    open_pass_call_ = other.open_pass_call_;
    return *this;
}

Session::~Session() { end_hold(); }

void Session::end_hold() noexcept {
    const bool unit_answers = stop_scan_left_open_at_close();
    leave_open_pass_note();
    release(unit_answers);
}

Clock& Session::clock() const { return transport_->clock(); }

Result<Session, ScannerError> Session::open(TransportPtr transport, std::optional<DeviceAddress> location) {
    // Nothing is reserved yet and no location is set, so a failed probe only
    // closes the link as the record goes.
    Session session(std::move(transport));
    auto caps = probe_unit(session.link());
    if (!caps) return err(std::move(caps).error());
    session.caps_ = std::move(caps).value();
    session.divisor_ = session.caps_.mechanics.x.max_dpi;
    // The pass an earlier session of this process left open there, if any:
    // this session holds its note from now on, and leaves it again when the
    // open fails before the unit let the pass go.
    if (location) session.open_pass_ = take_open_pass(*location);
    session.location_ = std::move(location);
    // A failure from here on drops the record: RELEASE UNIT when it was
    // reserved, then the transport closes.
    KESTRO_TRY(session.bring_up());
    Result<Session, ScannerError> opened(std::move(session));
    return opened;
}

Result<void, ScannerError> Session::bring_up() {
    // Ready wait; a unit with nothing loaded is ready enough, and a scan an
    // earlier process left running is stopped.
    if (auto ready = wait_ready(limits::kLong); !ready) {
        if (ready.error().kind() == ScannerError::Kind::Media &&
            ready.error().intervention() == InterventionReason::NoMedium) {
            KESTRO_DEBUG(kSession, "nothing is loaded");
        } else if (is_out_of_sequence(ready.error())) {
            KESTRO_DEBUG(kSession, "a scan was still valid from the last process, stopping it");
            KESTRO_TRY(stop_stale_scan());
            KESTRO_TRY(wait_ready(limits::kLong));
        } else {
            return ready;
        }
    }

    // The power-on windows; read only to learn whether a scan is still valid.
    if (auto windows = read_windows(); !windows) {
        if (!is_out_of_sequence(windows.error())) return err(std::move(windows).error());
        KESTRO_DEBUG(kSession, "a scan was still valid from earlier, stopping it");
        KESTRO_TRY(stop_stale_scan());
    }
    // Whatever pass was open on the unit is over.
    open_pass_.reset();

    bool reserved = false;
    KESTRO_READ(reserved, simple_command(kReserveUnit));
    if (!reserved) KESTRO_DEBUG(kSession, "this unit has no RESERVE UNIT");
    reservation_ = reserved;

    const auto units = measurement_units_page(divisor_);
    KESTRO_TRACE(kSession, "mode select", log::field("divisor", divisor_),
                 log::field("bytes", join(hex_strings(units), " ")));
    KESTRO_TRY(execute_command(kModeSelect, DataPhase::out(units), limits::kCommand));

    read_ccd_curves();

    bool loaded = false;
    KESTRO_READ(loaded, media_loaded());
    if (loaded) {
        KESTRO_TRY(stage());
    } else {
        KESTRO_DEBUG(kSession, "nothing is loaded, so the mechanism is left alone");
    }
    return {};
}

Result<void, ScannerError> Session::stop_stale_scan() {
    // One stop of the unit, check and read-off included: the first
    // interrupt does not cut it short, a second gives it up.
    StopScope stopping;
    auto aborted = abort();
    // A unit that took ABORT and scans on refuses the ready wait after it out
    // of sequence, as one without ABORT refuses the next command, or answers
    // the ready wait and refuses GET WINDOW: only reading the pass off ends
    // that scan.
    if (!aborted && !is_out_of_sequence(aborted.error())) return err(std::move(aborted).error());
    if (aborted && *aborted) {
        // Only the unit's answer says the scan is over. Any other failure of
        // the check (no answer, a second interrupt) ends the open with it,
        // and the note of the pass stays for the next open.
        bool scanning = false;
        KESTRO_READ(scanning, still_scanning());
        if (!scanning) return {};
    }
    KESTRO_DEBUG(kSession, "the scan is still valid, reading it off");
    if (open_pass_) {
        // A copy: the READs of the read-off end the session's note.
        const OpenPass left = *open_pass_;
        bool read_off = false;
        KESTRO_READ(read_off, read_off_left_pass(*this, left));
        if (read_off) return {};
        KESTRO_DEBUG(kSession, "the unit refuses the records of the pass this process left open, so it holds another");
    }
    return read_off_unknown_pass(*this);
}

Result<void, ScannerError> Session::stop_scan_left_open() {
    if (!open_pass_ || open_pass_call_ == call_) return {};
    open_pass_call_ = call_;
    KESTRO_INFO(kSession, "an earlier call may have left a scan open, so the unit is asked first");
    // One stop of the unit, check included: the first interrupt does not cut
    // it short, a second gives it up.
    StopScope stopping;
    bool scanning = false;
    KESTRO_READ(scanning, still_scanning());
    if (!scanning) return {};
    KESTRO_DEBUG(kSession, "the scan an earlier call left is still valid, stopping it");
    KESTRO_TRY(stop_stale_scan());
    // Whatever pass was open on the unit is over.
    open_pass_.reset();
    return {};
}

bool Session::stop_scan_left_open_at_close() noexcept {
    if (!transport_ || !open_pass_) return true;
    // After a call the user interrupted while the unit went quiet (or
    // answered only late), the close's rules stand: the unit is asked at most
    // one brief RELEASE, and the next open stops what it left.
    if (unanswered_.after_interrupt) return true;
    try {
        auto stopped = stop_scan_left_open();
        if (stopped) return true;
        session_detail::report_scan_not_stopped(*this, kSession, stopped.error());
        // Whether the unit answered: not when it left the close's question,
        // or a command of its stop, unanswered.
        return !left_unanswered(stopped.error());
    } catch (...) {
        // Only logging can throw here (out of memory); the note of the pass
        // is left for the next open all the same.
        return true;
    }
}

void Session::count_pass_bytes(uint64_t bytes) {
    if (!open_pass_) return;
    open_pass_->read += bytes;
    if (open_pass_->read_whole()) open_pass_.reset();
}

void Session::leave_open_pass_note() noexcept {
    if (!location_ || !open_pass_) return;
    try {
        leave_open_pass(*location_, *open_pass_);
    } catch (...) {
        // Only out of memory: the next open then reads the pass off as one
        // it knows nothing of.
    }
}

void Session::release(bool unit_answers) noexcept {
    if (!transport_ || !reservation_) return;
    reservation_ = false;
    const auto send_release = [this] {
        auto released = execute_command(kReleaseUnit, DataPhase::none(), limits::kCommand);
        if (!released) {
            const ScannerError& e = released.error();
            // A link that cannot keep the wait brief sent nothing, as asked.
            if (e.kind() == ScannerError::Kind::Transport && e.link_error().is_io() &&
                e.link_error().io_error().kind == IoErrorKind::Unsupported) {
                KESTRO_INFO(kSession,
                            "this link cannot keep the wait brief, so the unit is left reserved to the next open");
            } else {
                KESTRO_WARN(kSession, "could not release the scanner", log::field("e", display_string(e)));
            }
        }
    };
    // Giving the unit back is cleaning up: an interrupt that ended the call
    // does not stop it, a second one does. A close that follows a call the
    // user interrupted while the unit went quiet (or answered only late)
    // asks that unit once, briefly, where the link can hold the wait to the
    // hurried limit, and leaves it to the next open otherwise. Within that
    // call itself (a failed open) nothing more goes out.
    if (unanswered_.after_interrupt && unanswered_.call == call_ && user_interrupt_count() > 0) {
        KESTRO_INFO(kSession, unanswered_.late
                                  ? "the unit answered late after an interrupt, so it is left reserved to the next open"
                                  : "the unit went quiet after an interrupt, so it is left reserved to the next open");
        return;
    }
    if (unanswered_.after_interrupt && unanswered_.call != call_) {
        KESTRO_INFO(kSession,
                    unanswered_.late
                        ? "the unit answered late after an interrupt, so it is asked once, briefly, to be released"
                        : "the unit went quiet after an interrupt, so it is asked once, briefly, to be released");
        QuietUnitStop asking;
        send_release();
        return;
    }
    // A unit that gave the close's stop no answer has hung: RELEASE would
    // only wait as long again.
    if (!unit_answers) {
        KESTRO_INFO(kSession, "the unit did not answer the close, so it is left reserved to the next open");
        return;
    }
    StopScope releasing;
    send_release();
}

}  // namespace kestro
