/*
 * Plays the still-image driver's side of IOCTL_SCSISCAN_CMD for one emulated unit. io_control logs
 * each call, applies the silent setting or the next fault-script step, checks the 56-byte command
 * record, and runs its command block on the Unit. It then copies data-in into the output buffer
 * and writes the SRB status byte and the autosense through the pointers in the record. mutex_
 * guards only the script, the settings, the handle count and the call log, and the unit runs
 * outside it. Late takes and time-outs pass on the unit's clock.
 */
#include "emulator/still_image/scsi_port.h"

#include <algorithm>
#include <cstring>

#include "emulator/big_endian.h"
#include "emulator/virtual_clock.h"

namespace kestro::emulator::still_image {

namespace {

// The record as the driver reads it: little-endian fields at fixed offsets.
constexpr uint32_t kRecordSize = 56;
// The autosense is always built to 32 bytes; only as many as the record's sense length asks for
// are copied out.
constexpr std::size_t kAutosenseSize = 32;

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32); }

// The record carries host addresses as 64-bit fields; the port writes the status byte and sense
// through the pointers made here.
uint8_t* to_pointer(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// Fixed-format sense as the unit reports it (18 meaningful bytes).
std::vector<uint8_t> fixed_sense(const Reply& r) {
    const Sense& s = r.sense;
    std::vector<uint8_t> b(kAutosenseSize, 0);
    // 0x70 is current-error fixed format; 0x80 on top marks the information field valid.
    b[0] = r.information ? 0xF0 : 0x70;  // valid bit: the information field holds
    // The sense key takes the low nibble; the 0x20 bit is ILI, set when the unit gave fewer bytes
    // than asked.
    b[2] = static_cast<uint8_t>((s.key & 0x0F) | (r.ili ? 0x20 : 0x00));
    // The information field fills bytes 3 to 6.
    if (r.information) wire::store32(b, 3, *r.information);
    // The 8 header bytes plus these 10 make the 18 meaningful bytes, ending at byte 17.
    b[7] = 10;  // additional sense length
    b[12] = s.asc;
    b[13] = s.ascq;
    // Byte 15 is the first sense-key-specific byte; the rest of the buffer stays zero.
    b[15] = s.sks;
    return b;
}

}  // namespace

Fault Fault::fail(uint32_t error, unsigned times) {
    Fault f;
    f.error = error;
    f.times = times;
    return f;
}

Fault Fault::status(uint8_t srb_status, std::optional<std::vector<uint8_t>> sense) {
    Fault f;
    f.srb_status = srb_status;
    f.sense = std::move(sense);
    return f;
}

Fault Fault::count(uint32_t returned) {
    Fault f;
    f.returned = returned;
    return f;
}

ScsiPort::ScsiPort(std::shared_ptr<Unit> unit) : unit_(std::move(unit)) {}

// A step with times 0 would never act, so it is not queued; every queued step has times of at
// least 1, which next_fault's decrement relies on.
void ScsiPort::push_fault(Fault fault) {
    if (fault.times == 0) return;
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void ScsiPort::set_silent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void ScsiPort::set_open_error(std::optional<uint32_t> error) {
    std::lock_guard lock(mutex_);
    open_error_ = error;
}

void ScsiPort::set_exclusive(bool exclusive) {
    std::lock_guard lock(mutex_);
    exclusive_ = exclusive;
}

std::vector<IoControlCall> ScsiPort::calls() const {
    std::lock_guard lock(mutex_);
    return calls_.items();
}

int ScsiPort::open_handles() const {
    std::lock_guard lock(mutex_);
    return open_handles_;
}

std::optional<uint32_t> ScsiPort::open() {
    std::lock_guard lock(mutex_);
    // The open error is checked first, so it wins even on an exclusive port that already has a
    // handle open.
    if (open_error_) return open_error_;
    if (exclusive_ && open_handles_ > 0) return kSystemErrorSharingViolation;
    ++open_handles_;
    return std::nullopt;
}

// Balances a successful open(); OpenPort's destructor calls it.
void ScsiPort::closed() {
    std::lock_guard lock(mutex_);
    --open_handles_;
}

// Waits only for what is left of kDriverTimeOut since `made`: after a 3 s late take it waits 7 s
// more, and when the time-out has already passed it returns at once.
IoControlAnswer ScsiPort::timed_out(TimePoint made) {
    const TimePoint expiry = made + kDriverTimeOut;
    if (const TimePoint now = clock().now(); now < expiry) let_time_pass(clock(), expiry - now);
    return IoControlAnswer::failure(kSystemErrorSemTimeout);
}

// Called under mutex_. Returns a copy of the front step and counts one use, so a step with times 3
// answers three I/O controls and is then dropped.
std::optional<Fault> ScsiPort::next_fault() {
    if (faults_.empty()) return std::nullopt;
    Fault f = faults_.front();
    if (--faults_.front().times == 0) faults_.pop_front();
    return f;
}

IoControlAnswer ScsiPort::io_control(uint32_t code, const void* in, uint32_t in_length, void* out,
                                     uint32_t out_length) {
    // Taken first so that any time-out counts from the start of the call, including time spent
    // taking the command late.
    const TimePoint made = clock().now();
    const auto* record = static_cast<const uint8_t*>(in);
    auto* buffer = static_cast<uint8_t*>(out);
    std::optional<Fault> fault;
    bool silent = false;
    {
        std::lock_guard lock(mutex_);
        IoControlCall call;
        call.code = code;
        if (record) call.input.assign(record, record + in_length);
        call.output_length = out_length;
        if (buffer) call.output.assign(buffer, buffer + out_length);
        calls_.push_back(std::move(call));
        silent = silent_;
        // A silent port consumes no script step; the script waits until the port answers again.
        if (!silent) fault = next_fault();
    }
    if (silent) return timed_out(made);
    // An error step fails the call before the record is even checked, so the unit never sees the
    // command, however malformed.
    if (fault && fault->error) return IoControlAnswer::failure(*fault->error);

    if (code != kScsiscanCmdCode) return IoControlAnswer::failure(kSystemErrorInvalidFunction);
    // The record's own length field at offset 4 must also say 56.
    if (record == nullptr || in_length != kRecordSize || le32(record + 4) != kRecordSize) {
        return IoControlAnswer::failure(kSystemErrorInvalidParameter);
    }
    const uint32_t flags = le32(record + 8);
    const uint8_t cdb_length = record[12];
    const uint8_t sense_length = record[13];
    const uint32_t transfer_length = le32(record + 16);
    uint8_t* srb_status = to_pointer(le64(record + 40));
    uint8_t* sense_buffer = to_pointer(le64(record + 48));
    // Bit 0x40 is data in and 0x80 data out; both at once is refused below.
    const uint32_t direction = flags & 0xC0;
    // The command block sits at offsets 20 to 35, hence at most 16 bytes. A transfer must fit the
    // output buffer, and a command without data must not claim any.
    if (cdb_length > 16 || srb_status == nullptr || (sense_length > 0 && sense_buffer == nullptr) ||
        direction == 0xC0 || transfer_length > out_length || (transfer_length > 0 && buffer == nullptr) ||
        (direction == 0 && transfer_length != 0)) {
        return IoControlAnswer::failure(kSystemErrorInvalidParameter);
    }

    const std::span<const uint8_t> cdb(record + 20, cdb_length);
    std::span<const uint8_t> data_out;
    // Data to the unit is taken from the same output buffer that receives data-in.
    if (direction == 0x80) data_out = std::span<const uint8_t>(buffer, transfer_length);
    // A unit that takes the command late: the call returns that much later,
    // or ends at the driver's time-out when that comes first.
    if (const auto late = unit_->take_late(cdb)) {
        // A take at or past the time-out never reaches the unit: the command does not run and the
        // full time-out passes.
        if (*late >= kDriverTimeOut) return timed_out(made);
        let_time_pass(clock(), *late);
    }
    // Runs without mutex_, so a test can change the port's script or settings while the unit
    // works.
    const Reply reply = unit_->execute(cdb, data_out);
    if (reply.silent) return timed_out(made);

    uint32_t returned = 0;
    if (direction == 0x40) {
        // The unit's answer is cut to the transfer length, and a shorter answer returns fewer
        // bytes: a 36-byte INQUIRY into a 96-byte transfer returns 36.
        returned = static_cast<uint32_t>(std::min<std::size_t>(reply.data.size(), transfer_length));
        if (returned) std::memcpy(buffer, reply.data.data(), returned);
    } else if (direction == 0x80) {
        // Data-out always reports the whole transfer as moved, whatever the unit took of it.
        returned = transfer_length;
    }

    // The record has no room for the SCSI status byte: the driver reports
    // success, busy, or error; an error carries the autosense flag only when
    // the unit answered CHECK CONDITION and the record asked for sense.
    uint8_t srb = 0x04;
    std::optional<std::vector<uint8_t>> sense;
    switch (reply.status) {
        case kStatusGood: srb = 0x01; break;
        case kStatusCheckCondition:
            // The sense is built even when the record has no room for it; it is only copied out
            // when sense length is above zero.
            srb = sense_length > 0 ? 0x84 : 0x04;
            sense = fixed_sense(reply);
            break;
        case kStatusBusy: srb = 0x05; break;
        // A unit reserved by another host ends the command with RESERVATION
        // CONFLICT and no sense: an error without autosense, the buffer left
        // as the host passed it.
        case kStatusReservationConflict: srb = 0x04; break;
        default: break;
    }
    // The unit has already run the command, so its state moves on as usual while the host sees the
    // scripted report; resize pads a scripted sense to 32 bytes or cuts a longer one.
    if (fault) {
        if (fault->srb_status) srb = *fault->srb_status;
        if (fault->sense) {
            sense = *fault->sense;
            sense->resize(kAutosenseSize, 0);
        }
        if (fault->returned) returned = *fault->returned;
    }
    if (sense && sense_length > 0) {
        // A host asking for 18 bytes gets exactly the meaningful part; a scripted sense is copied
        // even when the status says success.
        std::memcpy(sense_buffer, sense->data(), std::min<std::size_t>(sense_length, kAutosenseSize));
    }
    *srb_status = srb;
    // Every command that reached the unit ends in a successful I/O control; its outcome lies in
    // the SRB byte and the returned count.
    return IoControlAnswer::success(returned);
}

}  // namespace kestro::emulator::still_image
