// The locations this process holds a unit at. A session is the exclusive
// hold of one unit, so a second session on a location that a live session
// holds must be refused before anything reaches the unit: its commands would
// interleave with the first session's, and its release would give back the
// first session's reservation. The unit's own reservation cannot tell the
// two apart (both are this host), and on the pass-through the system lets a
// path be opened twice, so the process keeps the list itself.
//
// A listing holds a location too, briefly, while it opens the unit there to
// ask who it is: on USB that open claims the unit's interface, and a second
// claim fails, so without the hold a listing on one thread would make a
// session's open on another fail (and the other way round). The two kinds
// of hold are told apart: a session refuses at once a location that a
// session holds, but waits for a listing's hold to end, which takes one
// INQUIRY at most; a listing lists a unit that a session holds without
// opening it, waits for another listing's hold, and gives way to a session
// that waits, so that a tight listing loop cannot keep a session out.
//
// It is process-wide state by nature: one small set of location keys, each
// entry owned by a LocationHold (RAII), the session's one carried by its
// transport, so that a location is held exactly as long as the link to it
// is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "device/discovery.h"
#include "util/clock.h"
#include "util/result.h"

namespace kestro {

class LocationHold {
public:
    enum class Kind : uint8_t { Session, Listing };

    // Why a session could not hold a location.
    enum class Refusal : uint8_t {
        Session,  // a live session holds it: refused at once
        Listing,      // a listing still held it when the wait ran out
        Interrupted,  // the caller's call was interrupted while it waited
    };

    // The hold of `address` for a session, taken before the link to the unit
    // is opened. Waits up to `wait` for a listing that holds it, asking the
    // calling thread's interrupt check (util/interrupt.h) meanwhile. Locations
    // are compared as select_scanner compares them: the printed address with
    // ASCII letters regardless of case.
    static Result<LocationHold, Refusal> for_session(const DeviceAddress& address, Duration wait = kListingWait);
    // The hold of `address` for a listing that opens the unit to ask who it
    // is. Nothing when a session holds it (the unit is in use and is not to
    // be opened), or when after `wait` another listing or a session's open
    // still has it, or when the caller's call is interrupted while it waits.
    // Waits for another listing's hold to end, and for a session that waits
    // for the location to take it first.
    static std::optional<LocationHold> for_listing(const DeviceAddress& address, Duration wait = kListingWait);

    // Who holds a location and who waits for it, at one moment.
    struct Snapshot {
        std::optional<Kind> holder;
        std::size_t sessions_waiting = 0;
        std::size_t listings_waiting = 0;
    };
    static Snapshot snapshot(const DeviceAddress& address);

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
