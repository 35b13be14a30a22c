// The emulated unit: the scanner's side of the SCSI command set, written from
// the units' command reference with its own byte tables, state and logic. Link
// front-ends (the USB bulk-phase protocol, the still-image pass-through) carry
// commands to Unit::execute. What it answers follows its rules
// (unit_rules.h); the values it works with are in unit_values.h, the faults a
// test aims at it in unit_faults.h, the operation codes in opcodes.h.
//
// The unit is a state machine with one handler per operation code. What it
// holds: the loaded medium (adapter, holder, film, the frame table it
// publishes), the lens, the windows by identifier, the measurement-unit
// divisor, the frame tables last sent, the reservation, the operation set and
// running, the scan in progress, a pending unit attention and a pending
// diagnostic. Mechanical work takes time on the unit's clock; while it runs
// the unit answers NOT READY with the reason the work gives.
//
// Thread-safe: one mutex guards the whole state. The unit never calls into the
// library; it reads the time from the Clock it was given, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "emulator/film.h"
#include "emulator/scan_settings.h"
#include "emulator/unit_faults.h"
#include "emulator/unit_rules.h"
#include "emulator/unit_values.h"
#include "util/clock.h"

namespace kestro::emulator {

class ImageStream;
struct PassPlan;

// ---- the unit -------------------------------------------------------------------

class Unit {
public:
    // A unit of `model` as it powers on, reading the time from `clock`.
    explicit Unit(Model model, Clock& clock = steady_clock());
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    Model model() const { return model_; }
    Clock& clock() const { return clock_; }

    // Runs one command block. `data_out` is what the host sent in its
    // data-out phase (empty when none); `host` says which host sent it.
    Reply execute(std::span<const uint8_t> cdb, std::span<const uint8_t> data_out, uint8_t host = kLinkHost);
    // How many bytes the command block's data-out phase carries (0: none).
    std::size_t data_out_length(std::span<const uint8_t> cdb) const;
    // The standard INQUIRY data (36 bytes) of this unit.
    std::vector<uint8_t> standard_inquiry() const;

    // -- identity and offers
    void set_device_type(uint8_t type);
    void set_answers(bool answers);  // false: INQUIRY ends in CHECK CONDITION
    void set_offers_reservation(bool offers);
    void set_offers_abort(bool offers);
    void set_reports_no_medium(bool reports);
    // The scanning kinds and analog controls page 0xD1 offers, in place of the
    // model's (one-byte flag fields, bit 7 ignored). AE (0x20) and AE_WB
    // (0x40) are the unit's own metering pass.
    void set_scan_kinds(uint8_t kinds);
    void set_analog_controls(uint8_t controls);
    // The largest transfer page 0xC1 gives, in place of the model's (0: none).
    void set_largest_transfer(uint16_t bytes);

    // -- time
    void set_timing(const Timing& timing);
    Timing timing() const;
    // Whether mechanical work (an operation or the warm-up after SCAN) runs.
    bool working() const;

    // -- media
    // The medium of a model as it powers on: its adapter and holder with
    // film loaded (and, on the models that publish one, the frame table of
    // its pages).
    static Media power_on_media(Model model);
    Media media() const;
    // Changes the medium without telling the host.
    void set_media(Media media);
    // Changes the medium as a person would: the next command but INQUIRY
    // answers UNIT ATTENTION, medium changed.
    void change_media(Media media);

    // -- lens
    uint32_t lens() const;  // where the lens is, or is going
    void set_lens(uint32_t position);
    uint32_t focus_peak() const;
    void set_focus_peak(uint32_t position);
    // Autofocus ends out of focus (mechanism fault, diagnostic 01h-61h-02h).
    void set_autofocus_fails(bool fails);

    // -- windows
    // Three windows (red, green, blue) over the whole opening at the X axis's
    // largest resolution.
    static std::vector<UnitWindow> power_on_windows(Model model);
    std::vector<UnitWindow> windows() const;  // by identifier
    void set_windows(const std::vector<UnitWindow>& windows);
    // The descriptor stride GET WINDOW reports (50 by default).
    void set_window_stride(uint16_t stride);

    // -- data pages and settings the host sent
    uint16_t divisor() const;  // the measurement-unit divisor (1200 at power-on)
    // The frames of the last Boundary table taken (nothing before the first).
    std::optional<std::vector<SentFrame>> sent_frames() const;
    // The most frames a Boundary table may carry (a longer one is refused as
    // an invalid field in the command block); 255 by default.
    void set_boundary_capacity(unsigned frames);
    std::vector<MeasuredFrame> measured_frames() const;
    void set_measured_frames(std::vector<MeasuredFrame> frames);
    void set_perforation(std::vector<PerforationReading> readings);
    // The start-up exposure WhiteBalanceExposure gives for a window identifier.
    void set_startup_exposure(uint8_t id, uint32_t exposure);
    // The CcdData words (nothing: the unit's own measurement, which fits page
    // 0xE3). The rows go on answering as the unit's own measurement says
    // (ccd_rows.h), whatever words it hands out.
    void set_ccd_words(std::optional<std::vector<uint16_t>> words);
    // The Cooperation page body (what the last cooperation request left).
    std::vector<uint8_t> cooperation_record() const;

    // -- reservation
    std::optional<uint8_t> reserved_by() const;
    void set_reserved_by(std::optional<uint8_t> host);

    // -- scan
    bool scanning() const;
    std::vector<uint8_t> scan_ids() const;
    // A scan left valid by an earlier process (see rule 7): the pass of the
    // windows the unit holds, with the scan faults set, warmed up and unread.
    void leave_scan_running();

    // -- image data (see image_stream.h for the pass, and its free functions
    //    unit_pass and ground_truth)
    void set_link_rate(LinkRate rate);
    // A unit that keeps the last pass it streamed: a later SCAN of the same
    // pass (same layout, film and exposure) is served from the bytes kept,
    // so the film model does not run while it is read (for benchmarks; a
    // 35 mm frame in four 16-bit planes keeps about 180 MB).
    void set_keeps_passes(bool keeps);
    void set_scan_settings(ScanSettings settings);
    ScanSettings scan_settings() const;
    // Take effect from the next SCAN.
    void set_scan_faults(ScanFaults faults);
    ScanFaults scan_faults() const;
    // What the unit lays a pass out with, and the film it looks through.
    Optics optics() const;
    FilmStrip film() const;
    // -- film (film.h, holder.h)
    // Puts a strip of this film in the holder without telling the host. On
    // the models that publish their frame table, the table then shows a slot
    // for each frame of the strip and an empty slot (length 0) for the rest.
    // At power-on the strip is a negative filling the holder (the LS-9000's
    // holds the three frames its table shows).
    void set_film(FilmSpec spec);
    FilmSpec film_spec() const;
    // Where the unit puts the film under a pass of its windows. A holder or
    // an adapter that registers its frames reads each address where it is.
    // A film feeder (a unit that counts perforations) slips by the film's
    // feed_slip_per_mille over every step it moves from the strip's start;
    // before an image pass whose first line is the top of an entry of the
    // measured frame table (Boundary2), it moves the strip until it counts
    // that entry's perforations, so the pass starts on the film where that
    // count was read. A thumbnail pass on such a unit also records the count
    // at each of its lines, which the Perforation page then reports.
    void position_film(PassPlan& plan) const;
    // Bytes of the scan in progress handed out so far.
    uint64_t image_bytes_read() const;

    // -- diagnostics
    std::optional<Sense> pending_diagnostic() const;

    // -- fault scripts
    void add_fault(Fault fault);
    void clear_faults();
    std::size_t pending_faults() const;
    // How late the unit takes the command whose block is `cdb` (a LateTake
    // fault that acts on it, counted as it is asked); nothing when on time.
    // The links ask it as the command block arrives.
    std::optional<Duration> take_late(std::span<const uint8_t> cdb);
    // A whole reply for the next command, answered before anything else
    // (for link tests that need replies no command gives).
    void push_reply(Reply reply);

    // -- recording (the last kRecordedCommands commands, oldest first)
    std::vector<ReceivedCommand> received() const;
    std::vector<std::vector<uint8_t>> commands() const;  // their command blocks
    void clear_received();

    struct Facts;  // what the unit's own pages say about it (unit_model.h)
    struct Command;
    struct CommandRow;

private:
    // Mechanical work in progress or just ended.
    struct Activity {
        TimePoint until;
        uint8_t reason = 0;
        std::optional<Sense> failure;  // the diagnostic when it ends in a fault
        bool warm_up = false;          // the warm-up after SCAN: a fault ends the scan
    };
    // The operation the set-operation command set, waiting for execute.
    struct PendingOperation {
        uint8_t code = 0;
        uint8_t color = 0;
        uint32_t first = 0;
        uint32_t second = 0;
        std::optional<Sense> failure;
    };
    struct ScanState {
        std::vector<uint8_t> ids;
        std::vector<UnitWindow> windows;  // what the pass reads, in SCAN order
        bool stale = false;               // left by an earlier process
        std::shared_ptr<ImageStream> stream;  // nothing: a pass the unit cannot deliver
        // An AE pass: the exposure it found for each window identifier, set
        // into the windows once the pass has run.
        std::optional<std::map<uint8_t, uint32_t>> metered;
        uint64_t position = 0;                // bytes handed out
        uint64_t end = 0;                     // bytes the unit will hand out
        unsigned image_reads = 0;
        ScanFaults faults;
    };
    struct PendingFault {
        Fault fault;
        unsigned seen = 0;
        unsigned acted = 0;
    };

    Reply run(const Command& c);
    std::optional<Reply> apply_faults(const Command& c);
    bool offers(const CommandRow& row) const;
    bool medium_in() const;
    void start_activity(Duration d, uint8_t reason, std::optional<Sense> failure, bool warm_up = false);
    bool activity_running(TimePoint now) const;

    // Handlers, one per operation code (unit_commands.cpp, unit_data.cpp).
    Reply test_unit_ready(const Command& c);
    Reply inquiry(const Command& c);
    Reply mode_select(const Command& c);
    Reply reserve_unit(const Command& c);
    Reply release_unit(const Command& c);
    Reply scan(const Command& c);
    Reply send_diagnostic(const Command& c);
    Reply set_window(const Command& c);
    Reply get_window(const Command& c);
    Reply read_data(const Command& c);
    Reply read_image(const Command& c);
    // The stream of a pass SCAN starts: the kept one when it is the same pass.
    std::shared_ptr<ImageStream> pass_stream(const PassPlan& plan, uint32_t extra_lines);
    Reply send_data(const Command& c);
    Reply abort_scan(const Command& c);
    Reply execute_operation(const Command& c);
    Reply set_operation(const Command& c);
    Reply get_parameter(const Command& c);

    Optics optics_locked() const;
    FilmStrip film_locked() const;
    void position_film_locked(PassPlan& plan) const;
    void count_perforations_locked(const PassPlan& plan);
    std::vector<uint8_t> mechanics_page() const;
    std::vector<uint8_t> reading_page() const;
    std::map<uint8_t, uint32_t> meter(const std::vector<UnitWindow>& windows) const;
    std::vector<uint8_t> frames_page() const;
    std::optional<std::vector<uint8_t>> data_page(uint8_t code, uint8_t q1, uint8_t q2, Sense& refusal) const;
    std::optional<Sense> window_refusal(const UnitWindow& w) const;

    static std::span<const CommandRow> command_table();

    mutable std::mutex mutex_;
    const Model model_;
    Clock& clock_;
    const Facts& facts_;

    uint8_t device_type_ = 6;
    bool answers_ = true;
    bool offers_reservation_ = true;
    bool offers_abort_ = true;
    bool reports_no_medium_ = true;
    std::optional<uint8_t> scan_kinds_;
    std::optional<uint8_t> analog_controls_;
    std::optional<uint16_t> largest_transfer_;
    Timing timing_;

    Media media_;
    uint32_t lens_ = 0;
    uint32_t focus_peak_ = 0;
    bool autofocus_fails_ = false;
    std::map<uint8_t, UnitWindow> windows_;
    uint16_t window_stride_ = 50;
    uint16_t divisor_ = 1200;
    std::optional<std::vector<SentFrame>> sent_frames_;
    std::vector<uint8_t> sent_boundary_page_;
    unsigned boundary_capacity_ = 255;
    std::vector<MeasuredFrame> measured_frames_;
    std::vector<PerforationReading> perforation_;
    std::map<uint8_t, uint32_t> startup_exposures_;
    std::map<uint8_t, std::vector<uint8_t>> setup_pages_;
    std::optional<std::vector<uint16_t>> ccd_words_;
    std::vector<uint8_t> cooperation_record_;
    std::optional<uint8_t> reserved_by_;

    std::optional<Activity> activity_;
    std::optional<PendingOperation> pending_operation_;
    std::map<uint8_t, PendingOperation> operation_params_;  // the last set, by operation code
    std::optional<ScanState> scan_;
    LinkRate link_rate_;
    struct KeptPass;
    bool keeps_passes_ = false;
    std::shared_ptr<KeptPass> kept_pass_;
    ScanSettings scan_settings_;
    FilmSpec film_spec_;
    ScanFaults scan_faults_;
    // Cooperation requests SCAN still has to make before it starts the scan.
    std::optional<std::deque<CooperationRequest>> scan_requests_;
    std::optional<Sense> attention_;
    std::optional<Sense> diagnostic_;
    std::optional<Sense> armed_failure_;  // a mechanical fault aimed at the command being run

    std::vector<PendingFault> faults_;
    std::deque<Reply> scripted_;
    std::deque<ReceivedCommand> received_;
};

}  // namespace kestro::emulator
