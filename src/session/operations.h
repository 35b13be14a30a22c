// What a focus step is asked to do and what came of it. The session's
// operations that move film and lens (load, eject, staging, the lens position,
// autofocus) are members of Session; these records carry a frame sequence's
// focus request into Session::autofocus_at and its result out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kestro {

struct FocusRequest {
    // Autofocus at a point of the frame: fractions of its width (x) and
    // length (y); with a channel, colour autofocus on that channel.
    struct Point {
        float x = 0.5f;
        float y = 0.5f;
        std::optional<uint8_t> channel;
        bool operator==(const Point&) const = default;
    };
    // Move the lens to this position.
    struct LensPosition {
        uint16_t position = 0;
        bool operator==(const LensPosition&) const = default;
    };
    // Leave the lens where it is.
    struct Hold {
        bool operator==(const Hold&) const = default;
    };

    std::variant<Point, LensPosition, Hold> value;

    bool operator==(const FocusRequest&) const = default;
};

enum class FocusOutcome : uint8_t {
    Focused,     // the unit reached focus, or the lens moved where asked
    NotReached,  // autofocus did not reach focus; the lens stays where it ended
    Skipped,     // Hold: no focus command was sent
};

// "focused", "not_reached", "skipped".
const char* to_string(FocusOutcome outcome);

struct FocusResult {
    FocusOutcome outcome = FocusOutcome::Skipped;
    // The lens position read after the focus step; empty when the unit did
    // not report it.
    std::optional<uint16_t> position;

    bool operator==(const FocusResult&) const = default;
};

}  // namespace kestro
