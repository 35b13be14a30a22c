// Media, operations and focus: the set-operation / execute / ready-wait
// sequence, the diagnostic that refines a mechanical failure, and the
// session operations built on it (media check, load, eject, staging, the
// lens position, autofocus).
#include "session/operations.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "log/log.h"
#include "session/internal.h"
#include "session/probe.h"
#include "session/session.h"

namespace kestro {

using namespace session_detail;

// Any value outside the three enumerators maps to "?".
const char* to_string(FocusOutcome outcome) {
    switch (outcome) {
        case FocusOutcome::Focused: return "focused";
        case FocusOutcome::NotReached: return "not_reached";
        case FocusOutcome::Skipped: return "skipped";
    }
    return "?";
}

namespace {

// This matches only a Media-kind error with the given intervention reason.
bool is_media(const ScannerError& e, InterventionReason reason) {
    return e.kind() == ScannerError::Kind::Media && e.intervention() == reason;
}

// This matches only a Device fault carrying reported sense of the given kind; a rejected (illegal
// request) fault never matches.
bool is_reported(const ScannerError& e, SenseKind::Code code) {
    if (e.kind() != ScannerError::Kind::Device) return false;
    const auto* reported = e.fault().reported();
    return reported && reported->kind.code() == code;
}

// The Unsupported error for an operation the unit's operation list lacks, naming the operation
// code.
ScannerError not_offered(const char* op, OperationCode code) {
    return ScannerError::unsupported(op, fmt::format("this unit does not offer {}", debug_string(code)));
}

// A point `fraction` of the way from `low` to `high`, computed in single
// precision, then brought inside [first, last]. `high` is the frame's
// exclusive end, so the far edge is its last address, high - 1: a point on
// `high` itself would lie in none of the frames. An axis whose first origin
// lies past its last gives `first`, which the address check then refuses.
uint32_t point_on_axis(uint32_t low, uint32_t high, float fraction, uint32_t first, uint32_t last) {
    // Example: low 100, high 1100 and fraction 0.5 give span 1000 and offset 500, so the point is
    // 600. Fraction 1 gives 1000, capped to 999, so the point is 1099. NaN counts as 0.
    const uint32_t span = high > low ? high - low : 0;
    const float f = std::isnan(fraction) ? 0.0f : std::min(1.0f, std::max(0.0f, fraction));
    const float product = static_cast<float>(span) * f;
    uint32_t offset = 0;
    // Products at or above 2^32 are saturated before the conversion, since converting such a float
    // to uint32_t is undefined.
    if (product >= 4294967296.0f) {
        offset = std::numeric_limits<uint32_t>::max();
    } else if (product > 0.0f) {
        offset = static_cast<uint32_t>(product);
    }
    if (span > 0) offset = std::min(offset, span - 1);
    // Saturating add: a low near the 32-bit top gives the maximum rather than wrapping.
    const uint32_t at =
        offset > std::numeric_limits<uint32_t>::max() - low ? std::numeric_limits<uint32_t>::max() : low + offset;
    return std::max(first, std::min(at, last));
}

}  // namespace

// Runs an operation in three steps: SET OPERATION (0xE0 with the operation byte, announcing 9
// parameter bytes) carries the parameter block, EXECUTE (0xC1) starts it, and the ready wait with
// the caller's limit covers the operation's run. Both commands use the ordinary command limit, so
// the operation's own duration shows only in `limit`. An operation the unit does not list is
// refused before anything is sent.
Result<void, ScannerError> Session::execute_operation(OperationCode code, const Operation& block, Duration limit) {
    const uint8_t byte = operation_code_byte(code);
    if (!operation_for_code(caps_.features.operations, byte)) return err(not_offered("execute operation", code));

    const std::array<uint8_t, 10> set = {0xE0, 0x00, byte, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00};
    const auto parameters = encode_operation(block);
    auto set_result = execute_command(set, DataPhase::out(parameters), limits::kCommand);
    if (!set_result) return err(std::move(set_result).error());
    KESTRO_DEBUG(kData, "executing", log::field("operation", debug_string(code)),
                 log::field("params", debug_string(block)));

    const std::array<uint8_t, 6> execute = {0xC1, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto executed = execute_command(execute, DataPhase::none(), limits::kCommand);
    if (!executed) return err(std::move(executed).error());

    auto ready = wait_ready(limit);
    if (ready) return {};
    // Only a Mechanism sense calls for the self-test; any other ready-wait error is returned as it
    // came.
    if (!is_reported(ready.error(), SenseKind::Code::Mechanism)) return ready;

    // The unit says only that its mechanism failed; its self-test says what.
    auto diagnostic = run_diagnostic();
    // If the diagnostic fails or reports no sense, the original Mechanism error stands.
    if (!diagnostic || !*diagnostic) return ready;
    SenseData sense = std::move(**diagnostic);
    // The sense the self-test reports replaces the original. It becomes OutOfFocus only for this
    // one key and code triple, which autofocus_at turns into NotReached; anything else stays a
    // Mechanism fault.
    const bool out_of_focus = sense.key == 0x1 && sense.asc == 0x61 && sense.ascq == 0x02;
    return err(ScannerError::device(DeviceFault::Reported{
        SenseKind(out_of_focus ? SenseKind::Code::OutOfFocus : SenseKind::Code::Mechanism), std::move(sense)}));
}

// Sends SEND DIAGNOSTIC with the self-test bit through issue and reads the status itself. A
// CheckCondition yields its sense data, and any other status yields an empty optional.
Result<std::optional<SenseData>, ScannerError> Session::run_diagnostic() {
    const std::array<uint8_t, 6> cdb = {0x1D, 0x04, 0x00, 0x00, 0x00, 0x00};
    auto issued = issue(cdb, DataPhase::none(), limits::kCommand);
    if (!issued) return err(std::move(issued).error());
    KESTRO_DEBUG(kData, "diagnostic", log::field("status", debug_string(issued->status)),
                 log::field("sense", debug_string(issued->sense)));
    if (issued->status.kind() != ScsiStatus::Kind::CheckCondition) return std::optional<SenseData>{};
    return std::move(issued->sense);
}

// Published frames take precedence: the page is re-read, the cached table in caps_ is replaced
// with what the unit holds now, and an empty table means nothing is loaded. Otherwise a ready wait
// decides: ready means loaded, NoMedium means not loaded, and any other error is returned.
Result<bool, ScannerError> Session::media_loaded() {
    if (caps_.published_frames) {
        // The unit publishes its frame table: what it holds now says whether
        // anything is loaded.
        VpdPage page;
        KESTRO_READ(page, read_vpd_page(link(), kPublishedFramesPage));
        auto frames = parse_published_frames(page);
        if (!frames) return err(error_from_decode(std::move(frames).error()));
        const bool loaded = !frames->empty();
        caps_.published_frames = std::move(frames).value();
        return loaded;
    }
    auto ready = wait_ready(limits::kLong);
    if (ready) return true;
    if (is_media(ready.error(), InterventionReason::NoMedium)) return false;
    return err(std::move(ready).error());
}

// Returns false both when the unit has no LOAD and when the adapter reports nothing to load, and
// true only after the operation completes.
Result<bool, ScannerError> Session::load() {
    if (!operation_for_code(caps_.features.operations, operation_code_byte(OperationCode::Load))) {
        KESTRO_DEBUG(kSession, "this unit has no LOAD");
        return false;
    }
    auto loaded = execute_operation(OperationCode::Load, Operation{}, limits::kOperation);
    if (loaded) return true;
    if (is_media(loaded.error(), InterventionReason::NothingToLoad)) {
        KESTRO_DEBUG(kSession, "the adapter has nothing left to take in");
        return false;
    }
    return err(std::move(loaded).error());
}

// A NoMedium answer counts as ejected, so false means only that the unit has no UNLOAD.
Result<bool, ScannerError> Session::eject() {
    if (!operation_for_code(caps_.features.operations, operation_code_byte(OperationCode::Unload))) {
        KESTRO_DEBUG(kSession, "this unit has no UNLOAD");
        return false;
    }
    auto ejected = execute_operation(OperationCode::Unload, Operation{}, limits::kOperation);
    if (ejected || is_media(ejected.error(), InterventionReason::NoMedium)) return true;
    return err(std::move(ejected).error());
}

// Each window the unit reports is set back, except one longer than the Y extent, which is skipped
// and logged as a stale power-on window. A refused window and a failed focus move are only logged.
Result<void, ScannerError> Session::stage() {
    std::vector<Window> windows;
    KESTRO_READ(windows, read_windows());
    for (const Window& window : windows) {
        if (window.size.length <= caps_.mechanics.y.extent) {
            auto set = set_window(window);
            if (!set) {
                KESTRO_DEBUG(kSession, "this window would not go back", log::field("id", unsigned{window.id}),
                             log::field("e", display_string(set.error())));
            }
        } else {
            KESTRO_DEBUG(kSession, "skipping stale power-on window", log::field("id", unsigned{window.id}),
                         log::field("size", window.size.length));
        }
    }
    auto position = focus_position();
    // No focus position (for example, a unit without FocusMove) ends staging with success, and the
    // lens is left where it is.
    if (!position) return {};
    auto moved = move_focus(*position);
    if (moved) {
        KESTRO_DEBUG(kSession, "staged the focus", log::field("at", *position));
    } else {
        KESTRO_DEBUG(kSession, "could not stage the focus", log::field("at", *position),
                     log::field("e", display_string(moved.error())));
    }
    return {};
}

// GET PARAMETER of the focus operation reads a 9-byte parameter block. A shorter transfer is
// invalid data, and the first parameter, capped at 65535, is the lens position.
Result<uint16_t, ScannerError> Session::focus_position() {
    if (!operation_for_code(caps_.features.operations, operation_code_byte(OperationCode::FocusMove))) {
        return err(not_offered("get parameter", OperationCode::FocusMove));
    }
    const std::array<uint8_t, 10> cdb = {0xE1, 0x00, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00};
    std::array<uint8_t, 9> reply{};
    auto got = execute_command(cdb, DataPhase::in(reply), limits::kCommand);
    if (!got) return err(std::move(got).error());
    if (got->outcome.transferred < reply.size()) {
        return err(invalid_data(
            fmt::format("{} was {} bytes", debug_string(OperationCode::FocusMove), got->outcome.transferred)));
    }
    const Operation params = decode_operation(reply);
    KESTRO_DEBUG(kData, "read parameters", log::field("operation", debug_string(OperationCode::FocusMove)),
                 log::field("params", debug_string(params)));
    return static_cast<uint16_t>(std::min<uint32_t>(params.first, 65535));
}

// The position must lie within the mechanics page's focus bounds, both ends included, before the
// move is sent as the operation's second parameter.
Result<void, ScannerError> Session::move_focus(uint16_t position) {
    if (!operation_for_code(caps_.features.operations, operation_code_byte(OperationCode::FocusMove))) {
        return err(not_offered("execute operation", OperationCode::FocusMove));
    }
    const uint16_t low = caps_.mechanics.focus_min;
    const uint16_t high = caps_.mechanics.focus_max;
    if (position < low || position > high) {
        return err(
            ScannerError::unsupported("focus position", fmt::format("{} is outside {} to {}", position, low, high)));
    }
    return execute_operation(OperationCode::FocusMove, Operation{0, position, 0}, limits::kFocusMove);
}

// Giving a channel selects colour autofocus. A unit that asks the host to cooperate on autofocus
// is refused here, as is an address outside either axis's origin range.
Result<void, ScannerError> Session::autofocus(uint32_t x, uint32_t y, std::optional<uint8_t> channel) {
    const OperationCode code = channel ? OperationCode::ColorAutoFocus : OperationCode::AutoFocus;
    if (!operation_for_code(caps_.features.operations, operation_code_byte(code))) {
        return err(not_offered("execute operation", code));
    }
    if (caps_.features.cooperation.contains(HostCooperation::AUTOFOCUS)) {
        return err(ScannerError::unsupported("autofocus", "this unit leaves focusing to the driver"));
    }
    const auto check_axis = [](char letter, uint32_t v, const AxisRange& axis) -> Result<void, ScannerError> {
        if (v < axis.first_origin || v > axis.last_origin) {
            return err(
                ScannerError::unsupported("autofocus address", fmt::format("{} {} is outside {} to {}", letter, v,
                                                                           axis.first_origin, axis.last_origin)));
        }
        return {};
    };
    KESTRO_TRY(check_axis('X', x, caps_.mechanics.x));
    KESTRO_TRY(check_axis('Y', y, caps_.mechanics.y));
    // The frame test applies only when a frame boundary is known and holds at least one rectangle;
    // the error lists every rectangle.
    if (const auto* rects = frame_table_.boundary(); rects && !rects->empty() && !frame_containing(*rects, x, y)) {
        std::string frames = "[";
        for (std::size_t i = 0; i < rects->size(); ++i) {
            if (i != 0) frames += ", ";
            frames += debug_string((*rects)[i]);
        }
        frames += ']';
        return err(
            ScannerError::unsupported("autofocus address", fmt::format("({}, {}) is in none of the {}", x, y, frames)));
    }
    return execute_operation(code, Operation{channel.value_or(0), x, y}, limits::kOperation);
}

// A lens position moves the focus directly, and Hold skips focusing. A point turns its fractions
// into addresses within the rectangle and autofocuses there. OutOfFocus, the diagnostic's
// refinement in execute_operation, becomes NotReached with a warning, and any other error is
// returned.
Result<FocusOutcome, ScannerError> Session::autofocus_at(const Rect& rect, const FocusRequest& request) {
    if (const auto* lens = std::get_if<FocusRequest::LensPosition>(&request.value)) {
        KESTRO_TRY(move_focus(lens->position));
        return FocusOutcome::Focused;
    }
    if (std::holds_alternative<FocusRequest::Hold>(request.value)) return FocusOutcome::Skipped;

    const auto& point = std::get<FocusRequest::Point>(request.value);
    const AxisRange& ax = caps_.mechanics.x;
    const AxisRange& ay = caps_.mechanics.y;
    const uint32_t x = point_on_axis(rect.left, rect.right, point.x, ax.first_origin, ax.last_origin);
    const uint32_t y = point_on_axis(rect.top, rect.bottom, point.y, ay.first_origin, ay.last_origin);
    KESTRO_DEBUG(kFocus, "focusing", log::field("x", x), log::field("y", y));
    auto focused = autofocus(x, y, point.channel);
    if (focused) return FocusOutcome::Focused;
    if (is_reported(focused.error(), SenseKind::Code::OutOfFocus)) {
        KESTRO_WARN(kFocus, "autofocus did not reach focus", log::field("x", x), log::field("y", y));
        return FocusOutcome::NotReached;
    }
    return err(std::move(focused).error());
}

}  // namespace kestro
