#include "transport/usb/usb_transport.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "util/byte_reader.h"
#include "util/interrupt.h"
#include "util/text.h"

namespace kestro {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "kestro::transport::usb";

constexpr uint8_t kPhaseQuery = 0xD0;
constexpr uint8_t kPhaseStatus = 1;
constexpr uint8_t kPhaseDataOut = 2;
constexpr uint8_t kPhaseDataIn = 3;
constexpr uint8_t kPhaseBusy = 4;

constexpr std::size_t kStatusBlockSize = 8;

// Limits of the command cycle: each transfer of the command block and the
// phase query, a phase query while the unit is busy, the pause before a
// resend, the first pause and the back-off range while busy.
constexpr Duration kCommandLimit = 7s;
constexpr Duration kBusyQueryLimit = 1s;
constexpr Duration kResendPause = 5ms;
constexpr Duration kBusyFirstPause = 5ms;
constexpr Duration kBusyBackoffStart = 10ms;
constexpr Duration kBusyBackoffMax = 250ms;

// Runs `transfer` (called with its limit), one that waits for the unit to
// take or answer a command: its limit is min(rem, cap), and no more than
// kHurriedAnswerLimit in a hurried stop (util/interrupt.h, hurrying_stop);
// it runs in an AnswerWait, so that a stop the user hurries while it waits
// ends it at the same limit. A unit that does not take a command block,
// answer a phase query, or send the first packet of its data or its status
// block within that is taken as not answering: the command ends at once (a
// command block not taken, as a unit that is gone) and is not sent again. A
// unit that is there answers these at once (a busy one with 4), so such a
// stop on a unit that went quiet ends within about a second, not after the
// command's whole limit. Every other stop keeps the limits above: a unit
// that is only slow is stopped, not left scanning.
template <class Transfer>
auto awaiting_answer(Duration rem, Duration cap, Transfer&& transfer) {
    if (hurrying_stop()) cap = std::min<Duration>(cap, kHurriedAnswerLimit);
    const AnswerWait answering(kHurriedAnswerLimit);
    return transfer(std::min(rem, cap));
}

// A drain reads one packet at a time, each with this limit, and gives up
// once it has dropped more than this many bytes.
constexpr Duration kDrainReadLimit = 200ms;
constexpr std::size_t kDrainMaxBytes = 0xFFFFF;

LinkError invalid_data(std::string message) { return LinkError::io(IoErrorKind::InvalidData, std::move(message)); }

// The status block: byte 0 the SCSI status, byte 1 (low 4 bits) the sense
// key, 2 the ASC, 3 the ASCQ, 4 the sense-key-specific byte; 5 to 7 are
// kept only in the raw copy.
Result<CommandOutcome, DecodeError> decode_status_block(std::span<const uint8_t> block, std::size_t transferred) {
    ByteReader r(block, 0);
    KESTRO_TRY(r.require(kStatusBlockSize));
    CommandOutcome outcome;
    SenseData sense;
    sense.raw.assign(block.begin(), block.begin() + kStatusBlockSize);
    uint8_t status = 0, key = 0, specific = 0;
    KESTRO_READ(status, r.u8());
    KESTRO_READ(key, r.u8());
    KESTRO_READ(sense.asc, r.u8());
    KESTRO_READ(sense.ascq, r.u8());
    KESTRO_READ(specific, r.u8());
    outcome.status = ScsiStatus::from_byte(status);
    sense.key = static_cast<uint8_t>(key & 0x0F);
    sense.sense_key_specific = specific;
    sense.ili = false;
    outcome.sense = std::move(sense);
    outcome.transferred = transferred;
    return outcome;
}

}  // namespace

struct UsbTransport::Query {
    enum class Kind : uint8_t { Phase, Resend, Failed, OutOfStep };
    Kind kind = Kind::Phase;
    uint8_t phase = 0;
    std::optional<LinkError> error;

    static Query of(uint8_t code) { return Query{Kind::Phase, code, std::nullopt}; }
    static Query resend(LinkError e) { return Query{Kind::Resend, 0, std::move(e)}; }
    static Query failed(LinkError e) { return Query{Kind::Failed, 0, std::move(e)}; }
    static Query out_of_step(LinkError e) { return Query{Kind::OutOfStep, 0, std::move(e)}; }
};

struct UsbTransport::Attempt {
    enum class Kind : uint8_t { Finished, Resend, OutOfStep };
    Kind kind = Kind::Finished;
    std::optional<Result<CommandOutcome, LinkError>> result;  // Finished
    std::optional<LinkError> error;                           // OutOfStep, Resend (the time-out)

    static Attempt finished(Result<CommandOutcome, LinkError> r) {
        return Attempt{Kind::Finished, std::move(r), std::nullopt};
    }
    static Attempt failed(LinkError e) { return finished(err(std::move(e))); }
    static Attempt resend(LinkError e) { return Attempt{Kind::Resend, std::nullopt, std::move(e)}; }
    static Attempt out_of_step(LinkError e) { return Attempt{Kind::OutOfStep, std::nullopt, std::move(e)}; }
};

UsbTransport::UsbTransport(std::unique_ptr<usb::UsbDevice> device)
    : device_(std::move(device)), clock_(device_->clock()) {}

UsbTransport::~UsbTransport() {
    if (in_open_) device_->close_bulk_endpoint(kEndpointIn);
    if (out_open_) device_->close_bulk_endpoint(kEndpointOut);
    if (interface_claimed_) device_->release_interface(kInterface);
    device_.reset();
}

Result<std::unique_ptr<UsbTransport>, IoError> UsbTransport::open(usb::UsbAccess& access,
                                                                  const usb::UsbDeviceEntry& entry) {
    auto opened = access.open(entry);
    if (!opened) return err(usb::to_io_error(opened.error()));
    // From here on the transport owns the device, so a failure below gives
    // back whatever was claimed so far.
    std::unique_ptr<UsbTransport> t(new UsbTransport(std::move(opened).value()));
    usb::UsbDevice& dev = *t->device_;

    auto configuration = dev.active_configuration();
    if (!configuration) return err(usb::to_io_error(configuration.error()));
    if (!configuration->has_value()) {
        if (auto set = dev.set_configuration(1); !set) {
            return err(IoError::make(IoErrorKind::Other, set.error().message));
        }
    }

    if (auto claim = dev.claim_interface(kInterface); !claim) return err(usb::to_io_error(claim.error()));
    t->interface_claimed_ = true;

    auto out = dev.open_bulk_endpoint(kEndpointOut);
    if (!out) return err(usb::to_io_error(out.error()));
    t->out_open_ = true;
    auto in = dev.open_bulk_endpoint(kEndpointIn);
    if (!in) return err(usb::to_io_error(in.error()));
    t->in_open_ = true;
    if (*in == 0) return err(IoError::make(IoErrorKind::InvalidData, "bulk IN endpoint reports zero max packet size"));
    t->in_packet_ = *in;

    KESTRO_DEBUG(kTarget, "Opened scanner", log::field("device", dev.description()));
    t->out_of_step_ = false;
    return t;
}

Result<CommandOutcome, LinkError> UsbTransport::execute(std::span<const uint8_t> cdb, DataPhase data,
                                                        Duration timeout) {
    // An interrupted call sends nothing more.
    if (interrupt_requested()) return err(LinkError::interrupted());
    // An earlier command was left between its command block and its status
    // block: read off what it left before anything else goes out. This runs
    // before the time limit starts.
    if (out_of_step_ && !drain()) return err(LinkError::interrupted());

    KESTRO_TRACE(kTarget, "command", log::field("cdb", join(hex_strings(cdb), " ")),
                 log::field("data", to_string(data)));

    const TimePoint start = clock_.now();
    const Duration limit = std::max(timeout, Duration::zero());
    // A limit too large to add to the clock means no deadline at all.
    const TimePoint deadline = limit >= TimePoint::max() - start
                                   ? TimePoint::max()
                                   : start + std::chrono::duration_cast<TimePoint::duration>(limit);
    bool out_of_step_in_call = false;
    for (;;) {
        Attempt a = attempt(cdb, data, deadline, timeout);
        switch (a.kind) {
            case Attempt::Kind::Finished: return std::move(*a.result);
            case Attempt::Kind::Resend: {
                // In a hurried stop, a unit that did not answer is not asked
                // again.
                if (hurrying_stop()) return err(std::move(*a.error));
                KESTRO_DEBUG(kTarget, "the unit stopped answering, we send the command again");
                if (!drain()) return err(LinkError::interrupted());
                if (auto slept = sleep(kResendPause, deadline, timeout); !slept) {
                    return err(std::move(slept).error());
                }
                break;
            }
            case Attempt::Kind::OutOfStep:
                if (out_of_step_in_call) return err(std::move(*a.error));
                KESTRO_WARN(kTarget, "the pipe is out of step, we drop it and send the command again",
                            log::field("e", debug_string(*a.error)));
                if (!drain()) return err(LinkError::interrupted());
                out_of_step_in_call = true;
                break;
        }
    }
}

UsbTransport::Attempt UsbTransport::attempt(std::span<const uint8_t> cdb, const DataPhase& data, TimePoint deadline,
                                            Duration timeout) {
    // The command block.
    auto rem = remaining(deadline, timeout);
    if (!rem) return Attempt::failed(std::move(rem).error());
    out_of_step_ = true;
    if (auto sent = awaiting_answer(*rem, kCommandLimit, [&](Duration limit) { return bulk_write(cdb, limit); });
        !sent) {
        // In a hurried stop, a unit that takes no command block is taken as
        // gone: whatever the stop would send next would not go either.
        if (sent.error().is_timeout() && hurrying_stop())
            return Attempt::failed(
                LinkError::io(IoErrorKind::NotConnected, "the unit took no command while it was being stopped"));
        if (sent.error().is_timeout()) return Attempt::resend(std::move(sent).error());
        return Attempt::failed(std::move(sent).error());
    }

    // The phase, waiting out a busy unit with a growing back-off.
    Query q = query(deadline, timeout, kCommandLimit);
    if (q.kind == Query::Kind::Phase && q.phase == kPhaseBusy) {
        if (auto slept = sleep(kBusyFirstPause, deadline, timeout); !slept)
            return Attempt::failed(std::move(slept).error());
        Duration backoff = kBusyBackoffStart;
        for (;;) {
            q = query(deadline, timeout, kBusyQueryLimit);
            if (q.kind != Query::Kind::Phase || q.phase != kPhaseBusy) break;
            if (auto slept = sleep(backoff, deadline, timeout); !slept)
                return Attempt::failed(std::move(slept).error());
            backoff = std::min(backoff * 2, kBusyBackoffMax);
        }
    }
    switch (q.kind) {
        case Query::Kind::Phase: break;
        case Query::Kind::Resend: return Attempt::resend(std::move(*q.error));
        case Query::Kind::Failed: return Attempt::failed(std::move(*q.error));
        case Query::Kind::OutOfStep: return Attempt::out_of_step(std::move(*q.error));
    }

    std::size_t transferred = 0;
    switch (q.phase) {
        case kPhaseStatus:
            if (!data.is_none())
                KESTRO_DEBUG(kTarget, "the unit went to status with no data phase",
                             log::field("data", to_string(data)));
            break;
        case kPhaseDataOut: {
            if (!data.is_out()) {
                return Attempt::failed(invalid_data(fmt::format(
                    "the unit asked for phase {:02X}h but the command carries {}", q.phase, to_string(data))));
            }
            auto r = remaining(deadline, timeout);
            if (!r) return Attempt::failed(std::move(r).error());
            if (auto sent = bulk_write(data.out_bytes(), *r); !sent) return Attempt::failed(std::move(sent).error());
            transferred = data.out_bytes().size();
            break;
        }
        case kPhaseDataIn: {
            if (!data.is_in()) {
                return Attempt::failed(invalid_data(fmt::format(
                    "the unit asked for phase {:02X}h but the command carries {}", q.phase, to_string(data))));
            }
            auto got = read_data(data.in_buffer(), deadline, timeout);
            if (!got) return Attempt::failed(std::move(got).error());
            transferred = *got;
            break;
        }
        default:
            // query() lets only valid codes through.
            return Attempt::failed(invalid_data(fmt::format("{:02X}h is not a phase code", q.phase)));
    }
    return Attempt::finished(read_status(transferred, deadline, timeout));
}

UsbTransport::Query UsbTransport::query(TimePoint deadline, Duration timeout, Duration cap) {
    static constexpr std::array<uint8_t, 1> kQuery = {kPhaseQuery};
    auto rem = remaining(deadline, timeout);
    if (!rem) return Query::failed(std::move(rem).error());
    if (auto sent = awaiting_answer(*rem, cap, [&](Duration limit) { return bulk_write(kQuery, limit); }); !sent) {
        if (sent.error().is_timeout()) return Query::resend(std::move(sent).error());
        return Query::failed(std::move(sent).error());
    }
    rem = remaining(deadline, timeout);
    if (!rem) return Query::failed(std::move(rem).error());
    std::array<uint8_t, 1> answer = {0};
    auto got = awaiting_answer(*rem, cap, [&](Duration limit) { return bulk_read(answer, limit); });
    if (!got) {
        if (got.error().is_timeout()) return Query::resend(std::move(got).error());
        return Query::failed(std::move(got).error());
    }
    if (*got != 1)
        return Query::out_of_step(invalid_data(fmt::format("a phase check read {} bytes off the pipe", *got)));
    const uint8_t code = answer[0];
    KESTRO_TRACE(kTarget, "phase", log::field("phase", fmt::format("{:02X}h", code)));
    if (code == 0) return Query::out_of_step(invalid_data("no phase after the command"));
    if (code > kPhaseBusy) return Query::out_of_step(invalid_data(fmt::format("{:02X}h is not a phase code", code)));
    return Query::of(code);
}

Result<std::size_t, LinkError> UsbTransport::read_data(std::span<uint8_t> buffer, TimePoint deadline,
                                                       Duration timeout) {
    // Ask for the whole buffer first; when the unit delivers less, every later
    // read asks for at most what its first piece brought.
    //
    // While the thread stops the unit, the first packet is read on its own as
    // a wait for the unit's answer: a unit that names the data phase and then
    // sends nothing has stopped answering, and a Ctrl-C that comes while the
    // stop waits for it must cut the wait as it cuts a wait for the status.
    // The read after a full first packet takes the rest of that first piece,
    // which then sets the size of the reads after it.
    const std::size_t len = buffer.size();
    std::size_t offset = 0;
    std::size_t chunk = len;
    bool first_piece = true;
    const bool stopping = stopping_unit();
    while (offset < len) {
        // The offset is 0 only at the first read: a read that brings nothing
        // ends the phase.
        const bool first_packet = stopping && offset == 0;
        const std::size_t n = first_packet ? std::min<std::size_t>(len, in_packet_) : std::min(len - offset, chunk);
        auto rem = remaining(deadline, timeout);
        if (!rem) return err(std::move(rem).error());
        const auto read = [&](Duration limit) -> Result<std::size_t, LinkError> {
            if (offset + n == len) return read_exact_into(buffer.subspan(offset, n), limit);
            auto got = bulk_read(buffer.subspan(offset, n), limit);
            if (got && *got > n) {
                return err(invalid_data(
                    fmt::format("device sent {} bytes for a {}-byte read, so the stream is out of step", *got, n)));
            }
            return got;
        };
        auto r = first_packet ? awaiting_answer(*rem, Duration::max(), read) : read(*rem);
        if (!r) return err(std::move(r).error());
        const std::size_t got = *r;
        if (got == 0) break;
        offset += got;
        // The first piece is what the first read brought, and when that was
        // a full first packet, what the read after it brought too.
        const bool piece_goes_on = first_packet && got == n;
        if (first_piece && !piece_goes_on) {
            first_piece = false;
            if (offset < len) chunk = offset;
        }
    }
    return offset;
}

Result<CommandOutcome, LinkError> UsbTransport::read_status(std::size_t transferred, TimePoint deadline,
                                                            Duration timeout) {
    auto rem = remaining(deadline, timeout);
    if (!rem) return err(std::move(rem).error());
    std::array<uint8_t, kStatusBlockSize> block{};
    auto got = awaiting_answer(*rem, Duration::max(), [&](Duration limit) { return read_exact_into(block, limit); });
    if (!got) return err(std::move(got).error());
    if (*got != kStatusBlockSize) {
        return err(invalid_data(fmt::format("status phase returned {} bytes, expected {}", *got, kStatusBlockSize)));
    }
    auto outcome = decode_status_block(block, transferred);
    if (!outcome) return err(invalid_data(display_string(outcome.error())));
    out_of_step_ = false;
    return std::move(outcome).value();
}

Result<Duration, LinkError> UsbTransport::remaining(TimePoint deadline, Duration timeout) {
    const TimePoint now = clock_.now();
    if (now >= deadline) return err(LinkError::timeout(timeout));
    if (deadline == TimePoint::max()) return Duration::max();
    return std::chrono::duration_cast<Duration>(deadline - now);
}

Result<void, LinkError> UsbTransport::sleep(Duration pause, TimePoint deadline, Duration timeout) {
    auto rem = remaining(deadline, timeout);
    if (!rem) return err(std::move(rem).error());
    if (!clock_.sleep_watching(std::min(*rem, pause))) return err(LinkError::interrupted());
    return {};
}

Result<void, LinkError> UsbTransport::bulk_write(std::span<const uint8_t> bytes, Duration limit) {
    auto r = device_->bulk_out(kEndpointOut, bytes, limit);
    if (!r) return err(transfer_failure(r.error(), kEndpointOut, limit));
    return {};
}

Result<std::size_t, LinkError> UsbTransport::bulk_read(std::span<uint8_t> dst, Duration limit) {
    const std::size_t n = std::max<std::size_t>(dst.size(), 1);
    const std::size_t whole = (n + in_packet_ - 1) / in_packet_ * in_packet_;
    if (whole == dst.size()) {
        // Already whole packets: the unit's bytes land in place.
        auto r = device_->bulk_in(kEndpointIn, dst, limit);
        if (!r) return err(transfer_failure(r.error(), kEndpointIn, limit));
        return std::min(*r, dst.size());
    }
    scratch_.resize(whole);
    auto r = device_->bulk_in(kEndpointIn, scratch_, limit);
    if (!r) return err(transfer_failure(r.error(), kEndpointIn, limit));
    const std::size_t got = std::min(*r, whole);
    std::copy_n(scratch_.begin(), std::min(got, dst.size()), dst.begin());
    return got;
}

Result<std::size_t, LinkError> UsbTransport::read_exact_into(std::span<uint8_t> dst, Duration limit) {
    auto got = bulk_read(dst, limit);
    if (!got) return err(std::move(got).error());
    if (*got > dst.size()) {
        KESTRO_TRACE(kTarget, "dropped the tail of the last packet", log::field("padding", *got - dst.size()));
        return dst.size();
    }
    return *got;
}

LinkError UsbTransport::transfer_failure(const usb::UsbError& e, uint8_t endpoint, Duration limit) {
    switch (e.status) {
        case usb::UsbStatus::TimedOut: return LinkError::timeout(limit);
        case usb::UsbStatus::Stall:
            if (auto cleared = device_->clear_halt(endpoint); cleared) {
                KESTRO_WARN(kTarget, "the unit halted the endpoint, cleared it for the next command");
            } else {
                KESTRO_WARN(kTarget, "the unit halted the endpoint and it would not clear",
                            log::field("e", usb::debug_string(cleared.error())));
            }
            return LinkError::io(IoErrorKind::BrokenPipe, e.message);
        case usb::UsbStatus::NoDevice: return LinkError::io(IoErrorKind::NotConnected, e.message);
        case usb::UsbStatus::InvalidArgument: return LinkError::io(IoErrorKind::InvalidInput, e.message);
        case usb::UsbStatus::Interrupted: return LinkError::interrupted();
        default: return LinkError::io(IoErrorKind::Other, e.message);
    }
}

bool UsbTransport::drain() {
    std::size_t total = 0;
    std::vector<uint8_t> packet(in_packet_);
    while (total <= kDrainMaxBytes) {
        auto got = bulk_read(packet, kDrainReadLimit);
        // An interrupt cuts the drain short: the pipe stays out of step, and
        // the next command drains it again. Nothing may follow it in this call.
        if (!got && got.error().is_interrupted()) return false;
        if (!got || *got == 0) {
            if (total > 0) {
                KESTRO_WARN(kTarget, "the last command left its answer in the pipe, dropped it to get back in step",
                            log::field("bytes", total));
            }
            out_of_step_ = false;
            return true;
        }
        total += *got;
    }
    KESTRO_WARN(kTarget, "the unit has more to say than we will drop, so we are still out of step",
                log::field("bytes", total));
    return true;
}

}  // namespace kestro
