// Session: the open, exclusive hold of one scanner, and every command a
// session sends. It owns the unit's transport, keeps what the unit said about
// itself, remembers the frame table it last sent or read, holds the CCD
// correction that image passes apply, and knows the measurement divisor the
// unit was told to use and whether the unit was reserved. It also keeps the
// note of the pass the unit may still hold (open_pass.h), which it leaves at
// the unit's location when it ends before the unit let that pass go.
//
// A session is used by one thread at a time; it has no lock of its own. Its
// operations are defined by area: executor.cpp (the command executor and
// the small commands), data_pages.cpp (data pages), operations.cpp (media,
// operations and focus), window.cpp (windows and SCAN), session.cpp (open and release).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "error/error.h"
#include "protocol/caps/caps.h"
#include "protocol/codes.h"
#include "protocol/curves.h"
#include "protocol/data_pages.h"
#include "protocol/frames.h"
#include "protocol/window.h"
#include "session/executor.h"
#include "session/open_pass.h"
#include "session/operations.h"
#include "session/probe.h"
#include "session/window.h"
#include "transport/transport.h"
#include "util/result.h"

namespace kestro {

// The frame table a session last sent to the unit or read back from it:
// none yet, the Boundary rectangles it sent, or the unit's measured
// Boundary2 positions.
class SentFrameTable {
public:
    SentFrameTable() = default;
    static SentFrameTable boundary(std::vector<Rect> rects) { return SentFrameTable(std::move(rects)); }
    static SentFrameTable boundary2(std::vector<FramePosition> positions) {
        return SentFrameTable(std::move(positions));
    }

    bool is_none() const noexcept { return v_.index() == 0; }
    const std::vector<Rect>* boundary() const noexcept { return std::get_if<std::vector<Rect>>(&v_); }
    const std::vector<FramePosition>* boundary2() const noexcept {
        return std::get_if<std::vector<FramePosition>>(&v_);
    }

    bool operator==(const SentFrameTable&) const = default;

private:
    explicit SentFrameTable(std::vector<Rect> rects) : v_(std::move(rects)) {}
    explicit SentFrameTable(std::vector<FramePosition> positions) : v_(std::move(positions)) {}
    std::variant<std::monostate, std::vector<Rect>, std::vector<FramePosition>> v_;
};

class Session {
public:
    // Probes the unit, brings it to a known state (ready, no scan left from
    // an earlier process, reserved, counting in 1/divisor inch), reads the CCD
    // curves and stages a loaded unit. Takes the transport in every case: on
    // failure it has been closed (after RELEASE UNIT when the unit was
    // already reserved). With the unit's `location`, a scan that an earlier
    // session of this process left open there is read off in whole records
    // of its pass, and a session that ends with a pass open leaves its note
    // there.
    static Result<Session, ScannerError> open(TransportPtr transport,
                                              std::optional<DeviceAddress> location = std::nullopt);

    // A moved-from session holds no transport and releases nothing; it may
    // only be destroyed or assigned to.
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Leaves the note of a pass the unit may still hold at the unit's
    // location, releases the unit (RELEASE UNIT when it was reserved; a
    // failure is logged), then closes the transport.
    ~Session();

    // ---- the record -------------------------------------------------------

    const SentFrameTable& frame_table() const noexcept { return frame_table_; }
    const UnitCapabilities& caps() const noexcept { return caps_; }
    // The largest data phase one command may carry on this unit's link.
    std::size_t max_transfer() const { return transport_->max_transfer(); }
    // The clock every wait and deadline of this session is measured on.
    Clock& clock() const;
    // The correction image passes apply; a pass takes its own share.
    std::shared_ptr<const CcdCorrection> ccd_correction() const { return ccd_correction_; }
    // Whether the unit offers CCD curves that the session could not read: a
    // pass that reads several CCD rows at once reads them again first
    // instead of scanning uncorrected (read_owed_ccd_curves).
    bool ccd_curves_owed() const noexcept { return ccd_curves_owed_; }
    // Window geometry counts in 1/divisor inch: the X axis's largest resolution.
    uint16_t divisor() const noexcept { return divisor_; }
    // Whether the unit took RESERVE UNIT at open.
    bool reservation() const noexcept { return reservation_; }
    // The pass the unit may still hold (open_pass_) follows what an image
    // READ met: `bytes` of the pass handed out, or the end of
    // the pass (the READ refused out of sequence, or answered with less than
    // it asked for).
    void count_pass_bytes(uint64_t bytes);
    void end_pass() noexcept { open_pass_.reset(); }

    // ---- calls -------------------------------------------------------------

    // Marks the start of one call of the session's owner (one method call
    // from Python, or the close). What the unit left unanswered is known for
    // the call that found it only: a later call asks the unit afresh. The
    // one exception is the close after a call the user interrupted while the
    // unit went quiet: it asks that unit at most once, briefly.
    void begin_call() noexcept;
    // Whether the current call sends the unit nothing more after the user's
    // interrupt: the unit left a command unanswered (or took none), or
    // answered one of a hurried stop only past the hurried limit.
    bool sends_nothing_more() const;
    // Whether the unit took ABORT in the current call since SCAN last
    // started a scan: a stop in that call does not send it again.
    bool took_abort() const noexcept { return abort_taken_in_ == call_; }

    // ---- the command executor (executor.cpp) ------------------------------

    // Runs one command to its end within `limit`: polls a unit that is not
    // ready every 100 ms, re-probes at each unit attention (caps replaced),
    // reads the Cooperation page at each cooperation request and issues the
    // command again. `data` is re-used by every issue.
    Result<CommandResult, ScannerError> execute_command(std::span<const uint8_t> cdb, DataPhase data, Duration limit);
    // One READ(10) of a data-type page: `code` the wire code, `qualifier`
    // command bytes 4 and 5. Answers the bytes received (at most `length`).
    Result<std::vector<uint8_t>, ScannerError> read_data(uint8_t code, std::array<uint8_t, 2> qualifier,
                                                         uint32_t length);
    // A whole data-type page: its header first, then header and page.
    // `window_id` addresses WhiteBalanceExposure and Setup.
    Result<DataPage, ScannerError> read_data_type(DataType type, uint8_t window_id = 0);
    // The Cooperation page (the executor reads it at a cooperation request).
    Result<DataPage, ScannerError> read_cooperation();
    // TEST UNIT READY until the unit is ready or `limit` is spent.
    Result<void, ScannerError> wait_ready(Duration limit);
    // A 6-byte command without data: true when the unit ran it, false when
    // it rejected the operation code.
    Result<bool, ScannerError> simple_command(std::span<const uint8_t, 6> cdb);
    // ABORT and the ready wait after it: false when the unit has no ABORT.
    // Runs as a stop of the unit (the first interrupt does not cut it
    // short). An ABORT the unit took earlier in the call is not sent again:
    // only the ready wait runs.
    Result<bool, ScannerError> abort();
    // ABORT, logging a failure instead of answering it.
    void stop_scan();

    // ---- data pages (data_pages.cpp) -------------------------------------

    // SEND(10) of a Boundary, Setup or Boundary2 page the unit offers to take.
    Result<void, ScannerError> send_data(DataType type, std::span<const uint8_t> page);
    // Sends the frames as a Boundary table; frame_table becomes that list.
    Result<void, ScannerError> send_frame_table(std::span<const Rect> rects);
    // The unit's measured frame table; the session is not changed.
    Result<std::vector<FramePosition>, ScannerError> read_boundary2();
    // The same, kept as frame_table.
    Result<std::vector<FramePosition>, ScannerError> read_boundary2_cached();
    Result<void, ScannerError> send_boundary2(std::span<const FramePosition> positions);
    // The same, kept as frame_table once the unit took it.
    Result<void, ScannerError> send_boundary2_cached(std::span<const FramePosition> positions);
    // The perforation readings of the last thumbnail pass.
    Result<std::vector<PerforationInformation>, ScannerError> read_perforation_info();
    Result<SetupPage, ScannerError> read_setup(uint8_t window_id);
    // Copies of the windows with the unit's start-up exposure of each; a
    // window whose exposure cannot be read keeps its own. A window without
    // one of its own (exposure 0) is read once more, and when that read fails
    // too its error is answered: nothing is metered or scanned from 0.
    Result<std::vector<Window>, ScannerError> read_startup_exposures(std::span<const Window> windows);
    // Reads the CCD data and sets, replaces or clears ccd_correction. Never
    // fails: when the unit offers curves and they cannot be read, the session
    // holds none and they are owed (ccd_curves_owed).
    void read_ccd_curves();
    // When the curves are owed, reads them once more. When they still cannot
    // be read: the read's own error when the link failed, else Unsupported
    // ("ccd correction") naming the curves and the read's error.
    Result<void, ScannerError> read_owed_ccd_curves();

    // ---- media, operations and focus (operations.cpp) --------------------

    // Set operation, execute, and the ready wait with `limit`; a mechanical
    // fault is refined by SEND DIAGNOSTIC.
    Result<void, ScannerError> execute_operation(OperationCode code, const Operation& block, Duration limit);
    // SEND DIAGNOSTIC (self-test): the sense of a CHECK CONDITION, else none.
    Result<std::optional<SenseData>, ScannerError> run_diagnostic();
    Result<bool, ScannerError> media_loaded();
    // True when Load ran; false when there was nothing to take in or the
    // unit has no Load.
    Result<bool, ScannerError> load();
    // True when Unload ran or nothing was loaded; false when the unit has no Unload.
    Result<bool, ScannerError> eject();
    // Writes the unit's power-on windows back and stages the lens. Fails only
    // when the windows cannot be read.
    Result<void, ScannerError> stage();
    Result<uint16_t, ScannerError> focus_position();
    Result<void, ScannerError> move_focus(uint16_t position);
    // Autofocus at a film address (x across the strip, y along it); with a
    // channel, colour autofocus.
    Result<void, ScannerError> autofocus(uint32_t x, uint32_t y, std::optional<uint8_t> channel);
    // The focus step of the frame sequences.
    Result<FocusOutcome, ScannerError> autofocus_at(const Rect& rect, const FocusRequest& request);

    // ---- windows and SCAN (window.cpp) ------------------------------------

    // SET WINDOW of one checked window; any answer of the unit counts as success.
    Result<void, ScannerError> set_window(const Window& window);
    // One GET WINDOW of `length` bytes: the reply, at most `length` bytes.
    Result<std::vector<uint8_t>, ScannerError> get_window(uint32_t length);
    // Every window the unit holds, in its order.
    Result<std::vector<Window>, ScannerError> read_windows();
    // Whether the unit still holds a scan after it took ABORT: it refuses GET
    // WINDOW out of sequence while one is valid, and answers it once the
    // scan is over. Any other failure (no answer, an interrupt, another
    // refusal) says neither, and is answered as the error.
    Result<bool, ScannerError> still_scanning();
    // Sets the windows (through the executor: a window the unit refuses ends
    // the start before SCAN), starts the scan, works out the pass's layout and
    // waits up to `ready_limit` for the unit to hand out image data; a failed
    // wait stops the scan before its error is answered.
    Result<ScanStart, ScannerError> start_scan(std::span<const Window> windows, Duration ready_limit);

private:
    // A record without the unit's capabilities yet: open probes them through
    // the record's own way to the unit.
    explicit Session(TransportPtr transport);

    // Ends the hold on the unit as the session is dropped (or assigned
    // over): stops a scan an earlier call left open, leaves the note of a
    // pass the unit may still hold, and releases the unit.
    void end_hold() noexcept;
    // Gives the reservation back when the session is dropped, once the note
    // of an open pass is left. `unit_answers`: false when the close's stop of
    // a scan left open met no answer; the unit is then sent nothing more.
    void release(bool unit_answers) noexcept;
    // Leaves the note of the pass the unit may still hold at its location.
    void leave_open_pass_note() noexcept;
    // Before the first command of a call after the one whose pass the unit
    // may still hold (open_pass_): asks GET WINDOW whether the unit still
    // holds that scan and, when it does, stops it as the open stops a stale
    // scan (ABORT, then the read-off). The unit refuses every other command
    // while it holds a scan. Runs once a call, before any command but a
    // stop's (a stop of the unit sends only what it needs).
    Result<void, ScannerError> stop_scan_left_open();
    // The same for the close, which logs a failure instead of answering it.
    // A close after a call the user interrupted while the unit went quiet
    // leaves the scan to the next open: it asks that unit nothing but one
    // brief RELEASE. False when the unit gave no answer to the close's stop:
    // the close then waits for it no further, and sends no RELEASE.
    bool stop_scan_left_open_at_close() noexcept;
    Result<void, ScannerError> bring_up();
    // Stops a scan the unit held at open: ABORT, then, when the unit has no
    // ABORT or still holds the scan after it, the pass read off.
    Result<void, ScannerError> stop_stale_scan();
    // The CCD data read into ccd_correction, answering the read's error.
    Result<void, ScannerError> fetch_ccd_curves();
    // ABORT alone, unless the unit took it earlier in the call: false when
    // the unit has no ABORT.
    Result<bool, ScannerError> send_abort();
    // A wait the calling thread's interrupt check ended: ABORT without
    // waiting for the unit, and the Cancelled error the call ends with.
    ScannerError stop_for_interrupt();
    // The error of a wait the interrupt ended: the call's, or inside a stop
    // of the unit (a second interrupt) the stop's, given up.
    ScannerError interrupted();
    // The one way to the unit: every command of the session goes out here,
    // once may_send allows it, and every failure of the link is read by
    // link_failure. No polling or re-issue: that is execute_command's.
    Result<CommandOutcome, ScannerError> issue(std::span<const uint8_t> cdb, DataPhase data, Duration limit);
    // issue, for the probe.
    SendCommand link();
    // The error a failed link answers: an interrupted command stops the unit
    // as an interrupted wait does; what the unit left unanswered goes into
    // the call's record (unanswered_).
    ScannerError link_failure(LinkError e, uint8_t opcode);
    // Notes in the call's record that the unit left the command `opcode`
    // unanswered (`took_none`: took no command at all, or went away; `late`:
    // it answered, only past the hurried limit of a stop).
    void note_unanswered(uint8_t opcode, bool took_none, bool late = false);
    // Whether the command `opcode` may go out: not in a call the user
    // interrupted once the unit left a command of it unanswered; and in a
    // stop of the unit, not after a second interrupt (the stop is given up,
    // with a warning), not to a unit that took no command, and not a command
    // the unit left unanswered.
    Result<void, ScannerError> may_send(uint8_t opcode);
    // The record of what the unit left unanswered in the current call:
    // emptied when a new call meets it.
    struct Unanswered;
    Unanswered& unanswered();
    void warn_stop_abandoned();

    // Declared so that dropping releases caps first, then the transport
    // (closing the link), then the frame table, then the CCD share.
    std::shared_ptr<const CcdCorrection> ccd_correction_;
    SentFrameTable frame_table_;
    TransportPtr transport_;
    UnitCapabilities caps_;
    // The unit offers CCD curves and none could be read yet.
    bool ccd_curves_owed_ = false;
    uint16_t divisor_ = 0;
    bool reservation_ = false;
    // Cooperation page reads in progress on this session (they nest when the
    // unit asks for cooperation while its own page is read).
    unsigned cooperation_depth_ = 0;
    // What the unit left unanswered, for the call that found it (`call`).
    struct Unanswered {
        uint64_t call = 0;
        // While the unit was being stopped: the operation codes of the
        // commands it gave no answer to, and whether it took no command at
        // all (or went away). The stop does not send those commands again,
        // or sends it nothing at all, and leaves the scan to the next open: a
        // unit that went quiet costs a stop one wait per command, not one per
        // try.
        std::vector<uint8_t> in_stop;
        bool took_none = false;
        // The user had interrupted the call when the unit left a command
        // unanswered (or took none, or answered a hurried stop only past its
        // limit): the call sends it nothing more, no ABORT, RELEASE or
        // read-off, and the next open recovers what it left.
        bool after_interrupt = false;
        // Every command behind after_interrupt was answered, only late: the
        // unit is slow, not silent.
        bool late = false;
    };
    // The current call (begin_call) and the record of what the unit left
    // unanswered.
    uint64_t call_ = 0;
    Unanswered unanswered_;
    // A second interrupt gave a stop up and said so; cleared by the next
    // command that goes out.
    bool stop_abandoned_ = false;
    // The command the interrupt that ended the call cut off on its way, until
    // the unit answers another: a second interrupt that gives up the stop
    // before then leaves it unanswered.
    std::optional<uint8_t> cut_off_;
    // The call in which the unit last took ABORT; reset when SCAN is sent.
    std::optional<uint64_t> abort_taken_in_;
    // Where the unit is, when the opener said; the key of the pass notes.
    std::optional<DeviceAddress> location_;
    // The pass the unit may still hold: the one SCAN last started, until its
    // data ended or GET WINDOW was answered (the unit answers it only while
    // it holds no scan).
    std::optional<OpenPass> open_pass_;
    // The last call that had open_pass_ in hand: the one whose SCAN started
    // it, or the last one that asked whether the unit still holds it
    // (stop_scan_left_open), so that each later call asks once.
    uint64_t open_pass_call_ = 0;
};

}  // namespace kestro
