#include "sequences/frame.h"

#include <chrono>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "finding/registration.h"
#include "log/log.h"
#include "protocol/layout.h"
#include "sequences/clean.h"
#include "session/autoexpose.h"
#include "session/pass.h"
#include "session/session.h"

namespace kestro {

namespace {

// The log target keeps the name it had when this code lived in src/scan/.
constexpr const char* kTarget = "kestro::scan::frame";
constexpr Duration FRAME_READY_LIMIT = std::chrono::seconds(1800);

// After a registration that sent an amended table, the measured one goes
// back, so that a later rectangle positions against what the unit measured.
// A failure is logged and never answered.
void put_frame_table_back(Session& session, bool registered) {
    if (!registered) return;
    const auto* measured = session.frame_table().boundary2();
    if (measured == nullptr) return;
    auto page = build_boundary_type2(*measured);
    Result<void, ScannerError> sent =
        page ? session.send_data(DataType::Boundary2, *page) : Result<void, ScannerError>(err(std::move(page).error()));
    if (!sent) {
        KESTRO_WARN(kTarget,
                    "could not put the measured frame table back, so a later rectangle can position against this one",
                    log::field("e", display_string(sent.error())));
    }
}

// The refusal of a pass over `windows` that would carry no image; `pass`
// ends the text.
std::optional<ScannerError> empty_pass(const Session& session, std::span<const Window> windows, std::string_view pass) {
    auto layout = build_image_layout(session.caps(), windows, session.divisor(), std::nullopt);
    if (!layout || (layout->pixels > 0 && layout->lines > 0)) return std::nullopt;
    const char* none = layout->pixels > 0 ? "no lines" : layout->lines > 0 ? "no pixels" : "no pixels and no lines";
    return ScannerError::unsupported(std::string(kFrameSizeOp), fmt::format("the frame lays out {} at {} dpi{}", none,
                                                                            windows.front().resolution.x, pass));
}

// The passes a frame sequence takes over its frame: metering (with the white
// balance locked or not) and the scan pass.
struct FramePasses {
    bool meter = false;
    bool lock_white_balance = false;
    bool scan = false;
};

// The frame against the passes a sequence takes over it: the frame-size
// refusal when a pass would lay out no image. Nothing when every pass lays
// out an image, and nothing when a pass's windows cannot be made at all: the
// sequence answers that error where it makes them.
std::optional<ScannerError> check_frame_extent(const Session& session, const ScanRecipe& recipe, const Rect& rect,
                                               const FramePasses& passes) {
    const UnitCapabilities& caps = session.caps();
    if (passes.meter) {
        auto mechanism = choose_metering(caps, passes.lock_white_balance);
        auto frame = windows_for_frame(metering_recipe(caps, recipe), caps, rect);
        if (mechanism && frame) {
            auto windows = metering_pass_windows(caps, *frame, *mechanism);
            if (windows) {
                if (auto refused = empty_pass(session, *windows, ", the resolution metering reads it at"))
                    return refused;
            }
        }
    }
    if (passes.scan) {
        auto windows = windows_for_frame(recipe, caps, rect);
        if (windows) {
            if (auto refused = empty_pass(session, *windows, "")) return refused;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<FocusResult, ScannerError> focus_on_frame(Session& session, const Rect& rect, const FocusRequest& request) {
    auto outcome = session.autofocus_at(rect, request);
    if (!outcome) return err(std::move(outcome).error());
    FocusResult result{*outcome, std::nullopt};
    if (auto position = session.focus_position()) {
        result.position = *position;
        KESTRO_INFO(kTarget, "focused at", log::field("position", *position));
    }
    return result;
}

Result<FrameScan, ScannerError> scan_one_frame(Session& session, const ScanRecipe& recipe, const Rect& rect,
                                               const FrameScanOptions& options, Planes& planes,
                                               const ProgressCallback& progress) {
    const FramePasses passes{!options.exposures, options.lock_white_balance, true};
    if (auto refused = check_frame_extent(session, recipe, rect, passes)) return err(std::move(*refused));
    auto registered = register_frame(session, rect);
    if (!registered) return err(std::move(registered).error());

    // Steps between registration and the table put back: their error is
    // answered only after the table went back.
    auto work = [&]() -> Result<FrameScan, ScannerError> {
        FrameScan scan;
        auto focus = focus_on_frame(session, rect, options.focus);
        if (!focus) return err(std::move(focus).error());
        scan.focus = *focus;

        if (options.exposures) {
            scan.exposures = *options.exposures;
        } else {
            auto metered = auto_expose(session, rect, recipe, options.lock_white_balance, progress);
            if (!metered) return err(std::move(metered).error());
            scan.exposures = std::move(*metered);
        }

        auto windows = windows_for_frame(recipe, session.caps(), rect);
        if (!windows) return err(std::move(windows).error());
        for (Window& w : *windows) {
            // A channel without an exposure keeps 0: the unit chooses.
            if (auto it = scan.exposures.find(Channel::from_code(w.id)); it != scan.exposures.end())
                w.exposure = it->second;
        }

        // The samples are stretched to the full 16-bit range as they are
        // decoded, while the link is still busy, rather than after the pass.
        auto pass = scan_pass(session, *windows, FRAME_READY_LIMIT, planes, progress, PassSamples::FullRange);
        if (!pass) return err(std::move(pass).error());
        scan.pass = std::move(*pass);
        return scan;
    };
    auto scan = work();
    put_frame_table_back(session, *registered);
    if (!scan) return err(std::move(scan).error());

    if (options.clean) {
        // The cleaning's buffers live for this call alone: a session that
        // idles between frames holds nothing of the last one's cleaning.
        auto cleaned = clean_frame(planes, scan->pass.layout, session.caps().model());
        if (!cleaned) return err(std::move(cleaned).error());
        scan->cleaned = *cleaned;
    }
    return std::move(*scan);
}

Result<Exposures, ScannerError> meter_one_frame(Session& session, const ScanRecipe& recipe, const Rect& rect,
                                                bool lock_white_balance, const ProgressCallback& progress) {
    if (auto refused = check_frame_extent(session, recipe, rect, {true, lock_white_balance, false}))
        return err(std::move(*refused));
    auto registered = register_frame(session, rect);
    if (!registered) return err(std::move(registered).error());
    auto exposures = auto_expose(session, rect, recipe, lock_white_balance, progress);
    put_frame_table_back(session, *registered);
    return exposures;
}

Result<FocusResult, ScannerError> focus_one_frame(Session& session, const Rect& rect, const FocusRequest& request) {
    auto registered = register_frame(session, rect);
    if (!registered) return err(std::move(registered).error());
    auto focus = focus_on_frame(session, rect, request);
    put_frame_table_back(session, *registered);
    return focus;
}

}  // namespace kestro
