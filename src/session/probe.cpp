/*
 * Identifies a scanner and reads its capabilities with INQUIRY, sending every command through the
 * caller's SendCommand. inquiry sends one command and screens its sense. read_vpd_page checks the
 * header of a vital product data page. probe_unit reads the standard data, then each capability
 * page in a fixed order, into one UnitCapabilities.
 */
#include "session/probe.h"

#include <algorithm>

#include <fmt/format.h>

#include "device/identity.h"
#include "error/sense.h"
#include "log/log.h"
#include "session/executor.h"
#include "session/internal.h"
#include "util/text.h"

namespace kestro {

using namespace session_detail;

namespace {

constexpr std::size_t kStandardInquiryBytes = 36;
constexpr uint8_t kVpdAllocation = 255;

}  // namespace

Result<std::vector<uint8_t>, ScannerError> inquiry(const SendCommand& send, bool evpd, uint8_t page, uint8_t allocation,
                                                   Duration limit) {
    // Six-byte INQUIRY: the EVPD bit and page code are set only for a VPD read, so a standard
    // inquiry sends page 0 whatever `page` is; the allocation length caps what the unit may
    // return.
    const std::array<uint8_t, 6> cdb = {
        0x12,       static_cast<uint8_t>(evpd ? 1 : 0),      static_cast<uint8_t>(evpd ? page : 0), 0x00,
        allocation, static_cast<uint8_t>(evpd ? 0x80 : 0x00)};
    std::vector<uint8_t> buffer(allocation, 0);
    auto issued = send(cdb, DataPhase::in(buffer), limit);
    if (!issued) return err(std::move(issued).error());
    const CommandOutcome& outcome = *issued;
    const SenseClass cls = classify_sense(outcome);
    // A command that completed still fails here unless its sense is none or recovered.
    if (cls.kind() != SenseClass::Kind::None && cls.kind() != SenseClass::Kind::Recovered) {
        return err(error_from_sense(cls, outcome.sense));
    }
    // The buffer is cut to what the unit moved, never past the allocation: 36 bytes asked and 20
    // transferred answers 20.
    buffer.resize(std::min<std::size_t>(outcome.transferred, allocation));
    return buffer;
}

Result<VpdPage, ScannerError> read_vpd_page(const SendCommand& send, uint8_t page) {
    auto bytes = inquiry(send, true, page, kVpdAllocation, limits::kCommand);
    if (!bytes) return err(std::move(bytes).error());
    KESTRO_TRACE(kProbe, "vpd", log::field("page", fmt::format("{:02X}h", page)),
                 log::field("bytes", join(hex_strings(*bytes), " ")));
    // A page shorter than the four-byte header, or whose second byte names another page, is a
    // decode error rather than a page.
    if (bytes->size() < 4) return err(error_from_decode(DecodeError::truncated(page, 4, bytes->size())));
    if ((*bytes)[1] != page) {
        return err(error_from_decode(DecodeError::bad_field(page, 1, "page code", (*bytes)[1])));
    }
    return VpdPage{std::move(bytes).value(), page};
}

Result<UnitCapabilities, ScannerError> probe_unit(const SendCommand& send) {
    // Each page is read and parsed in turn; a failure ends the probe with
    // nothing of it kept.
    std::vector<uint8_t> standard;
    KESTRO_READ(standard, inquiry(send, false, 0, kStandardInquiryBytes, limits::kLong));
    auto identity = parse_inquiry(standard, standard.size());
    if (!identity) return err(error_from_decode(std::move(identity).error()));
    // A readable answer from something other than a connected scanner (nonzero qualifier or
    // another device type) ends the probe as not found, before any VPD page is asked for.
    if (identity->qualifier != 0 || identity->device_type != kScannerDeviceType) return err(ScannerError::not_found());

    UnitCapabilities caps;
    caps.identity = std::move(identity).value();

    VpdPage page;
    KESTRO_READ(page, read_vpd_page(send, kMechanicsPage));
    auto mechanics = parse_mechanics_page(page);
    if (!mechanics) return err(error_from_decode(std::move(mechanics).error()));
    caps.mechanics = std::move(mechanics).value();

    // The frame table page is asked for only when the mechanics page says one exists; otherwise
    // published_frames keeps its default.
    if (caps.mechanics.publishes_frame_table()) {
        KESTRO_READ(page, read_vpd_page(send, kPublishedFramesPage));
        auto frames = parse_published_frames(page);
        if (!frames) return err(error_from_decode(std::move(frames).error()));
        caps.published_frames = std::move(frames).value();
    }

    KESTRO_READ(page, read_vpd_page(send, kFeaturesPage));
    auto features = parse_features_page(page);
    if (!features) return err(error_from_decode(std::move(features).error()));
    caps.features = std::move(features).value();
    KESTRO_DEBUG(kProbe, "features", log::field("page_length", unsigned{caps.features.page_length}),
                 log::field("cooperation", debug_string(caps.features.cooperation)),
                 log::field("execute", fmt_offered_operations(caps.features)));

    KESTRO_READ(page, read_vpd_page(send, kReadingPage));
    auto reading = parse_reading_page(page);
    if (!reading) return err(error_from_decode(std::move(reading).error()));
    caps.reading = std::move(reading).value();

    auto ccd = read_vpd_page(send, kCcdMeasurementPage);
    if (ccd) {
        auto measurement = parse_ccd_measurement_page(*ccd);
        if (!measurement) return err(error_from_decode(std::move(measurement).error()));
        caps.ccd_measurement = std::move(measurement).value();
    } else {
        const ScannerError& e = ccd.error();
        // A missing CCD measurement page is tolerated only when the unit itself rejected the
        // command. A transport error, another device fault or a page that fails to parse still
        // ends the probe.
        if (e.kind() != ScannerError::Kind::Device || e.fault().rejected() == nullptr)
            return err(std::move(ccd).error());
        KESTRO_DEBUG(kProbe, "this unit has no CCD measurement page");
    }
    return caps;
}

}  // namespace kestro
