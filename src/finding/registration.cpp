/*
 * Amends a perforation-counting unit's measured frame table with a rectangle's top before that
 * frame is used. register_frame takes the measured table the session keeps, or reads it. It maps
 * the top to a thumbnail line, takes the perforation reading of that line from a fresh read,
 * replaces or adds the entry for that top in a local copy, and sends the copy.
 */
#include "finding/registration.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "finding/thumbnail.h"
#include "log/log.h"
#include "protocol/codes.h"
#include "session/session.h"
#include "util/text.h"

namespace kestro {

namespace {

// The log target keeps the name it had when this code lived in src/scan/.
constexpr const char* kTarget = "kestro::scan::framing";

}  // namespace

Result<bool, ScannerError> register_frame(Session& session, const Rect& rect) {
    const UnitCapabilities& caps = session.caps();
    // These units position frames without a perforation-paired table, so there is nothing to
    // register: false, not an error.
    if (caps.mechanics.publishes_frame_table() || !caps.features.offers_read(DataType::Perforation)) return false;

    // Always the measured table, never an amended copy sent earlier: that
    // copy is not kept in the session.
    std::vector<FramePosition> table;
    if (const auto* kept = session.frame_table().boundary2()) {
        table = *kept;
    } else {
        auto read = session.read_boundary2_cached();
        // A table that cannot be read makes registration not apply rather than failing the
        // command.
        if (!read) {
            KESTRO_DEBUG(kTarget, "no frame table to register against", log::field("e", display_string(read.error())));
            return false;
        }
        table = std::move(*read);
    }
    if (table.empty()) return false;
    // A top already in the table needs no amendment.
    if (std::any_of(table.begin(), table.end(), [&](const FramePosition& p) { return p.top == rect.top; })) {
        return false;
    }

    auto readings = session.read_perforation_info();
    if (!readings) return err(std::move(readings).error());

    uint64_t num = 0;
    uint64_t den = 1;
    // The address-to-line scale: the measured column scale when there is one, 1:1 without a
    // thumbnail minimum, otherwise optical / thumbnail dpi. For example, 4000 / 500 gives 8, so a
    // top 800 addresses past the first maps to line (800 + 4) / 8 = 100.
    if (const auto scale = measure_column_scale(caps, *readings)) {
        num = std::max<uint64_t>(scale->num, 1);
        den = std::max<uint64_t>(scale->den, 1);
    } else if (caps.mechanics.thumbnail_min_dpi == 0) {
        num = 1;
    } else {
        const auto optical = std::max(caps.mechanics.x.optical_dpi, caps.mechanics.y.optical_dpi);
        num = static_cast<uint16_t>(optical / caps.mechanics.thumbnail_min_dpi);
        if (num < 2) num = 1;
    }

    const uint64_t first = caps.mechanics.y.first_origin;
    const uint64_t d = rect.top > first ? rect.top - first : 0;
    const uint64_t line = (den * d + num / 2) / num;
    // A top past the lines the last pass measured has no reading to pair with it.
    if (line >= readings->size()) {
        return err(ScannerError::unsupported(
            "frame registration",
            fmt::format(
                "a frame at {} needs the perforation reading of thumbnail line {}, and the last pass measured {}",
                rect.top, line, readings->size())));
    }

    const PerforationInformation& reading = (*readings)[line];
    replace_by_top(table, FramePosition{rect.top, reading.perf_number, reading.perf_decimal, reading.pulse_number});
    KESTRO_DEBUG(kTarget, "registered a frame off the table", log::field("top", rect.top), log::field("line", line),
                 log::field("perf", debug_string(reading)));

    auto sent = session.send_boundary2(table);
    if (!sent) return err(std::move(sent).error());
    return true;
}

}  // namespace kestro
