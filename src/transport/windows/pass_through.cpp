#include "transport/windows/pass_through.h"

#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "log/log.h"
#include "transport/windows/scsiscan_cmd.h"
#include "util/byte_reader.h"
#include "util/interrupt.h"
#include "util/text.h"

namespace kestro {

namespace {

constexpr std::string_view kTarget = "kestro::transport::windows";

using still_image::kSenseLength;

// The autosense buffer read as fixed-format sense. The buffer is always the
// full 32 bytes; a driver that wrote another format is read the same way
// (the caller has warned about it).
Result<SenseData, DecodeError> parse_autosense(std::span<const uint8_t> raw) {
    ByteReader r(raw, 0);
    KESTRO_TRY(r.require(kSenseLength));
    uint8_t response = 0, flags = 0, sks = 0;
    uint32_t information = 0;
    SenseData s;
    KESTRO_READ(response, r.u8_at(0));
    KESTRO_READ(flags, r.u8_at(2));
    KESTRO_READ(information, r.u32_at(3));
    KESTRO_READ(s.asc, r.u8_at(12));
    KESTRO_READ(s.ascq, r.u8_at(13));
    KESTRO_READ(sks, r.u8_at(15));
    s.raw.assign(raw.begin(), raw.end());
    if ((response & 0x80) != 0) s.information = information;
    s.sense_key_specific = sks;
    s.ili = (flags & 0x20) != 0;
    s.key = flags & 0x0F;
    return s;
}

Result<SenseData, LinkError> read_autosense(std::span<const uint8_t> raw) {
    KESTRO_DEBUG(kTarget, "raw sense buffer", log::field("sense_raw", decimal_list(raw)));
    if (!raw.empty() && (raw[0] & 0x7E) != 0x70) {
        KESTRO_WARN(kTarget, "autosense buffer is not fixed-format", log::field("response_code", raw[0]));
    }
    auto sense = parse_autosense(raw);
    if (!sense)
        return err(LinkError::io(IoErrorKind::InvalidData, "autosense buffer: " + display_string(sense.error())));
    return std::move(sense).value();
}

IoErrorKind kind_of_os_error(uint32_t code) {
    namespace si = still_image;
    switch (code) {
        case si::kErrorFileNotFound:
        case si::kErrorPathNotFound: return IoErrorKind::NotFound;
        case si::kErrorAccessDenied: return IoErrorKind::PermissionDenied;
        case si::kErrorBrokenPipe: return IoErrorKind::BrokenPipe;
        case si::kErrorDeviceNotConnected: return IoErrorKind::NotConnected;
        case si::kErrorInvalidParameter: return IoErrorKind::InvalidInput;
        case si::kErrorSemTimeout:
        case si::kErrorTimeout: return IoErrorKind::TimedOut;
        default: return IoErrorKind::Other;
    }
}

}  // namespace

IoError io_error_from_os(uint32_t code) {
    return IoError::from_os(static_cast<int>(code), kind_of_os_error(code), still_image::describe_error(code));
}

Result<std::u16string, IoError> utf16_path(const std::string& path) {
    const auto invalid = [] { return err(IoError::make(IoErrorKind::InvalidInput, "device path is not valid UTF-8")); };
    std::u16string out;
    out.reserve(path.size());
    std::size_t i = 0;
    while (i < path.size()) {
        const auto b0 = static_cast<uint8_t>(path[i]);
        if (b0 == 0) return err(IoError::make(IoErrorKind::InvalidInput, "device path contains a NUL character"));
        std::size_t length;
        char32_t cp;
        if (b0 < 0x80) {
            length = 1;
            cp = b0;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07;
        } else {
            return invalid();
        }
        if (path.size() - i < length) return invalid();
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<uint8_t>(path[i + k]);
            if ((b & 0xC0) != 0x80) return invalid();
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogate halves and values past U+10FFFF.
        if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp > 0x10FFFF) {
            return invalid();
        }
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
        i += length;
    }
    return out;
}

Result<std::unique_ptr<PassThroughTransport>, IoError> open_pass_through(const std::string& path) {
    auto wide = utf16_path(path);
    if (!wide) return err(std::move(wide).error());
    still_image::Handle handle = still_image::open_device(wide->c_str());
    if (!handle.is_open()) return err(io_error_from_os(still_image::last_error()));
    KESTRO_DEBUG(kTarget, "Opened scanner", log::field("path", path));
    return std::make_unique<PassThroughTransport>(std::move(handle));
}

PassThroughTransport::PassThroughTransport(still_image::Handle handle) : handle_(std::move(handle)) {}

Result<CommandOutcome, LinkError> PassThroughTransport::execute(std::span<const uint8_t> cdb, DataPhase data,
                                                                Duration /*timeout*/) {
    namespace si = still_image;
    const log::Span span = log::Span::lazy(log::Level::Info, kTarget, "execute", [&] {
        return std::vector<log::Field>{log::field("cdb", decimal_list(cdb)), log::field("data", to_string(data))};
    });

    // An interrupted call sends nothing more. A command in flight is not
    // cut off: the driver's own time-out bounds it.
    if (interrupt_requested()) return err(LinkError::interrupted());
    // Nor can the wait for a unit that did not answer in time be held to
    // the hurried limit, so such a unit is asked nothing: the next open
    // recovers it.
    if (asking_quiet_unit()) {
        return err(LinkError::io(IoErrorKind::Unsupported,
                                 "this link cannot cut a wait short, so a unit that did not answer in time is sent "
                                 "nothing"));
    }
    if (cdb.size() > si::kMaxCdbLength) {
        return err(LinkError::io(IoErrorKind::InvalidInput, "SCSISCAN_CMD carries at most a 16-byte CDB"));
    }
    if (data.size() > std::numeric_limits<uint32_t>::max()) {
        return err(LinkError::io(IoErrorKind::InvalidInput, "SCSISCAN_CMD carries at most a 4 GiB data phase"));
    }
    const auto length = static_cast<uint32_t>(data.size());

    uint8_t srb_status = 0;
    std::array<uint8_t, kSenseLength> sense{};
    si::ScsiscanCmd cmd;
    cmd.size = sizeof(si::ScsiscanCmd);
    cmd.srb_flags = data.is_in() ? si::kSrbFlagsDataIn : data.is_out() ? si::kSrbFlagsDataOut : si::kSrbFlagsNoData;
    cmd.cdb_length = static_cast<uint8_t>(cdb.size());
    cmd.sense_length = static_cast<uint8_t>(kSenseLength);
    cmd.transfer_length = length;
    if (!cdb.empty()) std::memcpy(cmd.cdb, cdb.data(), cdb.size());
    cmd.p_srb_status = &srb_status;
    cmd.p_sense_buffer = sense.data();

    // The data phase's buffer is the output buffer in both directions; for
    // data out the driver only reads it.
    void* buffer = data.is_in()    ? static_cast<void*>(data.in_buffer().data())
                   : data.is_out() ? const_cast<uint8_t*>(data.out_bytes().data())
                                   : nullptr;

    uint32_t returned = 0;
    int attempt = 0;
    const TimePoint sent = clock().now();
    while (!handle_.io_control(si::kIoctlScsiscanCmd, &cmd, sizeof cmd, buffer, length, returned)) {
        const uint32_t error = si::last_error();
        if (error != si::kErrorWorkingSetQuota || attempt >= kQuotaRetries) {
            return err(LinkError::io(io_error_from_os(error)));
        }
        ++attempt;
        KESTRO_DEBUG(kTarget, "Working set quota exceeded, retrying", log::field("attempt", attempt));
        if (!clock().sleep_watching(kQuotaRetryDelay)) return err(LinkError::interrupted());
    }
    // The driver's wait cannot be cut short: in a hurried stop, an answer
    // that came past the hurried limit is counted, and the caller takes the
    // unit as not answering from then on.
    if (hurrying_stop() && clock().now() - sent >= kHurriedAnswerLimit) count_late_answer();
    KESTRO_TRACE(kTarget, "SCSISCAN_CMD completed", log::field("srb_status", fmt::format("0x{:02x}", srb_status)),
                 log::field("returned", returned), log::field("attempt", attempt));

    // A count past the data phase would send callers reading beyond their
    // buffer; no driver can have moved more bytes than it was given room for.
    if (returned > length) {
        return err(
            LinkError::io(IoErrorKind::InvalidData,
                          fmt::format("driver returned {} bytes for a data phase of {} bytes", returned, length)));
    }

    const bool autosense = (srb_status & si::kSrbAutosenseValid) != 0;
    CommandOutcome outcome;
    outcome.transferred = returned;
    switch (srb_status & si::kSrbStatusMask) {
        case si::kSrbStatusSuccess: outcome.status = ScsiStatus::good(); break;
        case si::kSrbStatusError:
            // The record always asks for sense, so a CHECK CONDITION comes
            // back with autosense. An error without it is the status that
            // carries no sense: the unit's RESERVATION CONFLICT (another
            // host holds it), which the record cannot carry as such.
            outcome.status = autosense ? ScsiStatus::check_condition() : ScsiStatus::reservation_conflict();
            break;
        case si::kSrbStatusBusy: outcome.status = ScsiStatus::busy(); break;
        default:
            return err(
                LinkError::io(IoErrorKind::Other, fmt::format("SCSI bus fault: srb_status {:#04x}", srb_status)));
    }
    if (autosense) {
        auto parsed = read_autosense(sense);
        if (!parsed) return err(std::move(parsed).error());
        outcome.sense = std::move(parsed).value();
    }
    return outcome;
}

}  // namespace kestro
