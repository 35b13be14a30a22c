// CapabilitiesSnapshot: the few values of a unit's capabilities that a Python
// caller gets through Session.capabilities, copied out of UnitCapabilities
// and worked out once (the model, the framing mechanism, the reading modes by
// name). A plain value: it refers to nothing and never changes. Nothing here
// touches Python, so the projection can be checked in plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/model.h"
#include "finding/finder.h"
#include "protocol/caps/caps.h"
#include "protocol/codes.h"
#include "protocol/flags.h"
#include "util/text.h"

namespace kestro::py {

struct CapabilitiesSnapshot {
    std::string vendor;
    std::string product;
    std::string revision;
    std::optional<std::string> model;  // the model named in the product text
    std::pair<uint16_t, uint16_t> x_dpi_range;
    std::pair<uint16_t, uint16_t> y_dpi_range;
    uint16_t optical_dpi = 0;
    uint8_t max_frames = 0;
    std::pair<uint16_t, uint16_t> thumbnail_dpi;  // (smallest, largest); (0, 0) without a thumbnail
    std::pair<uint16_t, uint16_t> focus_range;
    uint8_t max_samples = 1;
    FramingMechanism framing = FramingMechanism::Address;
    bool thumbnail = false;
    bool multi_line = false;
    bool eject = false;
    bool autofocus = false;
    bool hardware_metering = false;
    std::vector<std::string> interleavings;
};

// Most readings of one line a pass may take when the unit reads lines more
// than once.
inline constexpr uint8_t kMaxSamplesMultiReading = 16;

// "published", "thumbnail", "perforation" or "address".
constexpr std::string_view framing_name(FramingMechanism mechanism) noexcept {
    switch (mechanism) {
        case FramingMechanism::Published: return "published";
        case FramingMechanism::Thumbnail: return "thumbnail";
        case FramingMechanism::Perforation: return "perforation";
        case FramingMechanism::Address: return "address";
    }
    return "address";
}

// The names of the interleaving flags set in `bits`, in table order and in
// lower case ("line_without_distance"); bits no flag names are left out.
inline std::vector<std::string> interleaving_names(ColorInterleaving bits) {
    std::vector<std::string> names;
    for (const FlagName& flag : ColorInterleaving::names) {
        if ((bits.bits() & flag.bits) == 0) continue;
        names.push_back(ascii_lower(flag.name));
    }
    return names;
}

inline CapabilitiesSnapshot snapshot_capabilities(const UnitCapabilities& caps) {
    const MechanicsPage& m = caps.mechanics;
    const ReadingPage& r = caps.reading;
    CapabilitiesSnapshot s;
    s.vendor = caps.identity.vendor;
    s.product = caps.identity.product;
    s.revision = caps.identity.revision;
    const ScannerModel model = caps.model();
    if (model != ScannerModel::Unknown) s.model = std::string(model_name(model));
    s.x_dpi_range = {m.x.min_dpi, m.x.max_dpi};
    s.y_dpi_range = {m.y.min_dpi, m.y.max_dpi};
    s.optical_dpi = m.x.optical_dpi;
    s.max_frames = m.max_frames;
    s.thumbnail_dpi = {m.thumbnail_min_dpi, m.thumbnail_max_dpi};
    s.focus_range = {m.focus_min, m.focus_max};
    s.max_samples = r.scan_modes.contains(ScanMode::MULTI_READING) ? kMaxSamplesMultiReading : 1;
    s.framing = framing_mechanism(caps);
    s.thumbnail = s.framing == FramingMechanism::Thumbnail || s.framing == FramingMechanism::Perforation;
    s.multi_line = m.lines_at_once > 1 && r.interleavings.contains(ColorInterleaving::MULTILINE_SIMULTANEOUS);
    const auto offers = [&](OperationCode op) {
        return operation_for_code(caps.features.operations, operation_code_byte(op)).has_value();
    };
    s.eject = offers(OperationCode::Unload);
    s.autofocus = offers(OperationCode::AutoFocus);
    s.hardware_metering = r.scan_kinds.intersects(ScanKind::AE | ScanKind::AE_WB);
    s.interleavings = interleaving_names(r.interleavings);
    return s;
}

}  // namespace kestro::py
