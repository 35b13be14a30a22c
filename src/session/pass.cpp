#include "session/pass.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "device/model.h"
#include "session/frame_windows.h"
#include "session/session.h"
#include "session/window.h"

namespace kestro {

namespace {

// Whether a pass over these windows reads several CCD rows at once, the rows
// its decoder corrects with the unit's curves.
bool reads_ccd_rows_together(const UnitCapabilities& caps, std::span<const Window> windows) {
    return !windows.empty() && windows.front().interleaving.contains(ColorInterleaving::MULTILINE_SIMULTANEOUS) &&
           caps.mechanics.lines_at_once >= 2;
}

}  // namespace

Result<PassResult, ScannerError> run_pass_sequence(Session& session, std::span<const Window> windows,
                                                   Duration ready_limit, Planes& planes,
                                                   const ProgressCallback& progress, std::string_view stage,
                                                   uint64_t pass_number, PassSamples samples) {
    // Curves the session could not read at open are read again before such a
    // pass; rows that cannot be corrected are never answered as a scan.
    if (reads_ccd_rows_together(session.caps(), windows)) KESTRO_TRY(session.read_owed_ccd_curves());
    auto started = session.start_scan(windows, ready_limit);
    if (!started) return err(std::move(started).error());
    ScanStart start = std::move(started).value();
    const ImageLayout layout = start.layout;
    const uint64_t total = pass_bytes(layout);
    // This pass's own share: the curves stay alive for the pass even if the
    // session replaces its correction meanwhile, and go back when it ends.
    std::shared_ptr<const CcdCorrection> curves = session.ccd_correction();

    auto made = new_decoder(layout);
    if (!made) {
        stop_started_scan(session, layout);
        return err(std::move(made).error());
    }
    Decoder decoder = std::move(made).value();
    // Only a CCD read several rows at a time has rows to correct against each other.
    const bool simultaneous = (layout.interleaving & ColorInterleaving::MULTILINE_SIMULTANEOUS.bits()) != 0;
    if (simultaneous && decoder.lines_at_once() >= 2 && curves) decoder.attach_ccd_correction(curves);
    if (samples == PassSamples::FullRange) decoder.stretch_to_full_range(layout.bits);
    reset_planes(planes, decoder);

    ReadCounters counters;
    Duration idle{0};
    Duration decode_time{0};
    StripCursor cursor;
    auto piped = run_pass_pipeline(PassPipeline{session, layout, counters, idle, cursor, decoder, planes, decode_time,
                                                progress, total, stage, pass_number});
    if (!piped) return err(std::move(piped).error());

    const PassStats stats = pass_stats(decoder, counters, decode_time, idle);
    log_pass_stats(stats);
    return PassResult{std::move(start.layout), std::move(start.cooperations),
                      decoder.blocks_done(),   decoder.pixels(),
                      decoder.lines(),         stats.complete};
}

Result<PassResult, ScannerError> scan_pass(Session& session, std::span<const Window> windows, Duration ready_limit,
                                           Planes& planes, const ProgressCallback& progress, PassSamples samples) {
    return run_pass_sequence(session, windows, ready_limit, planes, progress, "scan", 0, samples);
}

Result<PassResult, ScannerError> thumbnail_pass(Session& session, Planes& planes, const ProgressCallback& progress) {
    const UnitCapabilities& caps = session.caps();
    if (!caps.reading.scan_kinds.contains(ScanKind::THUMBNAIL) || caps.mechanics.thumbnail_min_dpi == 0) {
        return err(ScannerError::unsupported("thumbnail", "this unit and adapter do not offer thumbnail scanning"));
    }
    auto windows = thumbnail_windows(caps);
    if (!windows) return err(std::move(windows).error());
    std::vector<Window> exposed;
    KESTRO_READ(exposed, session.read_startup_exposures(*windows));
    return run_pass_sequence(session, exposed, kThumbnailReadyLimit, planes, progress, "discover", 0);
}

Result<std::vector<Window>, ScannerError> thumbnail_windows(const UnitCapabilities& caps) {
    if (!caps.reading.interleavings.contains(ColorInterleaving::LINE_WITHOUT_DISTANCE)) {
        return err(ScannerError::unsupported("thumbnail window",
                                             fmt::format("a thumbnail needs line ordering and this unit offers {}",
                                                         debug_string(caps.reading.interleavings))));
    }
    uint8_t byte41 = 0x81;
    switch (model_from_product(caps.identity.product)) {
        case ScannerModel::Unknown: return err(ScannerError::unsupported("thumbnail window", "unrecognized model"));
        case ScannerModel::LS8000:
        case ScannerModel::LS9000: byte41 = 0x00; break;
        default: break;
    }

    const MechanicsPage& m = caps.mechanics;
    uint32_t x = m.x.first_origin;
    uint32_t width = m.x.extent;
    if (caps.published_frames && !caps.published_frames->empty()) {
        x = caps.published_frames->front().left;
        width = caps.published_frames->front().width;
    }

    auto listed = window_list_with_depth(caps.reading.depths, color_channels(caps));
    if (!listed) return err(std::move(listed).error());
    std::vector<Window> windows = std::move(listed).value();
    for (Window& w : windows) {
        w.origin = {x, m.y.first_origin};
        // The window runs to the last film address counted from the first origin.
        w.size = {width, m.y.last_origin};
        w.resolution = {m.thumbnail_min_dpi, m.thumbnail_min_dpi};
        w.byte41_flags = byte41;
        w.scan_kind = ScanKind::THUMBNAIL;
        w.scan_mode = ScanMode::NORMAL_QUALITY;
        w.interleaving = ColorInterleaving::LINE_WITHOUT_DISTANCE;
    }
    return windows;
}

}  // namespace kestro
