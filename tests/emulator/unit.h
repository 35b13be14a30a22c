// The emulated unit: the scanner's side of the SCSI command set, written from
// the units' command reference with its own byte tables, state and logic. Link
// front-ends (the USB bulk-phase protocol, the still-image pass-through) carry
// commands to Unit::execute.
//
// The unit is a state machine with one handler per operation code. What it
// holds: the loaded medium (adapter, holder, film, the frame table it
// publishes), the lens, the windows by identifier, the measurement-unit
// divisor, the frame tables last sent, the reservation, the operation set and
// running, the scan in progress, a pending unit attention and a pending
// diagnostic. Mechanical work takes time on the unit's clock; while it runs
// the unit answers NOT READY with the reason the work gives.
//
// Rules of the emulated unit (what a command meets, in this order):
//  1. A scripted fault aimed at the command acts on it (see Fault).
//  2. An operation code the model does not have: ILLEGAL REQUEST, invalid
//     operation code (05h-20h-00h). RESERVE UNIT, RELEASE UNIT and ABORT are
//     model settings (the LS-40 has none of them by default). Operations and
//     data types follow the model's page 0xE1: one it does not offer is an
//     invalid field in the command block (05h-24h-00h), as is a vendor page
//     it does not have (0xE3 on the single-line models, 0xC8 on the strip-fed).
//  3. A unit reserved by another host answers RESERVATION CONFLICT to all but
//     INQUIRY and RELEASE UNIT.
//  4. A pending unit attention is answered once, to any command but INQUIRY.
//  5. Mechanical work that ended in a fault is answered once, to any command
//     but INQUIRY and SEND DIAGNOSTIC, with NOT READY, mechanism fault
//     (02h-04h-02h); the refined sense then waits for SEND DIAGNOSTIC.
//  6. While mechanical work runs, every command but INQUIRY, SEND DIAGNOSTIC,
//     RESERVE/RELEASE UNIT and ABORT answers NOT READY, 02h-04h-01h, with the
//     work's reason in the sense-key-specific byte: 0 activating an operation
//     (AutoFocus, ColorAutoFocus, Initialize), 1 moving the mechanism (Load,
//     Unload, FocusMove, ReturnToOrigin), 2 measuring a correction
//     (AutoCalibration), 4 shading or white balance (SetupShading, the warm-up
//     after SCAN).
//  7. While a scan is in progress (ours, or one an earlier process left valid),
//     SET WINDOW, GET WINDOW, SCAN, MODE SELECT, SEND(10) and the set-operation
//     and execute commands answer ILLEGAL REQUEST, out of sequence
//     (05h-2Ch-00h). A scan left by an earlier process also makes TEST UNIT
//     READY answer out of sequence; ABORT ends either.
//
// Media: the strip-fed models (those offering Load) hold an adapter; film is
// inserted in it, then Load takes it in. NOT READY, no medium (02h-3Ah-00h,
// SKS 1) answers TEST UNIT READY while no film is taken in (settable per unit).
// The execute command answers at once: Load with an empty adapter "nothing to
// load" (02h-3Ah-00h, SKS 0); Load with no adapter, Unload with nothing loaded
// and autofocus with no film in, no medium. Unload puts the film out and leaves the adapter empty; on the
// holder-fed models (no Load) it puts the holder out, leaving nothing loaded.
//
// Focus: the lens moves within the focus range of page 0xC1. AutoFocus and
// ColorAutoFocus move it to the focus peak (settable). A point outside an axis
// is refused by the set-operation command as an invalid field in the parameter
// list (05h-26h-00h), as is a lens position outside the focus range. A point
// inside the axes but outside every frame of the Boundary table last sent is
// reached by homing the stage first: the work takes the homing time longer and
// then focuses there all the same. With the out-of-focus fault set, autofocus
// ends in a mechanism fault whose diagnostic is 01h-61h-02h.
//
// Image data (image_stream.h): once the warm-up after SCAN has run, READ(10)
// of data type 0 hands out the pass the unit lays out for the windows SCAN
// named, generated from its film (film.h) where the unit puts it (see
// position_film: a feeder goes by its measured frame table; a thumbnail pass
// on a unit that counts perforations leaves the count of each of its lines
// for the Perforation page). A READ must ask whole READ units
// from where the pass stands (else an invalid field in the command block) and
// carry the qualifier of the sample width (00 00, 00 01 or 00 03); during the
// warm-up it answers NOT READY, with no scan out of sequence. A READ that asks
// for more than the pass still holds gets what is left, with GOOD status (the
// ILI fault instead answers CHECK CONDITION, an invalid field in the command
// block, with ILI and the information field saying how many bytes it
// lacked, which only the still-image port carries). The scan ends when its last byte has been read
// (then a READ is out of sequence: the end of the stream) or with ABORT. A
// unit without ABORT (the LS-40) has no command that ends a scan: a host
// that will not use a pass reads it off to its last byte. A mechanism fault,
// in the warm-up or answered to any command while the scan runs, ends the
// scan at once, since the unit cannot finish that pass; a READ after it is
// out of sequence, the end of the stream. A
// unit that truncates its stream (ScanSettings::truncation) answers SCAN
// first with a cooperation request (Truncate) and starts the scan when SCAN
// is sent again; the surplus fault announces itself the same way (multi-line
// registration). Each image READ takes its time on the unit's clock
// (LinkRate).
//
// Metering: SCAN of windows whose scanning kind has AE (0x20) or AE_WB (0x40)
// runs the unit's own AE pass during the warm-up instead of an image pass. The
// unit looks at the film each window covers, at the window's pitch, and picks
// the exposure that brings the brightest point to 15/16 of full scale under
// its exposure response, kept inside page 0xD1's exposure range; with AE_WB
// every colour window takes the smallest of the colour windows' exposures
// (the infrared window keeps its own). The pass hands out no image data (a
// READ is an invalid field in the command block). ABORT after the warm-up ends
// the pass and sets the exposures into the windows, so GET WINDOW reads them
// back; ABORT during the warm-up drops them.
//
// Thread-safe: one mutex guards the whole state. The unit never calls into the
// library; it reads the time from the Clock it was given, which must outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "emulator/film.h"
#include "emulator/scan_settings.h"
#include "util/clock.h"

namespace kestro::emulator {

class ImageStream;
struct PassPlan;

enum class Model : uint8_t { LS40, LS50, LS4000, LS5000, LS8000, LS9000 };

// "LS-40" ... "LS-9000"; nothing for an unknown name.
std::optional<Model> model_from_name(std::string_view name);
const char* model_name(Model model);
// The USB product id of the three USB models (0 for the others).
uint16_t usb_product_id(Model model);

// The fixed-format sense the unit reports with CHECK CONDITION.
struct Sense {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    uint8_t sks = 0;  // sense-key-specific byte

    friend bool operator==(const Sense&, const Sense&) = default;
};

// Senses the unit answers with.
namespace senses {
inline constexpr Sense kNotReadyWorking{0x02, 0x04, 0x01, 0x00};   // SKS: the reason
inline constexpr Sense kMechanismFault{0x02, 0x04, 0x02, 0x00};
inline constexpr Sense kNothingToLoad{0x02, 0x3A, 0x00, 0x00};
inline constexpr Sense kNoMedium{0x02, 0x3A, 0x00, 0x01};
inline constexpr Sense kParameterListLength{0x05, 0x1A, 0x00, 0x00};
inline constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00, 0x00};
inline constexpr Sense kInvalidCdbField{0x05, 0x24, 0x00, 0x00};
inline constexpr Sense kInvalidParameterField{0x05, 0x26, 0x00, 0x00};
inline constexpr Sense kOutOfSequence{0x05, 0x2C, 0x00, 0x00};
inline constexpr Sense kBadWindowCombination{0x05, 0x2C, 0x02, 0x00};
inline constexpr Sense kMediumChanged{0x06, 0x28, 0x00, 0x00};
inline constexpr Sense kOutOfFocus{0x01, 0x61, 0x02, 0x00};
inline constexpr Sense kHardwareFault{0x04, 0x15, 0x01, 0x00};
}  // namespace senses

// What the unit does with one command: its status byte, the bytes it sends
// in a data-in phase (already cut to the allocation length), and its sense.
struct Reply {
    uint8_t status = 0x00;
    std::vector<uint8_t> data;
    Sense sense;
    // The unit stopped answering in the middle of this command. The USB link
    // answers the phase query and then sends nothing more, so the host's data
    // or status read runs out its time limit; the still-image port fails the
    // I/O control with the driver's time-out. The status byte is then 0xFF,
    // which a link that does not look at this flag reports as a failed I/O.
    bool silent = false;
    // Incorrect length: the unit gave fewer bytes than asked, `information`
    // says how many fewer. The still-image port reports both in its sense;
    // the USB status block has no room for them.
    bool ili = false;
    std::optional<uint32_t> information;

    static Reply good() { return Reply{}; }
    static Reply check(Sense s) {
        Reply r;
        r.status = 0x02;
        r.sense = s;
        return r;
    }
};

// SCSI status bytes.
inline constexpr uint8_t kStatusGood = 0x00;
inline constexpr uint8_t kStatusCheckCondition = 0x02;
inline constexpr uint8_t kStatusBusy = 0x08;
inline constexpr uint8_t kStatusReservationConflict = 0x18;
inline constexpr uint8_t kStatusNoAnswer = 0xFF;

// The host behind the links; other hosts exist only to hold a reservation.
inline constexpr uint8_t kLinkHost = 0;

// ---- media ------------------------------------------------------------------

// Where the film is: not in the adapter, inserted in it, taken in by Load.
// Holder-fed models take a holder in whole: Loaded as soon as it is in.
enum class Film : uint8_t { None, Inserted, Loaded };

// One entry of the frame table the holder-fed models publish (page 0xC8), in
// film addresses. A slot with length 0 is empty.
struct FrameSlot {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t width = 0;
    uint32_t length = 0;

    friend bool operator==(const FrameSlot&, const FrameSlot&) = default;
};

// What is loaded. The adapter and holder codes are the ones page 0xC1 reports
// (49 strip adapter, 50 strip holder, 25 to 29 the medium-format holders, 18
// 16 mm, 53 IX240, 20 to 24 holders of several formats; 0 none).
struct Media {
    uint8_t adapter = 0;
    uint8_t holder = 0;
    Film film = Film::None;
    std::vector<FrameSlot> frames;  // published on the models that publish

    static Media nothing() { return Media{}; }
    friend bool operator==(const Media&, const Media&) = default;
};

// ---- windows ----------------------------------------------------------------

// One window as the unit holds it: the 50 bytes of its descriptor, by field.
struct UnitWindow {
    uint8_t id = 0;
    uint8_t byte1 = 0;  // bit 0: automatic
    uint16_t x_dpi = 0;
    uint16_t y_dpi = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t length = 0;
    uint8_t brightness = 0;
    uint8_t threshold = 0;
    uint8_t contrast = 0;
    uint8_t composition = 0;  // 2 multi-level gray, 5 multi-level RGB
    uint8_t bits = 0;
    uint16_t halftone = 0;
    uint8_t padding = 0;
    uint16_t bit_ordering = 0;
    uint8_t compression_type = 0;
    uint8_t compression_argument = 0;
    std::array<uint8_t, 6> reserved{};
    uint8_t byte40 = 0;  // readings minus one << 4 | read position
    uint8_t byte41 = 0;
    uint8_t kind = 0;    // 0x01 image, 0x02 thumbnail, ...
    uint8_t mode = 0;
    uint8_t interleaving = 0;
    uint8_t byte45 = 0;
    uint32_t exposure = 0;  // ten-nanosecond units

    std::array<uint8_t, 50> bytes() const;
    // The first 50 bytes (fewer: zeros after them).
    static UnitWindow from_bytes(std::span<const uint8_t> bytes);
    friend bool operator==(const UnitWindow&, const UnitWindow&) = default;
};

// ---- other data pages ---------------------------------------------------------

// One frame of a Boundary table as the unit received it: inclusive ends.
struct SentFrame {
    uint32_t top = 0;
    uint32_t left = 0;
    uint32_t bottom = 0;
    uint32_t right = 0;

    friend bool operator==(const SentFrame&, const SentFrame&) = default;
};

// One entry of the measured frame table (Boundary2).
struct MeasuredFrame {
    uint32_t top = 0;
    uint16_t perf_number = 0;
    uint8_t perf_decimal = 0;
    uint8_t pulse_number = 0;

    friend bool operator==(const MeasuredFrame&, const MeasuredFrame&) = default;
};

// One perforation reading (Perforation page).
struct PerforationReading {
    uint16_t perf_number = 0;
    bool count_switching = false;
    uint8_t perf_decimal = 0;  // 0 to 127
    uint8_t pulse_number = 0;

    friend bool operator==(const PerforationReading&, const PerforationReading&) = default;
};

// ---- time ---------------------------------------------------------------------

// How long the unit's mechanical work takes. All zero by default: the emulated
// mechanism is instant unless a test slows it down.
struct Timing {
    Duration load{};
    Duration unload{};
    Duration focus_move{};
    Duration autofocus{};        // AutoFocus and ColorAutoFocus
    Duration other_operation{};  // Initialize, ReturnToOrigin, AutoCalibration, SetupShading
    Duration scan_warm_up{};     // from SCAN until the unit is ready to hand out data
    Duration homing{};           // added when autofocus must home the stage first

    // Times of the order a real unit takes, for tests on a virtual clock.
    static Timing typical() {
        using namespace std::chrono_literals;
        return Timing{4s, 3s, 500ms, 2s, 3s, 1500ms, 2s};
    }
};

// ---- fault scripts ------------------------------------------------------------

// NOT READY, 02h-04h-01h, with this reason as the sense-key-specific byte.
struct NotReadyAnswer {
    uint8_t reason = 1;
};
// UNIT ATTENTION with this ASC/ASCQ (medium changed by default); with media,
// the unit first changes to them, so a re-probe reads the new codes.
struct UnitAttentionAnswer {
    uint8_t asc = 0x28;
    uint8_t ascq = 0x00;
    std::optional<Media> media;
};
// A cooperation request: the vendor sense key 9, ASC 80h, ASCQ the adjustment
// code, with this record as the Cooperation page the host then reads.
struct CooperationRequest {
    uint8_t code = 0;
    std::vector<uint8_t> record;
};
// CHECK CONDITION with any sense (a rejection, a fault, anything).
struct CheckAnswer {
    Sense sense;
};
// A mechanical failure whose SEND DIAGNOSTIC answers this sense. Aimed at a
// command that starts mechanical work (the set-operation command, which arms
// the operation it sets, the execute command, SCAN), the command runs and the
// work ends in the fault; aimed at any other command, that command answers
// the mechanism fault at once.
struct MechanicalFault {
    Sense diagnostic = senses::kHardwareFault;
};
// BUSY status.
struct BusyAnswer {};
// The unit stops answering in the middle of the command (Reply::silent).
struct NoAnswer {};

using FaultAction =
    std::variant<NotReadyAnswer, UnitAttentionAnswer, CooperationRequest, CheckAnswer, MechanicalFault, BusyAnswer, NoAnswer>;

inline constexpr unsigned kEveryTime = 0;

// A scripted fault, aimed at the commands whose command block starts with
// `match` (the operation code alone, or more bytes). It counts those commands
// from the moment it was added; it acts on the `nth` one (1: the next) and on
// the `count` - 1 after it (kEveryTime: on every one from then on), and is
// dropped after its last. A command the fault acts on is not run (except for
// a mechanical fault on work-starting commands). Faults are tried in the order
// they were added: the first that acts takes the command, and the faults after
// it neither see nor count it.
struct Fault {
    std::vector<uint8_t> match;
    unsigned nth = 1;
    unsigned count = 1;
    FaultAction action;
};

// ---- recording ------------------------------------------------------------------

// One command as the unit received it, with what it answered.
struct ReceivedCommand {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> data_out;
    uint8_t host = kLinkHost;
    uint8_t status = 0;
    Sense sense;
};

inline constexpr std::size_t kRecordedCommands = 4096;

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
    // A scan left valid by an earlier process (see rule 7).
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

    static const std::vector<CommandRow>& command_table();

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

// Cuts a reply to the allocation length of a data-in command.
std::vector<uint8_t> cut(std::vector<uint8_t> data, std::size_t allocation);

}  // namespace kestro::emulator
