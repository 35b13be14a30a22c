// The data-type pages a session exchanges with the unit besides image data:
// frame tables, the perforation count, the Setup page, start-up exposures
// and the CCD correction data.
#include "session/data_pages.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "log/log.h"
#include "session/internal.h"
#include "session/session.h"
#include "util/text.h"

namespace kestro {

using namespace session_detail;

// Answers nothing for a type that has no wire code at all, before the per-type table is consulted.
// read_data_type makes two READs: the first at first_length to learn the announced size, the
// second of the whole page, then cuts the body to body_limit when that is not 0.
std::optional<ReadAddressing> read_addressing(DataType type) {
    const auto code = data_type_code(type);
    if (!code) return std::nullopt;
    // Command byte 4 of WhiteBalanceExposure and Setup is the window id,
    // filled in by the reader.
    switch (type) {
        case DataType::Cooperation: return ReadAddressing{*code, {0, 0}, 6, 0};
        case DataType::Boundary: return ReadAddressing{*code, {0, 3}, 10, 0};
        // AnalogGain keeps only the first 8 body bytes, however long the page the unit announces.
        case DataType::AnalogGain: return ReadAddressing{*code, {0, 3}, 6, 8};
        // Only the first 4 body bytes, one big-endian 32-bit word, are kept;
        // read_startup_exposures reads that word.
        case DataType::WhiteBalanceExposure: return ReadAddressing{*code, {0, 3}, 6, 4};
        case DataType::Setup: return ReadAddressing{*code, {0, 0}, 20, 0};
        case DataType::Perforation: return ReadAddressing{*code, {0, 0}, 10, 0};
        case DataType::Boundary2: return ReadAddressing{*code, {0, 3}, 10, 0};
        case DataType::CcdData: return ReadAddressing{*code, {0, 1}, 6, 0};
        default: return std::nullopt;
    }
}

// Lays out SEND(10): opcode 0x2A, the type's code in byte 2, the qualifier in byte 5, and the
// length big-endian in bytes 6 to 8.
std::optional<std::array<uint8_t, 10>> send_command_block(DataType type, std::size_t length) {
    uint8_t qualifier = 0;
    switch (type) {
        case DataType::Boundary:
        case DataType::Boundary2: qualifier = 3; break;
        case DataType::Setup: qualifier = 0; break;
        default: return std::nullopt;
    }
    // Past kMaxTransferLength the three length bytes would drop high bits. Within it, a length of
    // 0x012345 is written as 0x01, 0x23, 0x45.
    if (length > kMaxTransferLength) return std::nullopt;
    return std::array<uint8_t, 10>{0x2A,
                                   0x00,
                                   data_type_code(type).value_or(0),
                                   0x00,
                                   0x00,
                                   qualifier,
                                   static_cast<uint8_t>(length >> 16),
                                   static_cast<uint8_t>(length >> 8),
                                   static_cast<uint8_t>(length),
                                   0x00};
}

// Does no range check of its own: read_data refuses a length over kMaxTransferLength before
// building this block, so the three length bytes always carry it whole.
std::array<uint8_t, 10> read_command_block(uint8_t code, std::array<uint8_t, 2> qualifier, uint32_t length) {
    return {0x28,
            0x00,
            code,
            0x00,
            qualifier[0],
            qualifier[1],
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            0x80};
}

// The checks run in order: a type the unit does not offer is unsupported, and a page too long for
// one SEND is an InvalidInput transport error; only then does the command go out. Any cooperation
// records the executor gathered are dropped, so callers learn only success or the error.
Result<void, ScannerError> Session::send_data(DataType type, std::span<const uint8_t> page) {
    if (!caps_.features.offers_send(type)) {
        return err(ScannerError::unsupported("send data type",
                                             fmt::format("this unit does not offer {}", debug_string(type))));
    }
    const auto cdb = send_command_block(type, page.size());
    if (!cdb) {
        return err(ScannerError::transport(LinkError::io(
            IoErrorKind::InvalidInput, fmt::format("a SEND of {} bytes does not fit the command's {} bytes at most",
                                                   page.size(), kMaxTransferLength))));
    }
    // The hex of the block and the whole page is formatted only when debug logging for data is on.
    if (log::enabled(log::Level::Debug, kData)) {
        const std::string message =
            fmt::format("cdb for send {:02x} {} data {}", (*cdb)[2], lower_hex_list(*cdb), lower_hex_list(page));
        log::dispatch(log::Level::Debug, kData, message, {});
    }
    auto sent = execute_command(*cdb, DataPhase::out(page), limits::kCommand);
    if (!sent) return err(std::move(sent).error());
    return {};
}

Result<void, ScannerError> Session::send_frame_table(std::span<const Rect> rects) {
    std::vector<uint8_t> page;
    // KESTRO_READ returns the builder's error unchanged, so a table build_frame_table rejects
    // never reaches the unit.
    KESTRO_READ(page, build_frame_table(rects));
    auto sent = send_data(DataType::Boundary, page);
    if (!sent) {
        // A BadCdbField refusal of the SEND is read as the unit not taking a table of this size,
        // named by frame count and byte length; any other failure passes through as it came.
        if (is_refused(sent.error(), IllegalRequest::BadCdbField)) {
            return err(ScannerError::unsupported(
                "frame table",
                fmt::format("this unit would not take a {}-frame table of {} bytes", rects.size(), page.size())));
        }
        return err(std::move(sent).error());
    }
    // The session records the table only after the unit took it, so a failed send leaves the
    // earlier record in frame_table_.
    frame_table_ = SentFrameTable::boundary(std::vector<Rect>(rects.begin(), rects.end()));
    return {};
}

// Reads and parses the page without touching frame_table_; read_boundary2_cached is the variant
// that records the result.
Result<std::vector<FramePosition>, ScannerError> Session::read_boundary2() {
    DataPage page;
    KESTRO_READ(page, read_data_type(DataType::Boundary2));
    auto positions = parse_boundary_type2(page.body);
    if (!positions) return err(invalid_data(fmt::format("BoundaryType2 was {} bytes", page.body.size())));
    return std::move(*positions);
}

Result<std::vector<FramePosition>, ScannerError> Session::read_boundary2_cached() {
    std::vector<FramePosition> positions;
    KESTRO_READ(positions, read_boundary2());
    // The positions the unit reports replace whatever table the session had recorded, Boundary or
    // Boundary2.
    frame_table_ = SentFrameTable::boundary2(positions);
    return positions;
}

Result<void, ScannerError> Session::send_boundary2(std::span<const FramePosition> positions) {
    std::vector<uint8_t> page;
    KESTRO_READ(page, build_boundary_type2(positions));
    return send_data(DataType::Boundary2, page);
}

Result<void, ScannerError> Session::send_boundary2_cached(std::span<const FramePosition> positions) {
    KESTRO_TRY(send_boundary2(positions));
    // As with send_frame_table, the record changes only after a successful send.
    frame_table_ = SentFrameTable::boundary2(std::vector<FramePosition>(positions.begin(), positions.end()));
    return {};
}

Result<std::vector<PerforationInformation>, ScannerError> Session::read_perforation_info() {
    DataPage page;
    KESTRO_READ(page, read_data_type(DataType::Perforation));
    // The unit is waited for until ready before the page is parsed. A failed wait ends the call
    // with that error, discarding the page already read.
    KESTRO_TRY(wait_ready(limits::kAfterPerforation));
    auto readings = parse_perforation_info(page.body);
    if (!readings) return err(invalid_data(fmt::format("PerfInfo was {} bytes", page.body.size())));
    return std::move(*readings);
}

Result<SetupPage, ScannerError> Session::read_setup(uint8_t window_id) {
    DataPage page;
    // read_data_type places window_id in command byte 4 for Setup.
    KESTRO_READ(page, read_data_type(DataType::Setup, window_id));
    auto setup = parse_setup(page.body);
    if (!setup) return err(invalid_data(fmt::format("Setup was {} bytes", page.body.size())));
    return std::move(*setup);
}

// Answers one copy of each window, in the same order, with its exposure replaced by the unit's
// start-up value where that could be read.
Result<std::vector<Window>, ScannerError> Session::read_startup_exposures(std::span<const Window> windows) {
    std::vector<Window> answer;
    answer.reserve(windows.size());
    for (const Window& window : windows) {
        Window copy = window;
        auto read_exposure = [&]() -> Result<uint32_t, ScannerError> {
            DataPage page;
            KESTRO_READ(page, read_data_type(DataType::WhiteBalanceExposure, window.id));
            // body_limit keeps at most 4 bytes, so this yields at most one word. An empty body is
            // an error rather than a zero exposure.
            const auto words = decode_be_u32(page.body);
            if (words.empty()) {
                return err(invalid_data(fmt::format("WhiteBalanceExposure color {} was empty", window.id)));
            }
            return words.front();
        };
        auto missing = [&](const ScannerError& e) {
            KESTRO_DEBUG(kAutoexpose, "no start-up exposure for this channel", log::field("id", unsigned{window.id}),
                         log::field("e", display_string(e)));
        };
        auto exposure = read_exposure();
        // A window with no exposure of its own would be metered or scanned
        // from 0: its exposure is read once more, and a second failure ends
        // the call with that read's error.
        if (!exposure && window.exposure == 0) {
            missing(exposure.error());
            exposure = read_exposure();
            if (!exposure) {
                missing(exposure.error());
                return err(std::move(exposure).error());
            }
        }
        // Reached without an exposure only when the window already had a nonzero one: for example,
        // a window at 1200 whose read fails keeps 1200, and the failure is only logged.
        if (exposure) {
            KESTRO_DEBUG(kData, "start-up exposure", log::field("color", unsigned{window.id}),
                         log::field("exposure", *exposure));
            copy.exposure = *exposure;
        } else {
            missing(exposure.error());
        }
        answer.push_back(copy);
    }
    return answer;
}

// ccd_curves_owed_ marks curves that a pass reading CCD rows together still needs and that a later
// read_owed_ccd_curves should try again. A unit without a measurement page owes none.
Result<void, ScannerError> Session::fetch_ccd_curves() {
    if (!caps_.ccd_measurement) {
        ccd_curves_owed_ = false;
        return {};
    }
    auto page = read_data_type(DataType::CcdData);
    if (!page) {
        // A unit that describes its curves but does not offer the page has
        // none to give; any other failure leaves the curves owed, unless an
        // earlier read gave the session some.
        ccd_curves_owed_ = !ccd_correction_ && caps_.features.offers_read(DataType::CcdData);
        return err(std::move(page).error());
    }
    ccd_curves_owed_ = false;
    // Words are decoded before caps are checked again, since the read itself may have replaced
    // caps_.
    const auto words = decode_be_u16(page->body);
    // The read may have met a unit attention that replaced caps; read the
    // page that describes the curves only now.
    if (!caps_.ccd_measurement) return {};
    const CcdMeasurementPage& measurement = *caps_.ccd_measurement;
    // A unit that reports 0 lines at once is treated as reading one row.
    const std::size_t rows = std::max<std::size_t>(1, caps_.mechanics.lines_at_once);
    auto correction = ccd_row_correction(measurement, words, rows, 0);
    if (correction) {
        ccd_correction_ = std::make_shared<const CcdCorrection>(std::move(*correction));
        return {};
    }
    // The unit's own curves, read whole: not owed, the passes go uncorrected.
    KESTRO_WARN(kData, "the CCD curves do not match the page describing them, scanning uncorrected",
                log::field("curves", std::size_t{measurement.channels} *
                                         static_cast<std::size_t>(std::popcount(measurement.byte_4))),
                log::field("points", measurement.points.size()), log::field("got", words.size()));
    // Dropping the correction also discards curves from an earlier successful read, so no pass
    // applies curves that do not match the current description (channels times the set bits of
    // byte_4, e.g. 3 channels and two bits give 6 curves).
    ccd_correction_.reset();
    return {};
}

// Best effort: a failure is only logged, and whatever owed state fetch_ccd_curves left stands for
// read_owed_ccd_curves.
void Session::read_ccd_curves() {
    auto read = fetch_ccd_curves();
    if (!read) KESTRO_DEBUG(kData, "no CCD curves to correct with", log::field("e", display_string(read.error())));
}

Result<void, ScannerError> Session::read_owed_ccd_curves() {
    // Nothing is read again once the curves are held, or when the unit was found to have none to
    // give.
    if (!ccd_curves_owed_) return {};
    auto read = fetch_ccd_curves();
    if (read) return {};
    // The failed fetch cleared the debt: the unit does not offer the page, or curves from an
    // earlier read are kept, so the pass goes ahead.
    if (!ccd_curves_owed_) {
        KESTRO_DEBUG(kData, "no CCD curves to correct with", log::field("e", display_string(read.error())));
        return {};
    }
    KESTRO_WARN(kData, "the CCD curves could not be read, so a pass that reads the CCD rows together is refused",
                log::field("e", display_string(read.error())));
    // A link that failed says so itself; anything the unit answered is
    // named for what the pass lacks.
    if (read.error().kind() == ScannerError::Kind::Transport) return err(std::move(read).error());
    return err(ScannerError::unsupported(
        "ccd correction", fmt::format("a pass that reads the CCD rows together needs the unit's CCD curves, "
                                      "which could not be read: {}",
                                      display_string(read.error()))));
}

}  // namespace kestro
