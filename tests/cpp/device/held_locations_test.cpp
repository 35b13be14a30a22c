// Listing and opening from several threads at once: a listing asks every
// unit that no session holds who it is, and that must never make another
// thread's open of the unit fail, nor drop a unit from the listing.
#include "device/held_locations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/discovery.h"
#include "emulator/still_image/ports.h"
#include "emulator/unit.h"
#include "emulator/usb/usb_access.h"

namespace kestro {
namespace {

namespace si = emulator::still_image;
using emulator::Model;
using emulator::Unit;

enum class Link : uint8_t { Usb, PassThrough };

const char* link_name(Link link) { return link == Link::Usb ? "usb" : "pass-through"; }

// Two LS-50s on the link under test. On USB a second claim of a claimed
// interface fails, as on a real unit; the ports admit one open handle at a
// time, as a still-image driver that keeps its device to one opener does.
class TwoUnits {
public:
    explicit TwoUnits(Link link) : link_(link) {
        for (unsigned i = 0; i < 2; ++i) {
            auto unit = std::make_shared<Unit>(Model::LS50);
            if (link == Link::Usb) {
                const auto port = static_cast<uint8_t>(i + 1);
                usb_ids_.push_back(bus_.attach(unit, "3", {port}, 0x4001));
                addresses_.push_back(DeviceAddress::usb("3", {port}));
            } else {
                auto port = si::attach_at(i, unit);
                EXPECT_TRUE(port.has_value()) << "port " << i << " is taken";
                if (!port) continue;
                port->port->set_exclusive(true);
                ports_.push_back(*port);
                addresses_.push_back(DeviceAddress::path(port->path));
            }
        }
    }
    ~TwoUnits() {
        for (const auto& p : ports_) si::detach(p.number);
    }
    TwoUnits(const TwoUnits&) = delete;
    TwoUnits& operator=(const TwoUnits&) = delete;

    const DeviceAddress& address(std::size_t i) const { return addresses_.at(i); }
    std::string location(std::size_t i) const { return fmt_device_address(address(i)); }
    usb::UsbAccess* usb() { return link_ == Link::Usb ? &bus_ : nullptr; }
    // Whether anything reached unit i: an open of the device on USB, an open
    // handle or a command behind the port.
    bool reached(std::size_t i) const {
        if (link_ == Link::Usb) return !bus_.calls(usb_ids_.at(i)).empty();
        const si::ScsiPort& port = *ports_.at(i).port;
        return port.open_handles() > 0 || !port.calls().empty();
    }

private:
    Link link_;
    emulator::EmulatedUsbBus bus_;
    std::vector<emulator::UsbDeviceId> usb_ids_;
    std::vector<si::AttachedPort> ports_;
    std::vector<DeviceAddress> addresses_;
};

// What the threads of one race saw go wrong.
class Faults {
public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        if (list_.size() < 5) list_.push_back(std::move(what));
        ++count_;
    }
    std::string summary() const {
        std::lock_guard lock(mutex_);
        std::string out = std::to_string(count_) + " faults";
        for (const auto& f : list_) out += "\n  " + f;
        return out;
    }
    bool none() const {
        std::lock_guard lock(mutex_);
        return count_ == 0;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
    std::size_t count_ = 0;
};

constexpr int kRounds = 2000;

// A session's life in brief: open the unit, ask it who it is, close it.
void open_and_close(TwoUnits& units, const DeviceAddress& address, Faults& faults) {
    auto transport = open_transport(address, units.usb());
    if (!transport) {
        faults.add("open of " + fmt_device_address(address) + ": " + display_string(transport.error()));
        return;
    }
    if (!identify_unit(**transport)) faults.add("the open unit did not answer");
}

// Runs `bodies` on threads of their own, `kRounds` times each, all at once.
void race(std::vector<std::function<void()>> bodies) {
    std::atomic<int> ready{0};
    std::vector<std::jthread> threads;
    for (auto& body : bodies) {
        threads.emplace_back([&, n = bodies.size()] {
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(n)) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) body();
        });
    }
}

TEST(ListingWhileOpening, AListingNeverFailsAnOpenNorLosesAUnit) {
    for (Link link : {Link::Usb, Link::PassThrough}) {
        SCOPED_TRACE(link_name(link));
        TwoUnits units(link);
        Faults faults;
        race({
            [&] { open_and_close(units, units.address(0), faults); },
            [&] {
                // The unit the other thread opens is asked or, while its
                // session holds it, listed as in use; the other one is
                // always asked.
                const auto found = discover_scanners(units.usb());
                if (found.size() != 2) {
                    faults.add("listed " + std::to_string(found.size()) + " units");
                    return;
                }
                const std::string first = fmt_found_device(found[0]);
                if (first != "Nikon LS-50 ED" && first != "LS-50 (in use)" && first != "(in use)")
                    faults.add("the opened unit listed as " + first);
                if (fmt_found_device(found[1]) != "Nikon LS-50 ED")
                    faults.add("the other unit listed as " + fmt_found_device(found[1]));
            },
        });
        EXPECT_TRUE(faults.none()) << faults.summary();
    }
}

// Two threads that each open their own unit by its location, as
// Session(location) does: list, select, open. Each listing asks the other
// thread's unit while that thread opens it.
TEST(ListingWhileOpening, TwoThreadsOpenTheirOwnUnitsByLocation) {
    for (Link link : {Link::Usb, Link::PassThrough}) {
        SCOPED_TRACE(link_name(link));
        TwoUnits units(link);
        Faults faults;
        const auto by_location = [&](std::size_t i) {
            const auto found = discover_scanners(units.usb());
            auto chosen = select_scanner(units.location(i), found);
            if (!chosen) {
                faults.add(units.location(i) + ": " + display_string(chosen.error()));
                return;
            }
            open_and_close(units, chosen->address, faults);
        };
        race({[&] { by_location(0); }, [&] { by_location(1); }});
        EXPECT_TRUE(faults.none()) << faults.summary();
    }
}

// Polls `done` until it holds, for at most ten seconds of real time.
template <class Done>
bool eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An open that meets a listing's hold waits for it and then opens; it
// waits only that long, and then fails as busy, saying why, without having
// reached the unit. A session's hold is refused at once, however long the
// open would wait for a listing.
TEST(LocationHolds, AnOpenWaitsForAListingButNotForASession) {
    for (Link link : {Link::Usb, Link::PassThrough}) {
        SCOPED_TRACE(link_name(link));
        TwoUnits units(link);
        const DeviceAddress& unit = units.address(0);

        std::optional<LocationHold> listing = LocationHold::for_listing(unit);
        ASSERT_TRUE(listing.has_value());
        std::atomic<bool> opened{false};
        std::optional<Result<TransportPtr, ScannerError>> got;
        std::jthread opener([&] {
            got.emplace(open_transport(unit, units.usb()));
            opened = true;
        });
        ASSERT_TRUE(eventually([&] { return LocationHold::snapshot(unit).sessions_waiting == 1 || opened; }));
        EXPECT_FALSE(opened) << "the open did not wait for the listing";
        EXPECT_FALSE(units.reached(0));
        listing.reset();
        opener.join();
        ASSERT_TRUE(got->ok()) << display_string(got->error());
        EXPECT_TRUE(identify_unit(***got).has_value());
        EXPECT_EQ(LocationHold::snapshot(unit).holder, LocationHold::Kind::Session);

        // Held by that session: refused at once, even by an open that would
        // wait an hour for a listing.
        const auto second = open_transport(unit, units.usb(), std::chrono::hours(1));
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(debug_string(second.error()), "Busy(Held)");
        got.reset();
        EXPECT_EQ(LocationHold::snapshot(unit).holder, std::nullopt);

        // A listing that keeps the other unit past the wait.
        listing = LocationHold::for_listing(units.address(1));
        const auto started = std::chrono::steady_clock::now();
        const auto late = open_transport(units.address(1), units.usb(), std::chrono::milliseconds(50));
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
        ASSERT_FALSE(late.ok());
        EXPECT_EQ(late.error().kind(), ScannerError::Kind::Busy);
        EXPECT_EQ(display_string(late.error()), "a listing of this process is still asking the scanner who it is");
        EXPECT_FALSE(units.reached(1));
        const auto left = LocationHold::snapshot(units.address(1));
        EXPECT_EQ(left.holder, LocationHold::Kind::Listing);
        EXPECT_EQ(left.sessions_waiting, 0u);
        listing.reset();
        EXPECT_TRUE(open_transport(units.address(1), units.usb()).ok());
    }
}

// A Ctrl-C ends an open's wait for a listing's hold within a poll: the open
// answers Cancelled, takes nothing, reaches no unit, and leaves no note of
// its wait; so does a listing's wait for another listing.
TEST(LocationHolds, AnInterruptEndsTheWaitForAListing) {
    struct AfterAWhile final : InterruptCheck {
        std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        unsigned interrupts() override { return std::chrono::steady_clock::now() >= at ? 1 : 0; }
    };
    TwoUnits units(Link::Usb);
    const DeviceAddress& unit = units.address(0);
    std::optional<LocationHold> listing = LocationHold::for_listing(unit);
    ASSERT_TRUE(listing.has_value());

    AfterAWhile interrupt;
    InterruptScope scope(&interrupt);
    const auto opened = open_transport(unit, units.usb(), std::chrono::hours(1));
    const auto late = std::chrono::steady_clock::now() - interrupt.at;
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), ScannerError::Kind::Cancelled);
    EXPECT_GE(late, std::chrono::milliseconds(0));
    EXPECT_LT(late, std::chrono::seconds(1));
    EXPECT_FALSE(units.reached(0));
    const auto left = LocationHold::snapshot(unit);
    EXPECT_EQ(left.holder, LocationHold::Kind::Listing);
    EXPECT_EQ(left.sessions_waiting, 0u);

    EXPECT_FALSE(LocationHold::for_listing(unit, std::chrono::hours(1)).has_value());
    EXPECT_EQ(LocationHold::snapshot(unit).listings_waiting, 0u);
    listing.reset();
    EXPECT_EQ(LocationHold::snapshot(unit).holder, std::nullopt);
}

// A listing that meets another listing's hold waits for it and then asks
// the unit itself; one that meets it while a session's open waits too gives
// way to the open, and lists the unit as in use without opening it.
TEST(LocationHolds, AListingWaitsForAListingAndGivesWayToAnOpen) {
    for (Link link : {Link::Usb, Link::PassThrough}) {
        SCOPED_TRACE(link_name(link));
        TwoUnits units(link);
        const DeviceAddress& unit = units.address(0);
        const auto listing_on_a_thread = [&](std::vector<FoundDevice>& found) {
            return std::jthread([&] { found = discover_scanners(units.usb()); });
        };

        std::optional<LocationHold> first = LocationHold::for_listing(unit);
        std::vector<FoundDevice> found;
        std::jthread lister = listing_on_a_thread(found);
        ASSERT_TRUE(eventually([&] { return LocationHold::snapshot(unit).listings_waiting == 1; }));
        first.reset();
        lister.join();
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(fmt_found_device(found[0]), "Nikon LS-50 ED");
        EXPECT_EQ(fmt_found_device(found[1]), "Nikon LS-50 ED");

        first = LocationHold::for_listing(unit);
        std::optional<Result<TransportPtr, ScannerError>> got;
        std::jthread opener([&] { got.emplace(open_transport(unit, units.usb())); });
        ASSERT_TRUE(eventually([&] { return LocationHold::snapshot(unit).sessions_waiting == 1; }));
        lister = listing_on_a_thread(found);
        ASSERT_TRUE(eventually([&] { return LocationHold::snapshot(unit).listings_waiting == 1; }));
        first.reset();
        opener.join();
        lister.join();
        ASSERT_TRUE(got->ok()) << display_string(got->error());
        ASSERT_EQ(found.size(), 2u);
        EXPECT_FALSE(found[0].opened);
        EXPECT_TRUE(fmt_found_device(found[0]).ends_with("(in use)")) << fmt_found_device(found[0]);
        EXPECT_EQ(fmt_found_device(found[1]), "Nikon LS-50 ED");
        got.reset();
        EXPECT_EQ(LocationHold::snapshot(unit).holder, std::nullopt);
    }
}

}  // namespace
}  // namespace kestro
