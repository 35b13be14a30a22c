/*
 * Emulates a USB bus whose attached devices speak a bulk command protocol. The host writes a
 * command block to OUT endpoint 0x01, then writes a one-byte query, and reads from IN endpoint
 * 0x82 a phase byte, any data, and an 8-byte status block. UsbDeviceState holds each device's
 * protocol state, fault script and logs under its own mutex. EmulatedUsbDevice handles lock that
 * state and forward to it, then wait out any delay a transfer left with the lock released.
 * EmulatedUsbBus attaches, lists, opens and detaches devices, and UsbFaultScript sets up one-shot
 * or counted misbehaviour before the transfers it targets.
 */
#include "emulator/usb/usb_access.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "emulator/big_endian.h"
#include "emulator/bounded_log.h"
#include "util/text.h"

namespace kestro::emulator {

namespace {

// Endpoint addresses, the OUT max packet size that open_bulk_endpoint reports, the byte that asks
// for the phase after a command, and the byte used for padding and for endless filler reads.
constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x82;
constexpr uint16_t kOutPacket = 512;
constexpr uint8_t kQueryByte = 0xD0;
constexpr uint8_t kFiller = 0xEE;

// Phase bytes the unit answers a query with.
constexpr uint8_t kStatusNext = 1;
constexpr uint8_t kTakesData = 2;
constexpr uint8_t kGivesData = 3;
// Answering kBusy leaves the device waiting for another query, so the host is expected to query
// again until a different phase comes.
constexpr uint8_t kBusy = 4;

// How many data bytes a command block announces for its data-in phase, read
// the way the unit reads its command groups: 6-byte commands in byte 4,
// 10-byte and vendor commands in bytes 6 to 8, 12-byte ones in bytes 6 to 9.
std::size_t announced_in_length(const std::vector<uint8_t>& cdb) {
    if (cdb.empty()) return 0;
    const uint8_t op = cdb[0];
    // Example: op 0x12 with at least 5 bytes announces cdb[4] bytes. Op 0x28 falls in 0x20 to 0x5F
    // and reads bytes 6 to 8. Op 0xA8 reads bytes 6 to 9. Ops 0x60 to 0x9F and 0xC0 to 0xDF
    // announce nothing.
    if (op < 0x20) return cdb.size() >= 5 ? cdb[4] : 0;
    if (op < 0x60 || op >= 0xE0) {
        return wire::be24(cdb, 6);
    }
    if (op >= 0xA0 && op < 0xC0) return wire::be32(cdb, 6);
    return 0;
}

TimePoint saturating_add(TimePoint t, Duration d) {
    // Clamps instead of overflowing, so a delay as large as Duration::max() yields
    // TimePoint::max() rather than wrapping into the past.
    if (d >= TimePoint::max() - t) return TimePoint::max();
    return t + d;
}

usb::UsbError error(usb::UsbStatus status, std::string text) { return usb::UsbError{status, std::move(text)}; }

}  // namespace

const char* to_string(UsbStep step) {
    switch (step) {
        case UsbStep::Command: return "Command";
        case UsbStep::Query: return "Query";
        case UsbStep::DataOut: return "DataOut";
        case UsbStep::PhaseAnswer: return "PhaseAnswer";
        case UsbStep::DataIn: return "DataIn";
        case UsbStep::Status: return "Status";
        case UsbStep::Idle: return "Idle";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

// One attached device: its identity, its protocol state, its fault script
// and what it saw. Guarded by `mutex`.
struct UsbDeviceState {
    // `skip` counts matching transfers let through before the fault fires; `times` counts firings,
    // and the entry is dropped when it reaches zero. `at` rejects times == 0, so the decrement
    // never starts from zero.
    struct PendingFault {
        UsbStep step;
        UsbFault fault;
        unsigned skip;
        unsigned times;
    };
    // `pos` marks how far the host has read, so a message longer than one IN buffer is handed out
    // over several transfers.
    struct InMessage {
        UsbStep kind;
        std::vector<uint8_t> bytes;
        std::size_t pos = 0;
    };
    // Idle waits for a command; AwaitQuery follows a command or a busy answer; AwaitDataOut
    // follows a kTakesData answer.
    enum class Side : uint8_t { Idle, AwaitQuery, AwaitDataOut };

    UsbDeviceId id = 0;
    std::shared_ptr<Unit> unit;
    std::string bus_id;
    std::vector<uint8_t> ports;
    uint16_t product_id = 0;
    // When false, open answers AccessDenied.
    bool opens = true;
    std::shared_ptr<Clock> clock;  // the bus's

    std::mutex mutex;
    // Set by detach or a Disconnect fault and never cleared; from then on transfers and most calls
    // fail with NoDevice.
    bool gone = false;
    bool configured = true;
    bool set_configuration_fails = false;
    // bulk_in only accepts buffers that are a whole multiple of this, and open_bulk_endpoint
    // reports it for the IN endpoint.
    uint16_t in_packet = 512;
    // Identity of the handle holding interface 0, compared against `this` and never dereferenced.
    const void* claimed_by = nullptr;
    bool out_halted = false;
    bool in_halted = false;
    // A stuck halt survives clear_halt; only a later plain Stall fault on the same endpoint resets
    // the flag.
    bool out_stuck = false;
    bool in_stuck = false;

    Side side = Side::Idle;
    // The last command block taken; answer_query and the data-out step both run the unit on it.
    std::vector<uint8_t> cdb;
    std::deque<InMessage> in;
    // While nonzero, IN reads return filler instead of the queue; the size_t maximum is never
    // decremented and so never runs out.
    std::size_t filler = 0;

    // Script settings. All but `faults` and `busy_for` are used once by the next command that
    // reaches them and then cleared.
    std::vector<PendingFault> faults;
    std::optional<Duration> busy_for;
    // Fixed at the first query after busy_for was set, so the busy period counts from that query.
    std::optional<TimePoint> busy_until;
    std::deque<std::vector<uint8_t>> phase_answers;
    std::optional<std::size_t> data_length;
    std::vector<std::size_t> data_pieces;
    std::optional<Duration> data_late;
    std::optional<TimePoint> data_due;  // when the late data's first bytes come
    std::optional<std::vector<uint8_t>> status_block;

    BoundedLog<UsbTransferRecord> transfers;
    BoundedLog<std::string> calls;
    // A transfer that runs out its limit leaves the wait here; it is waited
    // out with the device unlocked, so that the caller's interrupt can end
    // it (as the host cancels a transfer) and other handles go on.
    std::optional<Duration> wait;

    // Waits out what the last transfer left, unlocking the device meanwhile,
    // in steps of kInterruptPoll: `r` as it stands, Interrupted when the
    // caller's interrupt cut the wait short, or TimedOut when a stop the user
    // hurried meanwhile ends a wait for the unit's answer (the host cancels
    // the transfer either way).
    Result<std::size_t, usb::UsbError> waited(std::unique_lock<std::mutex>& lock,
                                              Result<std::size_t, usb::UsbError> r) {
        // Nothing was left to wait for, so the result passes unchanged.
        if (!wait) return r;
        const Duration d = *wait;
        // Cleared before unlocking so that a transfer another handle makes in the meantime does
        // not inherit this wait.
        wait.reset();
        // A local copy keeps the clock alive and reachable while the device is unlocked.
        const std::shared_ptr<Clock> c = clock;
        lock.unlock();
        const WaitEnd end = let_time_pass_watching(*c, d);
        lock.lock();
        switch (end) {
            // A full wait returns the transfer's own result, including a TimedOut that a fault
            // already produced.
            case WaitEnd::Whole: return r;
            case WaitEnd::Interrupted:
                return err(error(usb::UsbStatus::Interrupted, "the transfer was cancelled: the call was interrupted"));
            case WaitEnd::Hurried:
                // A hurried wait reports TimedOut even if the transfer itself had succeeded.
                return err(error(usb::UsbStatus::TimedOut, "the transfer ran out its time limit and was cancelled"));
        }
        return r;
    }

    // The fault aimed at this transfer, if any (consumes it).
    std::optional<UsbFault> take_fault(UsbStep step) {
        // Only the first entry for this step is consulted. While it still has skips left, later
        // entries for the same step cannot fire. Example: at(DataIn, Stall, 1, 2) lets the first
        // DataIn read through, stalls the next two, and is then removed.
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->step != step) continue;
            if (it->skip > 0) {
                --it->skip;
                return std::nullopt;
            }
            const UsbFault f = it->fault;
            if (--it->times == 0) faults.erase(it);
            return f;
        }
        return std::nullopt;
    }

    // Applies a failing fault to a transfer on `endpoint`; answers the error.
    usb::UsbError fail(UsbFault fault, uint8_t endpoint, Duration limit) {
        // Any endpoint other than kOut is treated as the IN endpoint.
        const bool out = endpoint == kOut;
        switch (fault) {
            case UsbFault::TimeOut:
            // The transfer first takes its whole limit (waited out by the caller), then reports
            // TimedOut.
            case UsbFault::Silent: wait = limit; return error(usb::UsbStatus::TimedOut, "the transfer timed out");
            case UsbFault::Stall:
            case UsbFault::StuckStall:
                (out ? out_halted : in_halted) = true;
                (out ? out_stuck : in_stuck) = fault == UsbFault::StuckStall;
                return error(usb::UsbStatus::Stall, "the endpoint halted");
            case UsbFault::Disconnect:
                gone = true;
                return error(usb::UsbStatus::NoDevice, "no such device (it may have been disconnected)");
            case UsbFault::Fail: break;
        }
        return error(usb::UsbStatus::Other, "the transfer failed");
    }

    void queue(UsbStep kind, std::vector<uint8_t> bytes) { in.push_back(InMessage{kind, std::move(bytes), 0}); }

    void queue_status(const Reply& reply) {
        // Status byte, sense key reduced to its low four bits, asc, ascq, sks, then three zero
        // bytes. A scripted status block replaces this once.
        std::vector<uint8_t> block = {reply.status,
                                      static_cast<uint8_t>(reply.sense.key & 0x0F),
                                      reply.sense.asc,
                                      reply.sense.ascq,
                                      reply.sense.sks,
                                      0,
                                      0,
                                      0};
        if (status_block) {
            block = std::move(*status_block);
            status_block.reset();
        }
        queue(UsbStep::Status, std::move(block));
    }

    void queue_data(std::vector<uint8_t> data) {
        // Truncates, or pads with kFiller, to the scripted length.
        if (data_length) {
            data.resize(*data_length, kFiller);
            data_length.reset();
        }
        if (data_late) {
            // Counted from when the unit produced the data; bulk_in holds back the first data read
            // until this time.
            data_due = saturating_add(clock->now(), *data_late);
            data_late.reset();
        }
        const std::size_t announced = announced_in_length(cdb);
        // The moved-from vector is cleared explicitly, so the piece sizes apply to this reply
        // only.
        std::vector<std::size_t> sizes = std::move(data_pieces);
        data_pieces.clear();
        // By default the data goes as one piece; the floor of 1 keeps the size nonzero when the
        // data is empty.
        if (sizes.empty()) sizes.push_back(std::max<std::size_t>(data.size(), 1));
        if (!data.empty() && sizes.size() == 1 && sizes[0] >= data.size()) {
            // One piece: the data goes as it is, uncopied.
            const std::size_t n = data.size();
            queue(UsbStep::DataIn, std::move(data));
            // Example: a command announcing 36 bytes that gets 20 queues the 20-byte piece, then
            // an empty message that the host reads as a zero-length packet.
            if (n < announced) queue(UsbStep::DataIn, {});
            return;
        }
        std::size_t at = 0;
        bool ended = false;
        for (std::size_t i = 0; at < data.size(); ++i) {
            // The last size repeats for the rest. Example: pieces {8} with 20 bytes queue 8, 8 and
            // 4. A size of 0 stops early, so pieces {8, 0} send 8 bytes and then the zero-length
            // packet, and the other 12 are never sent.
            const std::size_t size = sizes[std::min(i, sizes.size() - 1)];
            if (size == 0) {
                ended = true;
                break;
            }
            const std::size_t n = std::min(size, data.size() - at);
            queue(UsbStep::DataIn, std::vector<uint8_t>(data.begin() + at, data.begin() + at + n));
            at += n;
        }
        // Less than the command asked for: a zero-length packet says so.
        if (ended || at < announced) queue(UsbStep::DataIn, {});
    }

    void answer_query() {
        // Scripted answers come before the unit. Any scripted answer other than a single busy byte
        // ends the command without running the unit and without queuing data or status.
        if (!phase_answers.empty()) {
            std::vector<uint8_t> answer = std::move(phase_answers.front());
            phase_answers.pop_front();
            const bool busy = answer.size() == 1 && answer[0] == kBusy;
            queue(UsbStep::PhaseAnswer, std::move(answer));
            if (!busy) side = Side::Idle;
            return;
        }
        if (busy_for) {
            const TimePoint now = clock->now();
            // Busy answers continue until busy_until passes, then the setting is dropped, so one
            // busy period happens per busy_for call.
            if (!busy_until) busy_until = saturating_add(now, *busy_for);
            if (now < *busy_until) {
                queue(UsbStep::PhaseAnswer, {kBusy});
                return;
            }
            busy_for.reset();
            busy_until.reset();
        }
        // A command that takes data is executed only once its data-out transfer arrives.
        if (unit->data_out_length(cdb) > 0) {
            queue(UsbStep::PhaseAnswer, {kTakesData});
            side = Side::AwaitDataOut;
            return;
        }
        Reply reply = unit->execute(cdb, {});
        side = Side::Idle;
        if (reply.silent) {
            // The unit went quiet mid-command: it names a phase, then nothing.
            queue(UsbStep::PhaseAnswer, {announced_in_length(cdb) > 0 ? kGivesData : kStatusNext});
            return;
        }
        if (reply.data.empty()) {
            queue(UsbStep::PhaseAnswer, {kStatusNext});
        } else {
            queue(UsbStep::PhaseAnswer, {kGivesData});
            queue_data(std::move(reply.data));
        }
        queue_status(reply);
    }

    Result<std::size_t, usb::UsbError> bulk_out(uint8_t endpoint, std::span<const uint8_t> bytes, Duration limit) {
        if (endpoint != kOut) return err(error(usb::UsbStatus::InvalidArgument, "not an OUT endpoint"));
        // The step comes from the protocol side alone. While AwaitDataOut, any bytes are data. A
        // write that is not the single query byte counts as a new command, even while a query is
        // awaited.
        const UsbStep step = side == Side::AwaitDataOut ? UsbStep::DataOut
                             : side == Side::AwaitQuery && bytes.size() == 1 && bytes[0] == kQueryByte
                                 ? UsbStep::Query
                                 : UsbStep::Command;
        UsbTransferRecord rec{endpoint, step, bytes.size(), 0, {}, std::nullopt};
        auto failed = [&](usb::UsbError e) -> Result<std::size_t, usb::UsbError> {
            rec.failure = e.status;
            transfers.push_back(std::move(rec));
            return err(std::move(e));
        };
        // Gone and halted checks come before take_fault, so transfers refused this way consume no
        // scripted fault.
        if (gone) return failed(error(usb::UsbStatus::NoDevice, "no such device (it may have been disconnected)"));
        if (out_halted) return failed(error(usb::UsbStatus::Stall, "the endpoint halted"));
        const auto fault = take_fault(step);
        // A Silent fault on OUT does not fail the transfer: the bytes are taken and recorded but
        // not acted on, so the unit never sees them and the side stays as it was.
        if (fault && *fault != UsbFault::Silent) return failed(fail(*fault, endpoint, limit));
        if (step == UsbStep::Command && !fault) {
            // A unit that takes the command late: the transfer completes
            // then, or times out first and the block is not taken.
            if (const auto late = unit->take_late(bytes)) {
                if (*late >= limit) {
                    wait = limit;
                    return failed(error(usb::UsbStatus::TimedOut, "the transfer timed out"));
                }
                wait = *late;
            }
        }
        rec.moved = bytes.size();
        rec.bytes.assign(bytes.begin(), bytes.end());
        transfers.push_back(std::move(rec));
        if (fault) return bytes.size();  // taken and ignored
        switch (step) {
            case UsbStep::Command:
                cdb.assign(bytes.begin(), bytes.end());
                side = Side::AwaitQuery;
                break;
            case UsbStep::Query: answer_query(); break;
            case UsbStep::DataOut: {
                Reply reply = unit->execute(cdb, bytes);
                side = Side::Idle;
                // A silent unit queues no status, so the host's status read times out.
                if (!reply.silent) queue_status(reply);
                break;
            }
            default: break;
        }
        return bytes.size();
    }

    Result<std::size_t, usb::UsbError> bulk_in(std::unique_lock<std::mutex>& lock, uint8_t endpoint,
                                               std::span<uint8_t> buffer, Duration limit) {
        if (endpoint != kIn) return err(error(usb::UsbStatus::InvalidArgument, "not an IN endpoint"));
        // Filler reads and reads from an empty queue count as Idle, so faults aimed at Idle hit
        // exactly those reads.
        const UsbStep step = filler > 0 || in.empty() ? UsbStep::Idle : in.front().kind;
        UsbTransferRecord rec{endpoint, step, buffer.size(), 0, {}, std::nullopt};
        auto failed = [&](usb::UsbError e) -> Result<std::size_t, usb::UsbError> {
            rec.failure = e.status;
            transfers.push_back(std::move(rec));
            return err(std::move(e));
        };
        if (gone) return failed(error(usb::UsbStatus::NoDevice, "no such device (it may have been disconnected)"));
        if (in_halted) return failed(error(usb::UsbStatus::Stall, "the endpoint halted"));
        // The IN pipe runs in raw mode: whole packets only.
        if (in_packet == 0 || buffer.empty() || buffer.size() % in_packet != 0) {
            return failed(error(usb::UsbStatus::InvalidArgument, "a bulk IN transfer must be whole packets"));
        }
        if (const auto fault = take_fault(step)) return failed(fail(*fault, endpoint, limit));
        // Only the first data read waits, because data_due is reset once that wait completes. The
        // phase answer queued ahead of the data is not delayed.
        if (step == UsbStep::DataIn && data_due) {
            // Late data: the transfer waits for its first bytes, unless its
            // limit runs out first.
            const TimePoint now = clock->now();
            const Duration late = now < *data_due ? *data_due - now : Duration::zero();
            if (late >= limit) {
                // data_due stays set here, so the next read waits only for what remains.
                wait = limit;
                return failed(error(usb::UsbStatus::TimedOut, "the transfer timed out"));
            }
            wait = late;
            // Waited out at once with the device unlocked, so the wrapper's own waited call finds
            // nothing left.
            if (auto w = waited(lock, std::size_t{0}); !w) return failed(std::move(w).error());
            data_due.reset();
        }

        std::size_t n = 0;
        if (filler > 0) {
            n = std::min(buffer.size(), filler);
            std::fill_n(buffer.begin(), n, kFiller);
            if (filler != std::numeric_limits<std::size_t>::max()) filler -= n;
        } else if (in.empty()) {
            // Nothing queued means the device stays quiet for the whole limit, then TimedOut.
            wait = limit;
            return failed(error(usb::UsbStatus::TimedOut, "the transfer timed out"));
        } else {
            InMessage& msg = in.front();
            // A message shorter than the buffer gives a short read. An empty message gives 0 bytes
            // and is popped at once, which is how a zero-length packet reaches the host.
            n = std::min(buffer.size(), msg.bytes.size() - msg.pos);
            std::copy_n(msg.bytes.begin() + msg.pos, n, buffer.begin());
            msg.pos += n;
            if (msg.pos == msg.bytes.size()) in.pop_front();
        }
        rec.moved = n;
        // Only the first kRecordedInBytes bytes are kept in the log, but `moved` holds the full
        // count.
        rec.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(n, kRecordedInBytes)));
        transfers.push_back(std::move(rec));
        return n;
    }
};

namespace {

// An open handle on an emulated device.
class EmulatedUsbDevice final : public usb::UsbDevice {
public:
    // Each open creates a new handle on the shared state, so several handles can coexist;
    // interface claims arbitrate between them.
    explicit EmulatedUsbDevice(std::shared_ptr<UsbDeviceState> state) : state_(std::move(state)) {}

    ~EmulatedUsbDevice() override {
        std::lock_guard lock(state_->mutex);
        // Closing a device gives back whatever the handle still claimed.
        if (state_->claimed_by == this) state_->claimed_by = nullptr;
        state_->calls.emplace_back("close");
    }

    std::string description() const override {
        // Vendor and product id are printed as four hex digits; ports are joined with dots, so
        // ports {1, 4} read "1.4".
        return fmt::format("emulated {:04x}:{:04x} on bus {} at {}", kNikonVendorId, state_->product_id, state_->bus_id,
                           join(decimal_strings(state_->ports), "."));
    }

    Result<std::optional<int>, usb::UsbError> active_configuration() override {
        std::lock_guard lock(state_->mutex);
        if (state_->gone) return err(gone());
        // An unconfigured device answers with no configuration rather than an error.
        if (!state_->configured) return std::optional<int>();
        return std::optional<int>(1);
    }

    Result<void, usb::UsbError> set_configuration(int configuration) override {
        std::lock_guard lock(state_->mutex);
        // Logged before the gone check, so the call log shows attempts on a vanished device too.
        state_->calls.push_back(fmt::format("set configuration {}", configuration));
        if (state_->gone) return err(gone());
        if (state_->set_configuration_fails || configuration != 1) {
            return err(error(usb::UsbStatus::Other, "the device refused the configuration"));
        }
        state_->configured = true;
        return {};
    }

    Result<void, usb::UsbError> claim_interface(int number) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back(fmt::format("claim {}", number));
        if (state_->gone) return err(gone());
        if (number != 0) return err(error(usb::UsbStatus::NotFound, "no such interface"));
        // Re-claiming by the same handle succeeds; a claim held by another handle is refused until
        // it is released or that handle closes.
        if (state_->claimed_by != nullptr && state_->claimed_by != this) {
            return err(error(usb::UsbStatus::AccessDenied, "the interface is claimed by another handle"));
        }
        state_->claimed_by = this;
        return {};
    }

    void release_interface(int number) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back(fmt::format("release {}", number));
        // Releasing an interface this handle does not hold is logged and otherwise ignored. No
        // gone check applies.
        if (number == 0 && state_->claimed_by == this) state_->claimed_by = nullptr;
    }

    Result<uint16_t, usb::UsbError> open_bulk_endpoint(uint8_t address) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back(fmt::format("open endpoint {:02x}", address));
        if (state_->gone) return err(gone());
        // Returns the endpoint's max packet size: fixed for OUT, scripted for IN.
        if (address == kOut) return kOutPacket;
        if (address == kIn) return state_->in_packet;
        return err(error(usb::UsbStatus::NotFound, "no such endpoint"));
    }

    void close_bulk_endpoint(uint8_t address) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back(fmt::format("close endpoint {:02x}", address));
    }

    Result<std::size_t, usb::UsbError> bulk_out(uint8_t endpoint, std::span<const uint8_t> bytes,
                                                Duration limit) override {
        std::unique_lock lock(state_->mutex);
        // The transfer runs under the device lock. Any delay it left is then waited out by waited
        // with the lock released.
        return state_->waited(lock, state_->bulk_out(endpoint, bytes, limit));
    }

    Result<std::size_t, usb::UsbError> bulk_in(uint8_t endpoint, std::span<uint8_t> buffer, Duration limit) override {
        std::unique_lock lock(state_->mutex);
        return state_->waited(lock, state_->bulk_in(lock, endpoint, buffer, limit));
    }

    Result<void, usb::UsbError> clear_halt(uint8_t endpoint) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back(fmt::format("clear halt {:02x}", endpoint));
        if (state_->gone) return err(gone());
        const bool out = endpoint == kOut;
        if (!out && endpoint != kIn) return err(error(usb::UsbStatus::InvalidArgument, "no such endpoint"));
        // A stuck halt stays set and the call fails. A plain halt is cleared.
        if (out ? state_->out_stuck : state_->in_stuck)
            return err(error(usb::UsbStatus::Other, "the halt would not clear"));
        (out ? state_->out_halted : state_->in_halted) = false;
        return {};
    }

    Clock& clock() override { return *state_->clock; }

private:
    static usb::UsbError gone() {
        return error(usb::UsbStatus::NoDevice, "no such device (it may have been disconnected)");
    }

    std::shared_ptr<UsbDeviceState> state_;
};

}  // namespace

void UsbFaultScript::at(UsbStep step, UsbFault fault, unsigned skip, unsigned times) {
    // A script from an unknown id has no device, and all its calls do nothing. A count of zero is
    // ignored too.
    if (!device_ || times == 0) return;
    std::lock_guard lock(device_->mutex);
    device_->faults.push_back({step, fault, skip, times});
}

void UsbFaultScript::busy_for(Duration d) {
    if (!device_) return;
    std::lock_guard lock(device_->mutex);
    device_->busy_for = d;
    // Starts a fresh busy period at the next query, even if one was running.
    device_->busy_until.reset();
}

void UsbFaultScript::phase_answers(std::vector<std::vector<uint8_t>> answers) {
    if (!device_) return;
    std::lock_guard lock(device_->mutex);
    // Appended behind any answers still pending; each is used by one query.
    for (auto& a : answers) device_->phase_answers.push_back(std::move(a));
}

void UsbFaultScript::data_length(std::size_t n) {
    if (!device_) return;
    std::lock_guard lock(device_->mutex);
    device_->data_length = n;
}

void UsbFaultScript::data_pieces(std::vector<std::size_t> sizes) {
    if (!device_) return;
    std::lock_guard lock(device_->mutex);
    device_->data_pieces = std::move(sizes);
}

void UsbFaultScript::data_late(Duration by) {
    if (!device_) return;
    std::lock_guard lock(device_->mutex);
    device_->data_late = by;
}

void UsbFaultScript::status_block(std::vector<uint8_t> bytes) {
    if (!device_) return;
    std::lock_guard lock(device_->mutex);
    device_->status_block = std::move(bytes);
}

void UsbFaultScript::endless(std::size_t bytes) {
    if (!device_) return;
    std::lock_guard lock(device_->mutex);
    // The size_t maximum makes filler reads endless.
    device_->filler = bytes;
}

void UsbFaultScript::in_packet_size(uint16_t size) {
    if (!device_) return;
    std::lock_guard lock(device_->mutex);
    device_->in_packet = size;
}

void UsbFaultScript::no_configuration(bool set_fails) {
    if (!device_) return;
    std::lock_guard lock(device_->mutex);
    // active_configuration then reports none until set_configuration(1) succeeds; with `set_fails`
    // it never does.
    device_->configured = false;
    device_->set_configuration_fails = set_fails;
}

// The bus owns its virtual clock, and every attached device shares it.
EmulatedUsbBus::EmulatedUsbBus() : clock_(std::make_shared<VirtualClock>()) {}

// The aliasing constructor with an empty owner stores a non-owning pointer, so the caller's clock
// must outlive the bus and every device and handle made from it.
EmulatedUsbBus::EmulatedUsbBus(Clock& clock) : clock_(std::shared_ptr<Clock>(), &clock) {}

VirtualClock& EmulatedUsbBus::virtual_clock() {
    auto* v = dynamic_cast<VirtualClock*>(clock_.get());
    // Only a bus built on a virtual clock can hand one out.
    if (v == nullptr) throw std::logic_error("the emulated bus does not run on a virtual clock");
    return *v;
}

EmulatedUsbBus::~EmulatedUsbBus() = default;

UsbDeviceId EmulatedUsbBus::attach(std::shared_ptr<Unit> unit, std::string bus_id, std::vector<uint8_t> ports,
                                   uint16_t product_id, bool opens) {
    // The state is filled in before the bus lock is taken; only the id and the registration need
    // it.
    auto state = std::make_shared<UsbDeviceState>();
    state->unit = std::move(unit);
    state->bus_id = std::move(bus_id);
    state->ports = std::move(ports);
    state->product_id = product_id;
    state->opens = opens;
    state->clock = clock_;
    std::lock_guard lock(mutex_);
    state->id = next_id_++;
    // Ids come from an increasing counter, and attached_ keeps attach order, which list_devices
    // follows.
    attached_.push_back(state->id);
    devices_[state->id] = state;
    return state->id;
}

void EmulatedUsbBus::detach(UsbDeviceId id) {
    std::shared_ptr<UsbDeviceState> state;
    {
        std::lock_guard lock(mutex_);
        // The device leaves the list, but its state stays in devices_, so its logs and script
        // remain reachable after detach. An unknown id is a no-op.
        attached_.erase(std::remove(attached_.begin(), attached_.end(), id), attached_.end());
        auto it = devices_.find(id);
        if (it == devices_.end()) return;
        state = it->second;
    }
    // The bus lock is released before the device lock is taken, so the two locks are never held
    // together here. Open handles then fail with NoDevice.
    std::lock_guard lock(state->mutex);
    state->gone = true;
}

void EmulatedUsbBus::detach_all() {
    std::vector<UsbDeviceId> ids;
    {
        std::lock_guard lock(mutex_);
        // The ids are copied so that detach can take the bus lock itself for each one.
        ids = attached_;
    }
    for (UsbDeviceId id : ids) detach(id);
}

std::shared_ptr<UsbDeviceState> EmulatedUsbBus::find(UsbDeviceId id) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    // Answers null for an id the bus never issued.
    return it == devices_.end() ? nullptr : it->second;
}

UsbFaultScript EmulatedUsbBus::faults(UsbDeviceId id) { return UsbFaultScript(find(id)); }

// A copy of the log. An unknown id yields an empty list.
std::vector<UsbTransferRecord> EmulatedUsbBus::transfers(UsbDeviceId id) const {
    auto state = find(id);
    if (!state) return {};
    std::lock_guard lock(state->mutex);
    return state->transfers.items();
}

void EmulatedUsbBus::clear_transfers(UsbDeviceId id) {
    auto state = find(id);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->transfers.clear();
}

std::vector<std::string> EmulatedUsbBus::calls(UsbDeviceId id) const {
    auto state = find(id);
    if (!state) return {};
    std::lock_guard lock(state->mutex);
    return state->calls.items();
}

std::vector<usb::UsbDeviceEntry> EmulatedUsbBus::list_devices() {
    std::lock_guard lock(mutex_);
    std::vector<usb::UsbDeviceEntry> out;
    out.reserve(attached_.size());
    for (UsbDeviceId id : attached_) {
        const auto& state = devices_.at(id);
        // The entry's handle is the device state itself, which open matches by pointer.
        out.push_back(usb::UsbDeviceEntry{kNikonVendorId, state->product_id, state->bus_id, state->ports, state});
    }
    return out;
}

Result<std::unique_ptr<usb::UsbDevice>, usb::UsbError> EmulatedUsbBus::open(const usb::UsbDeviceEntry& entry) {
    std::shared_ptr<UsbDeviceState> state;
    {
        std::lock_guard lock(mutex_);
        for (UsbDeviceId id : attached_) {
            // Only attached devices match, so an entry listed before a detach opens as NoDevice.
            if (devices_.at(id).get() == entry.handle.get()) state = devices_.at(id);
        }
    }
    if (!state) return err(error(usb::UsbStatus::NoDevice, "no such device (it may have been disconnected)"));
    std::lock_guard lock(state->mutex);
    // Logged before the checks, so failed opens also appear in the call log.
    state->calls.emplace_back("open");
    if (state->gone) return err(error(usb::UsbStatus::NoDevice, "no such device (it may have been disconnected)"));
    if (!state->opens)
        return err(error(usb::UsbStatus::AccessDenied, "access denied (the device is held by another program)"));
    // The handle shares ownership of the state, keeping it alive after detach.
    return std::unique_ptr<usb::UsbDevice>(std::make_unique<EmulatedUsbDevice>(state));
}

}  // namespace kestro::emulator
