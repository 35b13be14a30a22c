// The command executor and the small commands every part of the session
// shares: data-type page reads, the ready wait, ABORT.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "error/sense.h"
#include "log/log.h"
#include "session/data_pages.h"
#include "session/internal.h"
#include "session/probe.h"
#include "session/session.h"
#include "util/text.h"

namespace kestro {

using namespace session_detail;

namespace {

constexpr std::array<uint8_t, 6> kTestUnitReady = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 6> kAbort = {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00};

struct SeenRequest {
    Adjustment adjustment;
    CooperationRecord record;
    bool operator==(const SeenRequest&) const = default;
};

// "[(Truncate, Truncate(...)), (CcdData, CcdData([...]))]"
std::string seen_list(const std::vector<SeenRequest>& seen) {
    std::string out = "[";
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("({}, {})", debug_string(seen[i].adjustment), debug_string(seen[i].record));
    }
    out += ']';
    return out;
}

void log_recovered(Recovered reason, std::span<const uint8_t> cdb, const std::optional<SenseData>& sense) {
    if (!log::enabled(log::Level::Info, kSession)) return;
    std::vector<log::Field> fields;
    fields.push_back(log::field("adjustment", debug_string(reason)));
    if (!cdb.empty()) fields.push_back(log::field("opcode", unsigned{cdb[0]}));
    fields.push_back(log::field("sense", debug_string(sense)));
    log::dispatch(log::Level::Info, kSession, "the scanner had a note about that", fields);
}

}  // namespace

void Session::begin_call() noexcept {
    ++call_;
    stop_abandoned_ = false;
    cut_off_.reset();
}

Session::Unanswered& Session::unanswered() {
    if (unanswered_.call != call_) unanswered_ = Unanswered{call_, {}, false, false, false};
    return unanswered_;
}

bool Session::sends_nothing_more() const {
    return unanswered_.call == call_ && unanswered_.after_interrupt && user_interrupt_count() > 0;
}

Result<CommandOutcome, ScannerError> Session::issue(std::span<const uint8_t> cdb, DataPhase data, Duration limit) {
    const uint8_t opcode = cdb.empty() ? 0 : cdb[0];
    KESTRO_TRY(may_send(opcode));
    if (!stopping_unit()) {
        // An interrupted call sends nothing more but its stop. Asked here as
        // the transports ask it, so that a command the transport answers as
        // interrupted was cut off on its way, not kept from going out.
        if (interrupt_requested()) return err(stop_for_interrupt());
        KESTRO_TRY(stop_scan_left_open());
    }
    const unsigned late = late_answer_count();
    auto issued = transport_->execute(cdb, data, limit);
    if (!issued) return err(link_failure(std::move(issued).error(), opcode));
    cut_off_.reset();
    // The unit answered a hurried stop only past its limit, on a link that
    // could not cut the wait short: every further command would wait as
    // long, so it counts as not answering from here on.
    if (late_answer_count() != late) note_unanswered(opcode, false, true);
    return std::move(issued).value();
}

SendCommand Session::link() {
    return [this](std::span<const uint8_t> cdb, DataPhase data, Duration limit) { return issue(cdb, data, limit); };
}

Result<CommandResult, ScannerError> Session::execute_command(std::span<const uint8_t> cdb, DataPhase data,
                                                             Duration limit) {
    Clock& clk = clock();
    const TimePoint start = clk.now();
    // A limit too long for the clock waits as long as the clock can count.
    const TimePoint deadline =
        limit > TimePoint::max() - start ? TimePoint::max() : start + std::max(limit, Duration::zero());

    std::vector<SeenRequest> seen;
    std::vector<CooperationRecord> cooperations;
    for (unsigned cycle = 0;; ++cycle) {
        std::optional<NotReady> last_activity;
        unsigned attentions = 0;
        std::optional<Adjustment> request;
        while (!request) {
            const TimePoint now = clk.now();
            if (now >= deadline) return err(ScannerError::transport(LinkError::timeout(limit)));
            auto issued = issue(cdb, data, deadline - now);
            if (!issued) return err(std::move(issued).error());
            CommandOutcome outcome = std::move(issued).value();

            const SenseClass cls = classify_sense(outcome);
            switch (cls.kind()) {
                case SenseClass::Kind::None: return CommandResult{std::move(outcome), std::move(cooperations)};
                case SenseClass::Kind::Recovered:
                    log_recovered(*cls.recovered_reason(), cdb, outcome.sense);
                    return CommandResult{std::move(outcome), std::move(cooperations)};
                case SenseClass::Kind::NotReady: {
                    const NotReady reason = *cls.not_ready_reason();
                    if (last_activity != reason) {
                        KESTRO_DEBUG(kSession, "waiting", log::field("activity", debug_string(reason)));
                    }
                    // Always the whole interval, even when less time is left:
                    // the deadline test before the next issue ends the wait.
                    // The user's interrupt ends it sooner.
                    const bool slept = clk.sleep_watching(limits::kNotReadyPoll);
                    last_activity = reason;
                    if (!slept) return err(interrupted());
                    break;
                }
                case SenseClass::Kind::UnitAttention: {
                    const UnitAttention change = *cls.unit_attention_reason();
                    KESTRO_DEBUG(kSession, "device state changed under us, re-issuing",
                                 log::field("change", debug_string(change)));
                    auto probed = probe_unit(link());
                    if (!probed) return err(std::move(probed).error());
                    caps_ = std::move(probed).value();
                    if (attentions + 1 >= kMaxUnitAttentions) {
                        KESTRO_WARN(kSession, "giving up on a device that will not settle",
                                    log::field("change", debug_string(change)),
                                    log::field("changes", kMaxUnitAttentions));
                        return err(ScannerError::unsupported(
                            "command", fmt::format("the unit raised {} unit attentions without running it, last {}",
                                                   kMaxUnitAttentions, debug_string(change))));
                    }
                    ++attentions;
                    break;
                }
                case SenseClass::Kind::Cooperation: request = *cls.adjustment(); break;
                case SenseClass::Kind::Intervention:
                case SenseClass::Kind::Busy:
                case SenseClass::Kind::Rejected:
                case SenseClass::Kind::Reported: return err(error_from_sense(cls, outcome.sense));
            }
        }

        // The unit wants the host to take something into account: read what,
        // record it, and issue the command again.
        if (cooperation_depth_ >= kMaxCooperationNesting) {
            return err(ScannerError::unsupported(
                "host cooperation", fmt::format("the unit asked for {} while its Cooperation page was being read",
                                                debug_string(*request))));
        }
        ++cooperation_depth_;
        auto page = read_cooperation();
        --cooperation_depth_;
        if (!page) return err(std::move(page).error());
        auto record = parse_cooperation_record(page->body);
        if (!record) return err(invalid_data(fmt::format("Cooperation was {} bytes", page->body.size())));

        KESTRO_DEBUG(kSession, "the unit wants something doing", log::field("coop", debug_string(*request)),
                     log::field("record", debug_string(*record)));
        SeenRequest pair{*request, *record};
        if (std::find(seen.begin(), seen.end(), pair) != seen.end()) {
            return err(ScannerError::unsupported(
                "host cooperation", fmt::format("the unit asked for {} twice over", debug_string(*request))));
        }
        seen.push_back(std::move(pair));
        cooperations.push_back(std::move(*record));
        if (cycle + 1 >= kMaxCooperationCycles) {
            return err(ScannerError::unsupported(
                "host cooperation",
                fmt::format("the unit asked for {} things and was still going: {}", seen.size(), seen_list(seen))));
        }
    }
}

Result<std::vector<uint8_t>, ScannerError> Session::read_data(uint8_t code, std::array<uint8_t, 2> qualifier,
                                                              uint32_t length) {
    if (length > kMaxTransferLength) {
        return err(ScannerError::transport(LinkError::io(
            IoErrorKind::InvalidInput, fmt::format("a READ of {} bytes does not fit the command's {} bytes at most",
                                                   length, kMaxTransferLength))));
    }
    const auto cdb = read_command_block(code, qualifier, length);
    if (log::enabled(log::Level::Debug, kData)) {
        const std::string message = fmt::format("cdb for read {:02x} {}", code, lower_hex_list(cdb));
        log::dispatch(log::Level::Debug, kData, message, {});
    }
    std::vector<uint8_t> buffer(length, 0);
    auto result = execute_command(cdb, DataPhase::in(buffer), limits::kCommand);
    if (!result) return err(std::move(result).error());
    buffer.resize(std::min<std::size_t>(result->outcome.transferred, buffer.size()));
    if (log::enabled(log::Level::Debug, kData)) {
        const std::string message = fmt::format("recv {}", lower_hex_list(buffer));
        log::dispatch(log::Level::Debug, kData, message, {});
    }
    return buffer;
}

Result<DataPage, ScannerError> Session::read_data_type(DataType type, uint8_t window_id) {
    if (!caps_.features.offers_read(type)) {
        return err(ScannerError::unsupported("read data type",
                                             fmt::format("this unit does not offer {}", debug_string(type))));
    }
    auto addressing = read_addressing(type);
    if (!addressing) {
        return err(ScannerError::unsupported("read data type",
                                             fmt::format("{} has no addressing qualifier", debug_string(type))));
    }
    if (type == DataType::WhiteBalanceExposure || type == DataType::Setup) addressing->qualifier[0] = window_id;

    const auto header_error = [&](std::size_t got) {
        return invalid_data(fmt::format("{} header was {} bytes", debug_string(type), got));
    };
    auto first = read_data(addressing->code, addressing->qualifier, addressing->first_length);
    if (!first) return err(std::move(first).error());
    if (first->size() < kHeaderBytes) return err(header_error(first->size()));

    const uint64_t announced = (uint64_t{(*first)[2]} << 24) | (uint64_t{(*first)[3]} << 16) |
                               (uint64_t{(*first)[4]} << 8) | uint64_t{(*first)[5]};
    const uint64_t whole = kHeaderBytes + announced;
    if (whole > kMaxTransferLength) {
        return err(invalid_data(fmt::format("{} announced {} bytes, more than one READ can carry ({})",
                                            debug_string(type), announced, kMaxTransferLength)));
    }
    auto second = read_data(addressing->code, addressing->qualifier, static_cast<uint32_t>(whole));
    if (!second) return err(std::move(second).error());
    if (second->size() < kHeaderBytes) return err(header_error(second->size()));

    DataPage page;
    page.header = parse_header(*second).value_or(Header{});
    page.body.assign(second->begin() + kHeaderBytes, second->end());
    if (addressing->body_limit != 0 && page.body.size() > addressing->body_limit) {
        page.body.resize(addressing->body_limit);
    }
    KESTRO_DEBUG(kData, "read data", log::field("header", debug_string(page.header)),
                 log::field("bytes", page.body.size()));
    return page;
}

Result<DataPage, ScannerError> Session::read_cooperation() { return read_data_type(DataType::Cooperation, 0); }

Result<void, ScannerError> Session::wait_ready(Duration limit) {
    auto result = execute_command(kTestUnitReady, DataPhase::none(), limit);
    if (!result) return err(std::move(result).error());
    return {};
}

Result<bool, ScannerError> Session::simple_command(std::span<const uint8_t, 6> cdb) {
    auto result = execute_command(cdb, DataPhase::none(), limits::kCommand);
    if (result) return true;
    if (is_refused(result.error(), IllegalRequest::UnknownOpcode)) return false;
    return err(std::move(result).error());
}

Result<bool, ScannerError> Session::send_abort() {
    // ABORT ends the scan or its warm-up at once: a second one in the same
    // call (the interrupted READ's, then the pass's stop) would only cost
    // the unit another answer, a slow one a whole wait.
    if (took_abort()) {
        KESTRO_DEBUG(kSession, "the unit took ABORT already, so it is not sent again");
        return true;
    }
    auto taken = simple_command(kAbort);
    if (!taken) return err(std::move(taken).error());
    if (*taken) {
        abort_taken_in_ = call_;
    } else {
        KESTRO_DEBUG(kSession, "this unit has no ABORT");
    }
    return *taken;
}

Result<bool, ScannerError> Session::abort() {
    // Stopping a scan is not cut short by the interrupt that may have asked
    // for it: ABORT and the wait until the unit has stopped run as a stop of
    // the unit, so that a unit still busy after ABORT is waited for, not told
    // to stop once more; a second interrupt ends the stop.
    StopScope stopping;
    auto taken = send_abort();
    if (!taken || !*taken) return taken;
    KESTRO_TRY(wait_ready(limits::kLong));
    return true;
}

void Session::stop_scan() {
    auto stopped = abort();
    if (!stopped) report_scan_not_stopped(*this, kSession, stopped.error());
}

ScannerError Session::interrupted() {
    // Inside a stop of the unit, only a second interrupt gets here: the stop
    // is given up.
    if (stopping_unit()) {
        warn_stop_abandoned();
        return ScannerError::cancelled();
    }
    return stop_for_interrupt();
}

ScannerError Session::link_failure(LinkError e, uint8_t opcode) {
    const bool gone = e.is_io() && e.io_error().kind == IoErrorKind::NotConnected;
    if (gone || e.is_unanswered()) note_unanswered(opcode, gone);
    if (e.is_interrupted()) {
        if (stopping_unit()) {
            // Inside a stop only a further interrupt cuts a command off
            // (may_send keeps one that came before it from going out): the
            // unit had not answered it when the user gave up waiting, so it
            // counts as unanswered, as one that ran out its hurried limit
            // does, and the close that follows asks the unit once, briefly.
            if (user_interrupt_count() > 0) note_unanswered(opcode, false);
            warn_stop_abandoned();
            return ScannerError::cancelled();
        }
        // Cut off by the interrupt that ends the call, on its way: only the
        // stop that follows tells whether the unit still answers.
        cut_off_ = opcode;
        return stop_for_interrupt();
    }
    return ScannerError::transport(std::move(e));
}

void Session::note_unanswered(uint8_t opcode, bool took_none, bool late) {
    Unanswered& record = unanswered();
    if (user_interrupt_count() > 0) {
        // The user interrupted the call and the unit left this command
        // unanswered (on the pass-through, a command in flight that the link
        // cannot cut off ran out its limit), or answered it only past the
        // hurried limit: every further command of the call would wait as
        // long again, so the call sends it nothing more and the next open
        // stops what it left.
        if (!record.after_interrupt) {
            KESTRO_INFO(kSession,
                        late ? "interrupted while the unit answered late, so it is sent nothing more - the next open "
                               "recovers it"
                             : "interrupted while the unit did not answer, so it is sent nothing more - the next "
                               "open recovers it");
        }
        // Late only while every command noted was answered late.
        record.late = (record.after_interrupt ? record.late : true) && late;
        record.after_interrupt = true;
    }
    if (!stopping_unit()) return;
    // A unit that is gone, or took no command at all, is sent nothing more
    // while it is stopped; one that left a command unanswered is not sent
    // that command again.
    if (took_none) {
        record.took_none = true;
    } else if (std::find(record.in_stop.begin(), record.in_stop.end(), opcode) == record.in_stop.end()) {
        record.in_stop.push_back(opcode);
    }
}

Result<void, ScannerError> Session::may_send(uint8_t opcode) {
    const Unanswered& record = unanswered();
    // The record is this call's; an owner that marks no calls (begin_call)
    // still has the unit asked afresh once a call without an interrupt
    // comes.
    if (sends_nothing_more()) return err(ScannerError::cancelled());
    if (!stopping_unit()) {
        stop_abandoned_ = false;
        return {};
    }
    if (interrupt_requested()) {
        // A second interrupt gives the stop up before the unit answered
        // anything since the first cut a command of it off: that command
        // counts as unanswered, as it does when the stop's own command
        // meets no answer.
        if (cut_off_ && user_interrupt_count() > 0) note_unanswered(*cut_off_, false);
        warn_stop_abandoned();
        return err(ScannerError::cancelled());
    }
    if (record.took_none) {
        return err(ScannerError::transport(
            LinkError::io(IoErrorKind::NotConnected, "the unit took no command while it was being stopped")));
    }
    if (std::find(record.in_stop.begin(), record.in_stop.end(), opcode) != record.in_stop.end()) {
        return err(ScannerError::transport(LinkError::io(
            IoErrorKind::TimedOut,
            fmt::format("the unit gave no answer to command {:02X}h while it was being stopped", opcode))));
    }
    return {};
}

void Session::warn_stop_abandoned() {
    if (stop_abandoned_) return;
    stop_abandoned_ = true;
    // A unit that took ABORT has ended its scan; only the wait for it is
    // given up.
    if (took_abort()) {
        KESTRO_WARN(kSession, "interrupted again, so the unit, which took ABORT, is no longer waited for");
    } else {
        KESTRO_WARN(kSession, "interrupted again, so the unit is no longer being stopped - it may still be scanning");
    }
}

ScannerError Session::stop_for_interrupt() {
    KESTRO_INFO(kSession, "interrupted, so the unit is told to stop");
    // ABORT ends a scan or its warm-up at once. Mechanical work (a load, a
    // focus) goes on regardless, so its end is not waited for here: the
    // session's next command waits for it as for any unit that is not ready.
    // ABORT runs as a stop of the unit: only a second interrupt cuts it short.
    StopScope stopping;
    auto stopped = send_abort();
    if (!stopped) {
        KESTRO_WARN(kSession, "could not tell the unit to stop after the interrupt",
                    log::field("e", display_string(stopped.error())));
    }
    return ScannerError::cancelled();
}

}  // namespace kestro
