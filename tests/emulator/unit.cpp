/*
 * Holds the emulated unit's identity table, window descriptor encoding and command dispatch.
 * execute serialises every command under mutex_, answers with the next scripted reply if one is
 * queued and otherwise runs the command, then records it with its status in a bounded history. run
 * first applies the test's faults and looks the opcode up in command_table. Unless the row is
 * marked first, it then checks, in this order, reservation, a pending unit attention, an ended
 * activity that failed, ongoing work and a scan in progress before the row's handler runs. Setters
 * and getters take the same mutex; the *_locked helpers expect it already held.
 */
#include "emulator/unit.h"

#include <algorithm>
#include <cstring>

#include "emulator/big_endian.h"
#include "emulator/image_stream.h"
#include "emulator/opcodes.h"
#include "emulator/unit_model.h"

namespace kestro::emulator {

namespace {

struct ModelRow {
    Model model;
    const char* name;
    const char* product;  // the 16-byte INQUIRY product field, unpadded
    const char* revision;
    uint16_t usb_product;
};

// The identities the units give in their standard INQUIRY data.
constexpr ModelRow kModels[] = {
    // clang-format off
    {Model::LS40, "LS-40", "LS-40 ED", "1.20", 0x4000},
    {Model::LS50, "LS-50", "LS-50 ED", "1.02", 0x4001},
    {Model::LS4000, "LS-4000", "LS-4000 ED", "1.10", 0},
    {Model::LS5000, "LS-5000", "LS-5000 ED", "1.02", 0x4002},
    {Model::LS8000, "LS-8000", "LS-8000 ED", "1.20", 0},
    {Model::LS9000, "LS-9000", "LS-9000 ED", "1.01", 0},
    // clang-format on
};

// Indexes kModels by the enum's value, so the table must list the models in the order of Model's
// enumerators.
const ModelRow& row(Model m) { return kModels[static_cast<int>(m)]; }

// Space-pads to the field width and cuts longer text: "LS-40 ED" in the 16-byte product field is 8
// characters and 8 spaces.
void put_text(std::vector<uint8_t>& buf, std::size_t at, std::size_t width, const char* text) {
    const std::size_t n = std::min(width, std::strlen(text));
    std::memset(buf.data() + at, ' ', width);
    std::memcpy(buf.data() + at, text, n);
}

// Whether a fault aimed at `prefix` takes the command `cdb` (an empty prefix:
// every command).
bool starts_with(std::span<const uint8_t> cdb, const std::vector<uint8_t>& prefix) {
    // A prefix longer than the command block never matches.
    return cdb.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), cdb.begin());
}

// Commands whose run starts mechanical work that a mechanical fault can end.
bool starts_work(uint8_t opcode) {
    return opcode == opcodes::kSetOperation || opcode == opcodes::kExecute || opcode == opcodes::kScan;
}

}  // namespace

// The name must match exactly, letter case included.
std::optional<Model> model_from_name(std::string_view name) {
    for (const auto& r : kModels)
        if (name == r.name) return r.model;
    return std::nullopt;
}

const char* model_name(Model model) { return row(model).name; }
uint16_t usb_product_id(Model model) { return row(model).usb_product; }

// Cuts to the allocation length and never pads: a 36-byte INQUIRY under an allocation of 5 yields
// 5 bytes.
std::vector<uint8_t> cut(std::vector<uint8_t> data, std::size_t allocation) {
    if (data.size() > allocation) data.resize(allocation);
    return data;
}

// ---- windows ------------------------------------------------------------------

std::array<uint8_t, 50> UnitWindow::bytes() const {
    // The 50-byte window descriptor; multi-byte fields go through wire::store16 and wire::store32
    // at fixed offsets.
    std::array<uint8_t, 50> b{};
    b[0] = id;
    b[1] = byte1;
    wire::store16(b, 2, x_dpi);
    wire::store16(b, 4, y_dpi);
    wire::store32(b, 6, x);
    wire::store32(b, 10, y);
    wire::store32(b, 14, width);
    wire::store32(b, 18, length);
    b[22] = brightness;
    b[23] = threshold;
    b[24] = contrast;
    b[25] = composition;
    b[26] = bits;
    wire::store16(b, 27, halftone);
    b[29] = padding;
    wire::store16(b, 30, bit_ordering);
    b[32] = compression_type;
    b[33] = compression_argument;
    std::copy(reserved.begin(), reserved.end(), b.begin() + 34);
    b[40] = byte40;
    b[41] = byte41;
    b[42] = kind;
    b[43] = mode;
    b[44] = interleaving;
    b[45] = byte45;
    wire::store32(b, 46, exposure);
    return b;
}

UnitWindow UnitWindow::from_bytes(std::span<const uint8_t> bytes) {
    std::array<uint8_t, 50> b{};
    // Shorter input is zero-filled to 50 bytes and longer input is ignored past 50, so decoding
    // never reads beyond the array.
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), b.size()), b.begin());
    UnitWindow w;
    w.id = b[0];
    w.byte1 = b[1];
    w.x_dpi = wire::be16(b, 2);
    w.y_dpi = wire::be16(b, 4);
    w.x = wire::be32(b, 6);
    w.y = wire::be32(b, 10);
    w.width = wire::be32(b, 14);
    w.length = wire::be32(b, 18);
    w.brightness = b[22];
    w.threshold = b[23];
    w.contrast = b[24];
    w.composition = b[25];
    w.bits = b[26];
    w.halftone = wire::be16(b, 27);
    w.padding = b[29];
    w.bit_ordering = wire::be16(b, 30);
    w.compression_type = b[32];
    w.compression_argument = b[33];
    std::copy_n(b.begin() + 34, 6, w.reserved.begin());
    w.byte40 = b[40];
    w.byte41 = b[41];
    w.kind = b[42];
    w.mode = b[43];
    w.interleaving = b[44];
    w.byte45 = b[45];
    w.exposure = wire::be32(b, 46);
    return w;
}

// ---- the unit -----------------------------------------------------------------

Unit::Unit(Model model, Clock& clock) : model_(model), clock_(clock), facts_(facts_of(model)) {
    // The LS-40 starts without reservation and ABORT; set_offers_reservation and set_offers_abort
    // change this later.
    offers_reservation_ = model != Model::LS40;
    offers_abort_ = model != Model::LS40;
    media_ = facts_.power_on_media;
    // Integer arithmetic: with focus from 0 to 1000 the lens starts at 500 and the peak at 600.
    lens_ = facts_.focus_min + (facts_.focus_max - facts_.focus_min) / 2u;
    focus_peak_ = facts_.focus_min + (facts_.focus_max - facts_.focus_min) * 3u / 5u;
    // windows_ is keyed by window id, so a later window with the same id replaces an earlier one.
    for (const UnitWindow& w : power_on_windows(model)) windows_[w.id] = w;
    // Keyed by window id; set_startup_exposure overwrites or adds an entry.
    startup_exposures_ = {{0, 12000}, {1, 12000}, {2, 10000}, {3, 15000}, {9, 9000}};
    film_spec_ = power_on_film(facts_);
}

Unit::~Unit() = default;

Media Unit::power_on_media(Model model) { return facts_of(model).power_on_media; }

std::vector<UnitWindow> Unit::power_on_windows(Model model) {
    const Facts& f = facts_of(model);
    std::vector<UnitWindow> out;
    // Three windows, ids 1 to 3, each covering the whole scan area at the highest resolution.
    for (uint8_t id : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
        UnitWindow w;
        w.id = id;
        w.x_dpi = f.x.max_dpi;
        w.y_dpi = f.x.max_dpi;
        w.x = f.x.first_origin;
        w.y = f.y.first_origin;
        w.width = f.x.extent;
        w.length = f.y.extent;
        w.brightness = 128;
        w.threshold = 128;
        w.contrast = 128;
        w.composition = 5;     // multi-level RGB
        w.bits = 8;
        w.kind = 0x01;         // image
        w.mode = 0x02;         // normal quality
        w.interleaving = 0x02; // line by line
        out.push_back(w);
    }
    return out;
}

// The byte count the host sends after the command block. A SCAN or MODE SELECT block shorter than
// 5 bytes counts as none, as does every opcode not listed.
std::size_t Unit::data_out_length(std::span<const uint8_t> cdb) const {
    if (cdb.empty()) return 0;
    switch (cdb[0]) {
        case opcodes::kModeSelect:  // parameter list length in byte 4
        case opcodes::kScan:        // transfer length in byte 4
            return cdb.size() >= 5 ? cdb[4] : 0;
        case opcodes::kSendDiagnostic:  // parameter list length in bytes 3..4
            return wire::be16(cdb, 3);
        case opcodes::kSetWindow:  // transfer length in bytes 6..8
        case opcodes::kSend:
        case opcodes::kSetOperation:  // parameter length in bytes 6..8
            return wire::be24(cdb, 6);
        default: return 0;
    }
}

std::vector<uint8_t> Unit::standard_inquiry() const {
    std::vector<uint8_t> d(36, 0);
    d[0] = static_cast<uint8_t>(device_type_ & 0x1F);  // qualifier 0
    d[1] = 0x00;                                      // not removable
    d[2] = 0x02;                                      // SCSI-2
    d[3] = 0x02;                                      // response data format
    // Counts the bytes after byte 4: 36 - 5 = 31.
    d[4] = 36 - 5;                                    // additional length
    put_text(d, 8, 8, "Nikon");
    put_text(d, 16, 16, row(model_).product);
    put_text(d, 32, 4, row(model_).revision);
    return d;
}

Reply Unit::execute(std::span<const uint8_t> cdb, std::span<const uint8_t> data_out, uint8_t host) {
    std::lock_guard lock(mutex_);
    Reply reply;
    // A scripted reply bypasses run entirely: no fault is counted, no state is checked, and
    // armed_failure_ stays as it was.
    if (!scripted_.empty()) {
        reply = std::move(scripted_.front());
        scripted_.pop_front();
    } else {
        reply = run(Command{cdb, data_out, host, clock_.now()});
        // A mechanical fault armed by apply_faults lives for one command only: its handler must
        // take it or it is lost here.
        armed_failure_.reset();
    }
    // A silent reply is recorded as kStatusNoAnswer and without data.
    if (reply.silent) {
        reply.status = kStatusNoAnswer;
        reply.data.clear();
    }
    ReceivedCommand rec;
    rec.cdb.assign(cdb.begin(), cdb.end());
    rec.data_out.assign(data_out.begin(), data_out.end());
    rec.host = host;
    rec.status = reply.status;
    rec.sense = reply.sense;
    received_.push_back(std::move(rec));
    // Only the newest kRecordedCommands commands are kept; the oldest is dropped first.
    if (received_.size() > kRecordedCommands) received_.pop_front();
    return reply;
}

Reply Unit::run(const Command& c) {
    // An empty block is refused before faults are checked, so even a fault with an empty prefix
    // never sees it.
    if (c.cdb.empty()) return Reply::check(senses::kInvalidOpcode);
    // Faults act before the table lookup, so a fault can answer an opcode the unit does not offer.
    if (auto faulted = apply_faults(c)) return std::move(*faulted);

    const CommandRow* row = nullptr;
    for (const CommandRow& r : command_table())
        if (r.opcode == c.cdb[0]) row = &r;
    if (row == nullptr || !offers(*row)) return Reply::check(senses::kInvalidOpcode);
    // A block shorter than the row's length is an invalid field, not an invalid opcode.
    if (c.cdb.size() < row->length) return Reply::check(senses::kInvalidCdbField);

    if (!row->first) {
        // RELEASE UNIT from another host still passes, so a reservation can always be released.
        if (reserved_by_ && *reserved_by_ != c.host && c.cdb[0] != opcodes::kReleaseUnit) {
            Reply r;
            r.status = kStatusReservationConflict;
            return r;
        }
        // A pending unit attention is reported to exactly one command and then cleared.
        if (attention_) {
            const Sense s = *attention_;
            attention_.reset();
            return Reply::check(s);
        }
        // Work that ended in a fault says so once; SEND DIAGNOSTIC takes the
        // fault itself.
        if (activity_ && !activity_running(c.now) && c.cdb[0] != opcodes::kSendDiagnostic) {
            const Activity ended = *activity_;
            activity_.reset();
            // The failure moves to diagnostic_; a failed warm-up also drops the scan it was
            // starting.
            if (ended.failure) {
                diagnostic_ = ended.failure;
                if (ended.warm_up) scan_.reset();
                return Reply::check(senses::kMechanismFault);
            }
        }
        // activity_running implies activity_ is set, so reading its reason is sound; the reason
        // goes into the sense-key-specific byte.
        if (activity_running(c.now) && !row->during_work) {
            Sense s = senses::kNotReadyWorking;
            s.sks = activity_->reason;
            return Reply::check(s);
        }
        if (scan_ && !row->during_scan) return Reply::check(senses::kOutOfSequence);
    }
    // Calls the row's member-function handler on this unit.
    return (this->*(row->handler))(c);
}

// The first pending fault in list order whose prefix matches and whose nth matching command has
// come acts. A fault with nth 2 and count 1 answers the second matching command and is then
// removed. Faults passed over still count the command in `seen`.
std::optional<Reply> Unit::apply_faults(const Command& c) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // Late takes are the links' to apply (take_late).
        if (std::holds_alternative<LateTake>(it->fault.action)) continue;
        if (!starts_with(c.cdb, it->fault.match)) continue;
        if (++it->seen < it->fault.nth) continue;
        ++it->acted;
        // The action is copied before the erase, because erase invalidates `it`; every branch
        // below returns, so `it` is not touched again.
        const FaultAction action = it->fault.action;
        if (it->fault.count != kEveryTime && it->acted >= it->fault.count) faults_.erase(it);

        if (const auto* a = std::get_if<NotReadyAnswer>(&action)) {
            Sense s = senses::kNotReadyWorking;
            s.sks = a->reason;
            return Reply::check(s);
        }
        if (const auto* a = std::get_if<UnitAttentionAnswer>(&action)) {
            if (a->media) media_ = *a->media;
            // Sense key 6, with the test's ASC and ASCQ; any media change takes effect before the
            // host hears of it.
            return Reply::check(Sense{0x06, a->asc, a->ascq, 0});
        }
        if (const auto* a = std::get_if<CooperationRequest>(&action)) {
            cooperation_record_ = a->record;
            // Sense key 9 with ASC 0x80 and the request code as ASCQ; the record stays readable
            // through cooperation_record().
            return Reply::check(Sense{0x09, 0x80, a->code, 0});
        }
        if (const auto* a = std::get_if<CheckAnswer>(&action)) return Reply::check(a->sense);
        if (const auto* a = std::get_if<MechanicalFault>(&action)) {
            // For commands that start work the fault is only armed: the command runs on and its
            // handler takes armed_failure_.
            if (starts_work(c.cdb[0])) {
                armed_failure_ = a->diagnostic;
                return std::nullopt;
            }
            diagnostic_ = a->diagnostic;
            // A unit whose mechanism failed cannot finish the pass it was
            // scanning: the scan ends with the fault, as a failed warm-up's does.
            scan_.reset();
            return Reply::check(senses::kMechanismFault);
        }
        // BusyAnswer and NoAnswer set their field; any other action returns the reply as
        // default-constructed.
        Reply r;
        if (std::holds_alternative<BusyAnswer>(action)) r.status = kStatusBusy;
        if (std::holds_alternative<NoAnswer>(action)) r.silent = true;
        return r;
    }
    return std::nullopt;
}

bool Unit::offers(const CommandRow& row) const {
    // Only the reservation commands and ABORT can be withdrawn; every other table row is always
    // offered.
    switch (row.opcode) {
        case opcodes::kReserveUnit:
        case opcodes::kReleaseUnit: return offers_reservation_;
        case opcodes::kAbort: return offers_abort_;
        default: return true;
    }
}

bool Unit::medium_in() const { return media_.film == Film::Loaded; }

void Unit::start_activity(Duration d, uint8_t reason, std::optional<Sense> failure, bool warm_up) {
    const TimePoint now = clock_.now();
    // Saturates instead of overflowing: a duration of Duration::max ends at TimePoint::max, which
    // never comes.
    const TimePoint until = d >= TimePoint::max() - now ? TimePoint::max() : now + d;
    activity_ = Activity{until, reason, std::move(failure), warm_up};
}

// An activity stays in activity_ after its end until run reports it to a command.
bool Unit::activity_running(TimePoint now) const { return activity_ && now < activity_->until; }

// ---- settings -------------------------------------------------------------------

void Unit::set_device_type(uint8_t type) {
    std::lock_guard lock(mutex_);
    device_type_ = type;
}

void Unit::set_answers(bool answers) {
    std::lock_guard lock(mutex_);
    answers_ = answers;
}

void Unit::set_offers_reservation(bool offers) {
    std::lock_guard lock(mutex_);
    offers_reservation_ = offers;
}

void Unit::set_offers_abort(bool offers) {
    std::lock_guard lock(mutex_);
    offers_abort_ = offers;
}

void Unit::set_reports_no_medium(bool reports) {
    std::lock_guard lock(mutex_);
    reports_no_medium_ = reports;
}

void Unit::set_scan_kinds(uint8_t kinds) {
    std::lock_guard lock(mutex_);
    // Only the low 7 bits are kept; set_analog_controls masks the same way.
    scan_kinds_ = static_cast<uint8_t>(kinds & 0x7F);
}

void Unit::set_analog_controls(uint8_t controls) {
    std::lock_guard lock(mutex_);
    analog_controls_ = static_cast<uint8_t>(controls & 0x7F);
}

void Unit::set_largest_transfer(uint16_t bytes) {
    std::lock_guard lock(mutex_);
    largest_transfer_ = bytes;
}

void Unit::set_timing(const Timing& timing) {
    std::lock_guard lock(mutex_);
    timing_ = timing;
}

Timing Unit::timing() const {
    std::lock_guard lock(mutex_);
    return timing_;
}

bool Unit::working() const {
    std::lock_guard lock(mutex_);
    return activity_running(clock_.now());
}

Media Unit::media() const {
    std::lock_guard lock(mutex_);
    return media_;
}

void Unit::set_media(Media media) {
    std::lock_guard lock(mutex_);
    media_ = std::move(media);
}

void Unit::change_media(Media media) {
    std::lock_guard lock(mutex_);
    media_ = std::move(media);
    // Unlike set_media, this arms MEDIUM CHANGED for the next command whose row is not marked
    // first.
    attention_ = senses::kMediumChanged;
}

uint32_t Unit::lens() const {
    std::lock_guard lock(mutex_);
    return lens_;
}

void Unit::set_lens(uint32_t position) {
    std::lock_guard lock(mutex_);
    lens_ = position;
}

uint32_t Unit::focus_peak() const {
    std::lock_guard lock(mutex_);
    return focus_peak_;
}

void Unit::set_focus_peak(uint32_t position) {
    std::lock_guard lock(mutex_);
    focus_peak_ = position;
}

void Unit::set_autofocus_fails(bool fails) {
    std::lock_guard lock(mutex_);
    autofocus_fails_ = fails;
}

std::vector<UnitWindow> Unit::windows() const {
    std::lock_guard lock(mutex_);
    std::vector<UnitWindow> out;
    for (const auto& [id, w] : windows_) out.push_back(w);
    return out;
}

void Unit::set_windows(const std::vector<UnitWindow>& windows) {
    std::lock_guard lock(mutex_);
    // Replaces every window; when two share an id, the later one wins.
    windows_.clear();
    for (const UnitWindow& w : windows) windows_[w.id] = w;
}

void Unit::set_window_stride(uint16_t stride) {
    std::lock_guard lock(mutex_);
    window_stride_ = stride;
}

uint16_t Unit::divisor() const {
    std::lock_guard lock(mutex_);
    return divisor_;
}

std::optional<std::vector<SentFrame>> Unit::sent_frames() const {
    std::lock_guard lock(mutex_);
    return sent_frames_;
}

void Unit::set_boundary_capacity(unsigned frames) {
    std::lock_guard lock(mutex_);
    boundary_capacity_ = frames;
}

std::vector<MeasuredFrame> Unit::measured_frames() const {
    std::lock_guard lock(mutex_);
    return measured_frames_;
}

void Unit::set_measured_frames(std::vector<MeasuredFrame> frames) {
    std::lock_guard lock(mutex_);
    measured_frames_ = std::move(frames);
}

void Unit::set_perforation(std::vector<PerforationReading> readings) {
    std::lock_guard lock(mutex_);
    perforation_ = std::move(readings);
}

void Unit::set_startup_exposure(uint8_t id, uint32_t exposure) {
    std::lock_guard lock(mutex_);
    startup_exposures_[id] = exposure;
}

void Unit::set_ccd_words(std::optional<std::vector<uint16_t>> words) {
    std::lock_guard lock(mutex_);
    ccd_words_ = std::move(words);
}

std::vector<uint8_t> Unit::cooperation_record() const {
    std::lock_guard lock(mutex_);
    return cooperation_record_;
}

std::optional<uint8_t> Unit::reserved_by() const {
    std::lock_guard lock(mutex_);
    return reserved_by_;
}

void Unit::set_reserved_by(std::optional<uint8_t> host) {
    std::lock_guard lock(mutex_);
    reserved_by_ = host;
}

bool Unit::scanning() const {
    std::lock_guard lock(mutex_);
    return scan_.has_value();
}

std::vector<uint8_t> Unit::scan_ids() const {
    std::lock_guard lock(mutex_);
    return scan_ ? scan_->ids : std::vector<uint8_t>{};
}

void Unit::leave_scan_running() {
    std::lock_guard lock(mutex_);
    ScanState s;
    // Builds the state SCAN would leave behind, with stale set, so a test can start from a pass
    // already running.
    s.stale = true;
    // The pass of the windows the unit holds, warmed up, nothing read yet.
    for (const auto& [id, w] : windows_) {
        s.ids.push_back(id);
        s.windows.push_back(w);
    }
    s.faults = scan_faults_;
    // When plan_pass gives nothing, the scan still counts as running but has no stream and keeps
    // its default end.
    if (std::optional<PassPlan> plan = plan_pass(s.windows, optics_locked(), scan_settings_.truncation)) {
        // The film is positioned into the plan before the stream is made, so the stream sees the
        // film where the unit puts it.
        position_film_locked(*plan);
        s.stream = pass_stream(*plan, 0);
        // With no surplus lines, the end is exactly the pass's byte total.
        s.end = s.stream->size();
    }
    scan_ = std::move(s);
}

void Unit::set_link_rate(LinkRate rate) {
    std::lock_guard lock(mutex_);
    link_rate_ = rate;
}

void Unit::set_scan_settings(ScanSettings settings) {
    std::lock_guard lock(mutex_);
    scan_settings_ = std::move(settings);
}

ScanSettings Unit::scan_settings() const {
    std::lock_guard lock(mutex_);
    return scan_settings_;
}

void Unit::set_scan_faults(ScanFaults faults) {
    std::lock_guard lock(mutex_);
    scan_faults_ = faults;
}

ScanFaults Unit::scan_faults() const {
    std::lock_guard lock(mutex_);
    return scan_faults_;
}

Optics Unit::optics() const {
    std::lock_guard lock(mutex_);
    return optics_locked();
}

FilmStrip Unit::film() const {
    std::lock_guard lock(mutex_);
    return film_locked();
}

// The caller holds mutex_. Bit 0x100 of the model's cooperation word enables the multi-line
// request, and the divisor is the one the host set.
Optics Unit::optics_locked() const {
    Optics o;
    o.x_optical = facts_.x.optical_dpi;
    o.y_optical = facts_.y.optical_dpi;
    o.pitch_rule = facts_.pitch_rule;
    o.line_gap = facts_.line_gap;
    o.lines_at_once = facts_.lines_at_once;
    o.first_flags = facts_.first_flags;
    o.multi_line_cooperation = (facts_.cooperation & 0x100) != 0;
    o.divisor = divisor_;
    o.ccd_points = facts_.ccd_points;
    return o;
}

uint64_t Unit::image_bytes_read() const {
    std::lock_guard lock(mutex_);
    // The bytes read so far in the current scan; 0 when none is running.
    return scan_ ? scan_->position : 0;
}

std::optional<Sense> Unit::pending_diagnostic() const {
    std::lock_guard lock(mutex_);
    return diagnostic_;
}

void Unit::add_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    // seen and acted start at 0, so nth counts from the next matching command.
    faults_.push_back(PendingFault{std::move(fault), 0, 0});
}

// Counts matches the same way apply_faults does, but only for LateTake faults, which apply_faults
// skips; their counts advance only here, when a link calls before execute.
std::optional<Duration> Unit::take_late(std::span<const uint8_t> cdb) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const auto* late = std::get_if<LateTake>(&it->fault.action);
        if (late == nullptr || !starts_with(cdb, it->fault.match)) continue;
        if (++it->seen < it->fault.nth) continue;
        ++it->acted;
        const Duration by = late->by;
        if (it->fault.count != kEveryTime && it->acted >= it->fault.count) faults_.erase(it);
        return by;
    }
    return std::nullopt;
}

void Unit::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::size_t Unit::pending_faults() const {
    std::lock_guard lock(mutex_);
    return faults_.size();
}

// Scripted replies are answered first-in, first-out, ahead of faults and the command table.
void Unit::push_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(reply));
}

std::vector<ReceivedCommand> Unit::received() const {
    std::lock_guard lock(mutex_);
    return {received_.begin(), received_.end()};
}

std::vector<std::vector<uint8_t>> Unit::commands() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<uint8_t>> out;
    out.reserve(received_.size());
    for (const auto& r : received_) out.push_back(r.cdb);
    return out;
}

void Unit::clear_received() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

}  // namespace kestro::emulator
