/*
 * Finds the frames on the loaded holder. run_frame_discovery asks framing_mechanism which of four
 * ways the unit's capabilities call for. Published and Address frames are computed from the
 * capabilities alone, with no commands sent. Thumbnail and Perforation first settle a film format,
 * take a thumbnail pass into the caller's planes and measure the strip. The measured table is then
 * sent back to the unit, and a failed send ends discovery even though frames were found.
 * frame_length_for turns a format's nominal length into film addresses; the measuring paths use it
 * as the expected frame length.
 */
#include "finding/finder.h"

#include <algorithm>
#include <utility>

#include "finding/thumbnail.h"
#include "log/log.h"
#include "protocol/codes.h"
#include "session/frame_windows.h"
#include "session/pass.h"
#include "session/session.h"

namespace kestro {

namespace {

// The log target keeps the name it had when this code lived in src/scan/.
constexpr const char* kTarget = "kestro::scan::framing";

// Logged before measuring, so the log shows the length the strip fit was asked for.
uint32_t logged_frame_length(const UnitCapabilities& caps, const FilmFormat& format) {
    const uint32_t length = frame_length_for(caps, format);
    KESTRO_INFO(kTarget, "frame length", log::field("format", fmt_film_format_debug(format)),
                log::field("length", length));
    return length;
}

void log_thumbnail(const PassResult& pass) {
    KESTRO_DEBUG(kTarget, "thumbnail", log::field("rows", pass.pixels), log::field("cols", pass.lines),
                 log::field("complete", pass.complete));
}

}  // namespace

// Each published length is rounded up to a whole number of blocks; for example, with block 8 a
// length of 1001 becomes 1008. A block of 0 or 1 leaves lengths as they are.
Result<Discovery, ScannerError> frames_from_published(const UnitCapabilities& caps) {
    // Rounded in 64 bits, so that a length near the top of its range that the
    // rounding takes past the stage is refused instead of wrapping round to
    // a short frame.
    const uint64_t block = uint64_t{caps.mechanics.line_gap} * caps.mechanics.lines_at_once;
    Discovery found;
    // A unit that publishes no list yields an empty success, not an error.
    if (!caps.published_frames) return found;
    for (const PublishedFrame& entry : *caps.published_frames) {
        uint64_t length = entry.length;
        if (block >= 2 && length % block != 0) length += block - length % block;
        // The first refused length ends the whole discovery; the frames already built are dropped.
        if (auto refused = check_frame_length(length, caps.mechanics.y.extent)) return err(std::move(*refused));
        // The narrowing cast comes after check_frame_length has passed the length against the Y
        // extent.
        found.frames.push_back(
            Rect{entry.top, entry.left, entry.top + static_cast<uint32_t>(length), entry.left + entry.width});
    }
    KESTRO_INFO(kTarget, "published frames", log::field("frames", found.frames.size()));
    return found;
}

// Frames are laid one pitch apart, where the pitch is the Y axis's extent, while each frame's
// length comes from fit_length_to_axis.
Result<Discovery, ScannerError> frames_from_addresses(const UnitCapabilities& caps) {
    const AxisRange& y = caps.mechanics.y;
    const uint32_t pitch = y.extent;
    const uint32_t length = fit_length_to_axis(caps, pitch);
    // A zero length means no frame fits. The error is the refusal check_frame_length gives for
    // zero, which this line expects to be present.
    if (length == 0) return err(*check_frame_length(0, 0));
    // The span is taken in 64 bits and is 0 when the last origin is not past the first.
    const uint64_t span = y.last_origin > y.first_origin ? uint64_t{y.last_origin} - y.first_origin : 0;
    // For example, first origin 0, last 2999 and pitch 1000 give 3000 / 1000 = 3 frames, at tops
    // 0, 1000 and 2000. At least one frame is always laid.
    const uint64_t count = std::max<uint64_t>(1, (span + 1) / pitch);
    KESTRO_DEBUG(kTarget, "framed from the address page", log::field("count", count), log::field("pitch", pitch),
                 log::field("extent", length));
    Discovery found;
    const uint32_t left = caps.mechanics.x.first_origin;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t top = y.first_origin + static_cast<uint32_t>(i) * pitch;
        found.frames.push_back(Rect{top, left, top + length, left + caps.mechanics.x.extent});
    }
    return found;
}

namespace {

// The Thumbnail path. Its table goes through send_frame_table, and only when the fit found frames;
// an empty table is not sent.
Result<Discovery, ScannerError> by_thumbnail(Session& session, const FilmFormat& format, Planes& planes,
                                             const ProgressCallback& progress) {
    const UnitCapabilities& caps = session.caps();
    auto pass = thumbnail_pass(session, planes, progress);
    if (!pass) return err(std::move(pass).error());
    log_thumbnail(*pass);
    const uint32_t length = logged_frame_length(caps, format);

    auto measured = measure_strip_plain(caps, *pass, planes, length);
    if (!measured) return err(std::move(measured).error());
    if (!measured->frames.empty()) {
        auto sent = session.send_frame_table(measured->frames);
        if (!sent) return err(std::move(sent).error());
    }
    KESTRO_INFO(kTarget, "detected frames", log::field("frames", measured->frames.size()));
    Discovery found;
    found.frames = std::move(measured->frames);
    found.thumbnail = std::move(*pass);
    found.column_scale = measured->scale;
    found.contrast = measured->contrast;
    return found;
}

// The Perforation path. Its positions are sent through send_boundary2_cached and then turned into
// rectangles here.
Result<Discovery, ScannerError> by_perforation(Session& session, const FilmFormat& format, Planes& planes,
                                               const ProgressCallback& progress) {
    const UnitCapabilities& caps = session.caps();
    // The Perforation page and the measured table are read before the pass
    // and dropped; only a failure of the first ends discovery.
    if (auto before = session.read_perforation_info(); !before) return err(std::move(before).error());
    (void)session.read_boundary2();

    auto pass = thumbnail_pass(session, planes, progress);
    if (!pass) return err(std::move(pass).error());
    log_thumbnail(*pass);
    const uint32_t length = logged_frame_length(caps, format);

    // The readings taken after the pass are the ones measured.
    auto readings = session.read_perforation_info();
    if (!readings) return err(std::move(readings).error());
    auto measured = measure_strip_perforated(caps, *pass, planes, *readings, length);
    if (!measured) return err(std::move(measured).error());
    if (!measured->frames.empty()) {
        auto sent = session.send_boundary2_cached(measured->frames);
        if (!sent) return err(std::move(sent).error());
    }
    Discovery found;
    // The length the measurement found wins, and the format's nominal length is used only when
    // none was found.
    found.frames = rects_from_positions(measured->frames, caps.mechanics.x.first_origin, caps.mechanics.x.extent,
                                        measured->frame_length.value_or(length));
    KESTRO_INFO(kTarget, "detected frames", log::field("frames", found.frames.size()));
    found.thumbnail = std::move(*pass);
    found.column_scale = measured->scale;
    found.contrast = measured->contrast;
    return found;
}

}  // namespace

const char* to_string(FramingMechanism mechanism) {
    switch (mechanism) {
        case FramingMechanism::Published: return "Published";
        case FramingMechanism::Thumbnail: return "Thumbnail";
        case FramingMechanism::Perforation: return "Perforation";
        case FramingMechanism::Address: return "Address";
    }
    // Reached only for a value outside the four enumerators.
    return "Address";
}

// For units that publish a frame table, one invalid entry or an empty list rules out Published.
// They then go to Thumbnail when the unit offers thumbnail scans with a non-zero minimum
// resolution, and to Address otherwise. Units that publish no table go to Perforation when they
// offer the perforation read, and to Address otherwise.
FramingMechanism framing_mechanism(const UnitCapabilities& caps) {
    if (caps.mechanics.publishes_frame_table()) {
        const auto& list = caps.published_frames;
        if (list && !list->empty() &&
            std::all_of(list->begin(), list->end(), [](const PublishedFrame& f) { return f.valid; })) {
            return FramingMechanism::Published;
        }
        if (caps.reading.scan_kinds.contains(ScanKind::THUMBNAIL) && caps.mechanics.thumbnail_min_dpi != 0) {
            return FramingMechanism::Thumbnail;
        }
        return FramingMechanism::Address;
    }
    return caps.features.offers_read(DataType::Perforation) ? FramingMechanism::Perforation : FramingMechanism::Address;
}

uint32_t frame_length_for(const UnitCapabilities& caps, const FilmFormat& format) {
    const uint64_t nominal = nominal_frame_length(format);
    // Rounds to the nearest address by adding half of 4000. For example, 2700 dpi and a nominal
    // 1001 give (2702700 + 2000) / 4000 = 676.
    return static_cast<uint32_t>((uint64_t{caps.mechanics.y.optical_dpi} * nominal + 2000) / 4000);
}

std::vector<Rect> rects_from_positions(std::span<const FramePosition> positions, uint32_t x_origin, uint32_t x_extent,
                                       uint32_t frame_length) {
    std::vector<Rect> rects;
    // Each position yields one rectangle, in the given order, with no clipping to the axis.
    rects.reserve(positions.size());
    for (const FramePosition& p : positions) {
        rects.push_back(Rect{p.top, x_origin, p.top + frame_length, x_origin + x_extent});
    }
    return rects;
}

Result<Discovery, ScannerError> run_frame_discovery(Session& session, const std::optional<FilmFormat>& format,
                                                    Planes& planes, const ProgressCallback& progress) {
    const FramingMechanism mechanism = framing_mechanism(session.caps());
    KESTRO_DEBUG(kTarget, "frame discovery", log::field("mechanism", to_string(mechanism)));
    switch (mechanism) {
        case FramingMechanism::Published: return frames_from_published(session.caps());
        case FramingMechanism::Address: return frames_from_addresses(session.caps());
        case FramingMechanism::Thumbnail:
        case FramingMechanism::Perforation: break;
    }
    // Only the measuring paths need a film format, so the caller's optional format is settled only
    // here.
    auto chosen = film_format_for_holder(format, session.caps());
    if (!chosen) return err(std::move(chosen).error());
    return mechanism == FramingMechanism::Thumbnail ? by_thumbnail(session, *chosen, planes, progress)
                                                    : by_perforation(session, *chosen, planes, progress);
}

}  // namespace kestro
