// The Transport seam: how one SCSI command block reaches a unit, and the plain
// records that travel through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "util/clock.h"
#include "util/result.h"

namespace kestro {

// The data phase of one command. The buffers are lent for the call only.
class DataPhase {
public:
    enum class Kind : uint8_t { None, In, Out };

    static DataPhase none() { return DataPhase(); }
    static DataPhase in(std::span<uint8_t> buffer) {
        DataPhase d;
        d.kind_ = Kind::In;
        d.in_ = buffer;
        return d;
    }
    static DataPhase out(std::span<const uint8_t> bytes) {
        DataPhase d;
        d.kind_ = Kind::Out;
        d.out_ = bytes;
        return d;
    }

    Kind kind() const noexcept { return kind_; }
    bool is_none() const noexcept { return kind_ == Kind::None; }
    bool is_in() const noexcept { return kind_ == Kind::In; }
    bool is_out() const noexcept { return kind_ == Kind::Out; }
    // Bytes the phase can carry: the In buffer's or the Out bytes' length.
    std::size_t size() const noexcept { return kind_ == Kind::In ? in_.size() : kind_ == Kind::Out ? out_.size() : 0; }
    std::span<uint8_t> in_buffer() const noexcept { return in_; }
    std::span<const uint8_t> out_bytes() const noexcept { return out_; }

private:
    DataPhase() = default;
    Kind kind_ = Kind::None;
    std::span<uint8_t> in_;
    std::span<const uint8_t> out_;
};

// "None", "In(36 bytes)", "Out(0 bytes)": the debug and the display form.
std::string to_string(const DataPhase& data);

class ScsiStatus {
public:
    enum class Kind : uint8_t { Good, CheckCondition, Busy, ReservationConflict, Other };

    constexpr ScsiStatus() = default;
    constexpr ScsiStatus(Kind k, uint8_t raw = 0) : kind_(k), raw_(raw) {}
    static constexpr ScsiStatus good() { return ScsiStatus(Kind::Good); }
    static constexpr ScsiStatus check_condition() { return ScsiStatus(Kind::CheckCondition); }
    static constexpr ScsiStatus busy() { return ScsiStatus(Kind::Busy); }
    static constexpr ScsiStatus reservation_conflict() { return ScsiStatus(Kind::ReservationConflict); }
    static constexpr ScsiStatus other(uint8_t raw) { return ScsiStatus(Kind::Other, raw); }
    // The SCSI status byte as the USB status block carries it.
    static constexpr ScsiStatus from_byte(uint8_t b) {
        switch (b) {
            case 0x00: return good();
            case 0x02: return check_condition();
            case 0x08: return busy();
            case 0x18: return reservation_conflict();
            default: return other(b);
        }
    }

    constexpr Kind kind() const noexcept { return kind_; }
    // The raw byte of an Other status.
    constexpr uint8_t raw() const noexcept { return raw_; }
    friend constexpr bool operator==(ScsiStatus a, ScsiStatus b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::Other || a.raw_ == b.raw_);
    }

private:
    Kind kind_ = Kind::Good;
    uint8_t raw_ = 0;
};

// "Good", "CheckCondition", ..., "Other(48)".
std::string debug_string(ScsiStatus status);

struct SenseData {
    std::vector<uint8_t> raw;                 // exactly as received
    std::optional<uint32_t> information;      // pass-through only, when valid
    std::optional<uint8_t> sense_key_specific;
    bool ili = false;
    uint8_t key = 0;                          // low 4 bits only
    uint8_t asc = 0;
    uint8_t ascq = 0;

    bool operator==(const SenseData&) const = default;
};

// "05h-24h-00h-80h raw=[05, 24, ...]"
std::string debug_string(const SenseData& sense);
// "None" or "Some(<debug form>)"
std::string debug_string(const std::optional<SenseData>& sense);

struct CommandOutcome {
    std::optional<SenseData> sense;
    std::size_t transferred = 0;
    ScsiStatus status;
};

enum class IoErrorKind : uint8_t {
    NotFound,
    PermissionDenied,
    BrokenPipe,
    NotConnected,
    InvalidInput,
    InvalidData,
    TimedOut,
    Interrupted,  // the caller's call was interrupted: the command was cut off or not sent
    Unsupported,  // the link cannot send the command as the caller asks; it was not sent
    Other,
};

const char* to_string(IoErrorKind kind);

// An I/O error with a kind and a text. `os_code` is set for errors of the
// operating system (the text then ends with " (os error N)").
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
    std::optional<int> os_code;

    static IoError make(IoErrorKind kind, std::string message) { return IoError{kind, std::move(message), {}}; }
    // An operating-system error code with the system's own description.
    static IoError from_os(int code, IoErrorKind kind, const std::string& description);
};

std::string display_string(const IoError& e);
std::string debug_string(const IoError& e);

class LinkError {
public:
    static LinkError io(IoError e) { return LinkError(std::move(e)); }
    static LinkError io(IoErrorKind kind, std::string message) {
        return LinkError(IoError::make(kind, std::move(message)));
    }
    static LinkError timeout(Duration limit) { return LinkError(limit); }
    // The command was cut off, or not sent, because the call on the calling
    // thread was interrupted (interrupt_requested).
    static LinkError interrupted() { return io(IoErrorKind::Interrupted, "the command was interrupted"); }

    bool is_timeout() const noexcept { return v_.index() == 1; }
    bool is_io() const noexcept { return v_.index() == 0; }
    const IoError& io_error() const { return std::get<0>(v_); }
    Duration timeout_limit() const { return std::get<1>(v_); }
    bool is_interrupted() const noexcept { return is_io() && io_error().kind == IoErrorKind::Interrupted; }
    // The unit did not answer: a time limit ran out (the transport's own, or
    // the system driver's).
    bool is_unanswered() const noexcept {
        return is_timeout() || (is_io() && io_error().kind == IoErrorKind::TimedOut);
    }

private:
    explicit LinkError(IoError e) : v_(std::move(e)) {}
    explicit LinkError(Duration d) : v_(d) {}
    std::variant<IoError, Duration> v_;
};

// "io error: {}" / "timed out after {}"
std::string display_string(const LinkError& e);
// "Io(...)" / "Timeout(5s)"
std::string debug_string(const LinkError& e);

class Transport {
public:
    virtual ~Transport() = default;
    // The largest data phase one command may carry.
    virtual std::size_t max_transfer() const = 0;
    // The clock of the link: what the transport's own limits and pauses are
    // measured on, and what a caller above measures its waits and deadlines
    // for this unit on (the platform's steady clock, or a test's own).
    virtual Clock& clock() const = 0;
    // Runs one command. A completed status phase is an outcome whatever its
    // status; a LinkError means the command did not reach its end. Every
    // wait inside asks the calling thread's interrupt check (util/interrupt.h)
    // at least every kInterruptPoll: an interrupted call sends nothing more
    // and answers LinkError::interrupted(), a transfer in flight cancelled
    // where the link can cancel one.
    virtual Result<CommandOutcome, LinkError> execute(std::span<const uint8_t> cdb, DataPhase data,
                                                      Duration timeout) = 0;
};

using TransportPtr = std::unique_ptr<Transport>;

}  // namespace kestro
