// The locations this process holds a unit at. A session is the exclusive
// hold of one unit, so a second session on a location that a live session
// holds must be refused before anything reaches the unit: its commands would
// interleave with the first session's, and its release would give back the
// first session's reservation. The unit's own reservation cannot tell the
// two apart (both are this host), and on the pass-through the system lets a
// path be opened twice, so the process keeps the list itself.
//
// It is process-wide state by nature: one small set of location keys, each
// entry owned by a LocationHold (RAII) that the session's transport carries,
// so that a location is held exactly as long as the link to it is open.
#pragma once

#include <optional>
#include <string>

#include "device/discovery.h"

namespace kestro {

class LocationHold {
public:
    // The hold of `address`; nothing when a live hold has it already.
    // Locations are compared as select_scanner compares them: the printed
    // address with ASCII letters regardless of case.
    static std::optional<LocationHold> take(const DeviceAddress& address);
    // Whether a live hold has `address` (a snapshot).
    static bool is_held(const DeviceAddress& address);

    LocationHold(LocationHold&& other) noexcept;
    LocationHold& operator=(LocationHold&& other) noexcept;
    LocationHold(const LocationHold&) = delete;
    LocationHold& operator=(const LocationHold&) = delete;
    // Lets the location go.
    ~LocationHold();

private:
    explicit LocationHold(std::string key) noexcept : key_(std::move(key)) {}
    void let_go() noexcept;

    std::optional<std::string> key_;  // nothing once moved from
};

}  // namespace kestro
