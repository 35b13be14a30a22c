/*
 * Tests how scanners are found, named, chosen by a location selector and opened, against emulated
 * units behind numbered still-image ports and on an emulated USB bus. Fixtures attach units and
 * detach them when each test ends. Beyond the lists returned, the tests check what reached each
 * unit (its commands, its bus open and close calls, its port's open handles) to show that
 * discovery asks each reachable unit once and closes it again, and that a location a transport
 * already holds is never touched.
 */
#include "device/discovery.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/still_image/ports.h"
#include "emulator/unit.h"
#include "emulator/usb/usb_access.h"
#include "support/log_capture.h"

namespace kestro {
namespace {

namespace si = emulator::still_image;
using emulator::Model;
using emulator::Unit;

// A fixed identity with the given product text, so its name reads "Nikon " plus the product.
Identity scanner_identity(std::string product) { return Identity{"Nikon", std::move(product), "1.02", false, 0, 6, 2}; }

// A USB candidate that was not opened and has no identity.
FoundDevice usb_device(std::string bus, std::vector<uint8_t> ports) {
    return FoundDevice{DeviceAddress::usb(std::move(bus), std::move(ports)), std::nullopt, false, ScannerModel::LS50};
}

// A path candidate that was opened and identified.
FoundDevice path_device(std::string path) {
    return FoundDevice{DeviceAddress::path(std::move(path)), scanner_identity("LS-4000 ED"), true,
                       ScannerModel::LS4000};
}

TEST(DeviceNames, AddressesAndNames) {
    // A USB address prints as "usb:", the bus id, "-", then the port chain joined by "."; a path
    // prints as it is.
    EXPECT_EQ(fmt_device_address(DeviceAddress::usb("3", {1, 4})), "usb:3-1.4");
    EXPECT_EQ(fmt_device_address(DeviceAddress::usb("12", {200})), "usb:12-200");
    EXPECT_EQ(fmt_device_address(DeviceAddress::path("\\\\.\\Scanner0")), "\\\\.\\Scanner0");
    EXPECT_EQ(pass_through_path(12), "\\\\.\\Scanner12");

    const auto addr = DeviceAddress::usb("3", {1, 4});
    // With an identity the name is vendor and product; without one it is the model and "(in use)"
    // when not opened or "(no answer)" when opened; an Unknown model drops the model part.
    const struct {
        FoundDevice device;
        std::string name;
    } cases[] = {
        {{addr, scanner_identity("LS-50 ED"), true, ScannerModel::LS50}, "Nikon LS-50 ED"},
        {{addr, std::nullopt, false, ScannerModel::LS50}, "LS-50 (in use)"},
        {{addr, std::nullopt, true, ScannerModel::LS50}, "LS-50 (no answer)"},
        {{addr, std::nullopt, true, ScannerModel::LS40}, "LS-40 (no answer)"},  // code 0 is a model too
        {{addr, std::nullopt, false, ScannerModel::Unknown}, "(in use)"},
        {{addr, std::nullopt, true, ScannerModel::Unknown}, "(no answer)"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_found_device(c.device), c.name);
}

TEST(SelectScanner, ByLocation) {
    // The third bus id holds non-ASCII bytes, to show how case folding treats them.
    const std::vector<FoundDevice> candidates = {usb_device("3", {1, 4}), path_device("\\\\.\\Scanner0"),
                                                 usb_device("bus-\xC3\xA4", {2})};
    const struct {
        std::optional<std::string_view> selector;
        std::optional<std::size_t> chosen;  // index into candidates, or NoMatch
    } cases[] = {
        {"usb:3-1.4", 0},
        {"USB:3-1.4", 0},  // ASCII case ignored
        {"\\\\.\\SCANNER0", 1},
        {"USB:BUS-\xC3\xA4-2", 2},
        {"usb:bus-\xC3\x84-2", std::nullopt},  // only ASCII letters fold: "a-umlaut" is not "A-umlaut"
        {"usb:3-1", std::nullopt},
        {"usb:3-1.4 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = select_scanner(c.selector, candidates);
        if (c.chosen) {
            // Every case has a selector, so dereferencing it for the message is sound.
            ASSERT_TRUE(got.ok()) << *c.selector;
            EXPECT_EQ(got->address, candidates[*c.chosen].address) << *c.selector;
        } else {
            ASSERT_FALSE(got.ok()) << *c.selector;
            // Any selector that matches nothing gives the same no_match error and text.
            EXPECT_EQ(got.error(), SelectionError::no_match());
            EXPECT_EQ(display_string(got.error()), "no scanner matched");
        }
    }
}

TEST(SelectScanner, WithoutSelectorOnlyALoneCandidate) {
    const std::vector<FoundDevice> two = {usb_device("3", {1, 4}), path_device("\\\\.\\Scanner0")};
    // With no selector and two candidates the error lists every address in candidate order.
    auto many = select_scanner(std::nullopt, two);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error(), SelectionError::ambiguous({"usb:3-1.4", "\\\\.\\Scanner0"}));
    EXPECT_EQ(display_string(many.error()), "more than one scanner matched: usb:3-1.4, \\\\.\\Scanner0");
    EXPECT_EQ(debug_string(many.error()), "Ambiguous([\"usb:3-1.4\", \"\\\\.\\Scanner0\"])");

    // A lone candidate is chosen without a selector; an empty list is no_match.
    auto one = select_scanner(std::nullopt, std::span(two).first(1));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(fmt_device_address(one->address), "usb:3-1.4");

    EXPECT_EQ(select_scanner(std::nullopt, {}).error(), SelectionError::no_match());
}

TEST(SelectScanner, SameLocationTwiceIsAmbiguous) {
    // Two candidates at one location: a selector cannot tell them apart.
    const std::vector<FoundDevice> twice = {usb_device("3", {1, 4}), path_device("\\\\.\\Scanner0"),
                                            usb_device("3", {1, 4})};
    // Mixed-case selector matching two equal addresses is ambiguous, not the first one.
    auto got = select_scanner("Usb:3-1.4", twice);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(display_string(got.error()), "more than one scanner matched: usb:3-1.4, usb:3-1.4");
    EXPECT_EQ(filter_by_selector("usb:3-1.4", twice).size(), 2u);
    // address_strings keeps candidate order and duplicates.
    EXPECT_EQ(address_strings(twice), (std::vector<std::string>{"usb:3-1.4", "\\\\.\\Scanner0", "usb:3-1.4"}));
}

// Units behind still-image ports at chosen numbers, detached when the test
// ends.
class PassThroughPorts : public ::testing::Test {
protected:
    // Returns the unit even when the port number is taken, so the test goes on with the failure
    // recorded; only ports that attached are kept for detaching.
    std::shared_ptr<Unit> attach(unsigned n, Model model) {
        auto unit = std::make_shared<Unit>(model);
        auto port = si::attach_at(n, unit);
        EXPECT_TRUE(port.has_value()) << "port " << n << " is taken";
        if (port) ports_.push_back(*port);
        return unit;
    }
    // Indexed by attachment order, not by port number.
    si::ScsiPort& port(std::size_t i) { return *ports_.at(i).port; }

    void TearDown() override {
        // Detaching every attached port frees its number for the next test.
        for (const auto& p : ports_) si::detach(p.number);
    }

private:
    std::vector<si::AttachedPort> ports_;
};

// Null means no USB bus, and with no ports attached nothing is found.
TEST_F(PassThroughPorts, NothingAttachedListsNothing) { EXPECT_TRUE(discover_scanners(nullptr).empty()); }

TEST_F(PassThroughPorts, EnumerationStopsAtTheFirstPathThatDoesNotOpen) {
    // Only port 1 is attached, so the path for port 0 fails to open.
    auto unit = attach(1, Model::LS4000);
    EXPECT_TRUE(discover_scanners(nullptr).empty());
    // Enumeration ended at port 0, so the unit at port 1 got no command.
    EXPECT_TRUE(unit->commands().empty());  // path 1 was never tried
}

TEST_F(PassThroughPorts, PathsThatAreNotScannersAreSkipped) {
    auto processor = attach(0, Model::LS50);
    // A unit reporting a device type other than the scanners' and a unit that does not answer both
    // open, so enumeration goes past them but leaves them out.
    processor->set_device_type(3);
    auto silent = attach(1, Model::LS50);
    silent->set_answers(false);
    attach(2, Model::LS4000);
    attach(3, Model::LS9000);

    const auto found = discover_scanners(nullptr);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(fmt_device_address(found[0].address), "\\\\.\\Scanner2");
    ASSERT_TRUE(found[0].identity.has_value());
    EXPECT_EQ(found[0].identity->product, "LS-4000 ED");
    EXPECT_EQ(found[0].model, ScannerModel::LS4000);  // from the product text
    EXPECT_TRUE(found[0].opened);
    EXPECT_EQ(fmt_found_device(found[0]), "Nikon LS-4000 ED");
    EXPECT_EQ(fmt_device_address(found[1].address), "\\\\.\\Scanner3");
    EXPECT_EQ(found[1].model, ScannerModel::LS9000);

    // Each unit was asked once, and every handle is closed again.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(port(i).unit().commands().size(), 1u) << i;
        EXPECT_EQ(port(i).open_handles(), 0) << i;
    }
}

TEST_F(PassThroughPorts, OpenTransportByPath) {
    attach(0, Model::LS8000);
    auto transport = open_transport(DeviceAddress::path("\\\\.\\Scanner0"), nullptr);
    ASSERT_TRUE(transport.ok()) << display_string(transport.error());
    // The opened transport answers the identity query itself.
    const auto id = identify_unit(**transport);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->product, "LS-8000 ED");
    EXPECT_EQ(port(0).open_handles(), 1);  // the caller owns it now
    // Dropping the transport closes its handle.
    transport->reset();
    EXPECT_EQ(port(0).open_handles(), 0);

    // A path that does not open is a transport I/O failure, where a USB address that is not on the
    // bus is NotFound.
    auto missing = open_transport(DeviceAddress::path("\\\\.\\Scanner1"), nullptr);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ScannerError::Kind::Transport);
    EXPECT_TRUE(missing.error().link_error().is_io());
}

TEST(UsbListing, KeepsOnlyTheScannersUsbIds) {
    const auto entry = [](uint16_t vendor, uint16_t product, std::string bus) {
        return usb::UsbDeviceEntry{vendor, product, std::move(bus), {1}, nullptr};
    };
    // Kept are a, d and e; b has another vendor id, c and f ids outside the scanners' set.
    const auto kept =
        keep_scanner_usb_ids({entry(0x04B0, 0x4002, "a"), entry(0x04B1, 0x4001, "b"), entry(0x04B0, 0x4003, "c"),
                              entry(0x04B0, 0x4000, "d"), entry(0x04B0, 0x4001, "e"), entry(0x0000, 0x0000, "f")});
    std::vector<std::string> buses;
    for (const auto& e : kept) buses.push_back(e.bus_id);
    EXPECT_EQ(buses, (std::vector<std::string>{"a", "d", "e"}));
    // Without a bus no USB unit is listed.
    EXPECT_TRUE(list_usb_units(nullptr).empty());
}

// Units on an emulated USB bus; still-image ports only where they are reached.
class UsbUnits : public PassThroughPorts {
protected:
    void SetUp() override {}

    // Each unit stays alive in units_, indexed by plug order; opens=false makes its open fail, as
    // for a unit another program holds.
    emulator::UsbDeviceId plug(Model model, std::string bus, std::vector<uint8_t> ports, uint16_t product,
                               bool opens = true) {
        auto unit = std::make_shared<Unit>(model);
        units_.push_back(unit);
        return bus_.attach(unit, std::move(bus), std::move(ports), product, opens);
    }
    Unit& unit(std::size_t i) { return *units_.at(i); }

    emulator::EmulatedUsbBus bus_;
    std::vector<std::shared_ptr<Unit>> units_;
};

TEST_F(UsbUnits, ListsUsbUnitsThenPassThroughUnits) {
    const auto answering = plug(Model::LS50, "3", {1, 4}, 0x4001);
    const auto held = plug(Model::LS50, "3", {2}, 0x4001, /*opens=*/false);
    const auto silent = plug(Model::LS40, "1", {5}, 0x4000);
    // unit(2) is the LS-40 on bus 1 port 5; it opens but does not answer.
    unit(2).set_answers(false);
    const auto other = plug(Model::LS50, "1", {6}, 0x4003);  // not one of the scanners' ids
    const auto ls5000 = plug(Model::LS5000, "2", {1}, 0x4002);
    // A pass-through unit, expected after every USB unit.
    attach(0, Model::LS4000);

    // Captures debug events so the failed open's log entry can be checked.
    log::Capture capture(log::Level::Debug);
    const auto found = discover_scanners(&bus_);

    const struct {
        std::string location;
        std::string name;
        bool opened;
        ScannerModel model;
    } want[] = {
        {"usb:3-1.4", "Nikon LS-50 ED", true, ScannerModel::LS50},
        {"usb:3-2", "LS-50 (in use)", false, ScannerModel::LS50},
        {"usb:1-5", "LS-40 (no answer)", true, ScannerModel::LS40},
        {"usb:2-1", "Nikon LS-5000 ED", true, ScannerModel::LS5000},
        {"\\\\.\\Scanner0", "Nikon LS-4000 ED", true, ScannerModel::LS4000},
    };
    ASSERT_EQ(found.size(), std::size(want));
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(fmt_device_address(found[i].address), want[i].location) << i;
        EXPECT_EQ(fmt_found_device(found[i]), want[i].name) << i;
        EXPECT_EQ(found[i].opened, want[i].opened) << i;
        EXPECT_EQ(found[i].model, want[i].model) << i;
    }
    // Neither the held unit nor the silent one has an identity.
    EXPECT_FALSE(found[1].identity.has_value());
    EXPECT_FALSE(found[2].identity.has_value());

    // The held unit is reported at debug level, under the discovery target.
    const auto events = capture.with_message("could not open a unit to ask who it is");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "kestro::device");
    EXPECT_NE(events[0].field("e").find("held by another program"), std::string::npos) << events[0].field("e");

    // Each opened unit was asked once and closed again; the others untouched.
    for (auto id : {answering, silent, ls5000}) {
        // Every unit that opened was closed again, last.
        const auto calls = bus_.calls(id);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "open");
        EXPECT_EQ(calls.back(), "close");
    }
    // The held unit saw only its failed open, and so no close.
    EXPECT_EQ(bus_.calls(held), (std::vector<std::string>{"open"}));
    // The unit with a foreign product id was filtered out before any open.
    EXPECT_TRUE(bus_.calls(other).empty());
    // The answering unit got one command; the held one none.
    EXPECT_EQ(unit(0).commands().size(), 1u);
    EXPECT_TRUE(unit(1).commands().empty());
    EXPECT_EQ(port(0).open_handles(), 0);
}

TEST_F(UsbUnits, SelectionOverDiscoveredUnits) {
    plug(Model::LS50, "3", {1, 4}, 0x4001);
    plug(Model::LS5000, "3", {1, 5}, 0x4002);
    const auto found = discover_scanners(&bus_);
    // Selecting over discovered units uses the same case-insensitive match on location.
    auto chosen = select_scanner("USB:3-1.5", found);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(fmt_found_device(*chosen), "Nikon LS-5000 ED");
    EXPECT_EQ(display_string(select_scanner("usb:3-1.6", found).error()), "no scanner matched");
}

TEST_F(UsbUnits, OpenTransportFindsTheUnitAgain) {
    const auto id = plug(Model::LS50, "3", {1, 4}, 0x4001);
    plug(Model::LS40, "3", {2}, 0x4000, /*opens=*/false);

    auto transport = open_transport(DeviceAddress::usb("3", {1, 4}), &bus_);
    ASSERT_TRUE(transport.ok()) << display_string(transport.error());
    const auto identity = identify_unit(**transport);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->product, "LS-50 ED");
    transport->reset();
    // Dropping the transport closes the USB device.
    EXPECT_EQ(bus_.calls(id).back(), "close");

    // Bus id and port chain must both match exactly.
    for (const auto& gone : {DeviceAddress::usb("3", {1}), DeviceAddress::usb("3", {1, 4, 1}),
                             DeviceAddress::usb("4", {1, 4}), DeviceAddress::usb("03", {1, 4})}) {
        auto got = open_transport(gone, &bus_);
        ASSERT_FALSE(got.ok()) << fmt_device_address(gone);
        EXPECT_EQ(got.error().kind(), ScannerError::Kind::NotFound) << fmt_device_address(gone);
    }

    // A unit that is there but will not open is a transport failure.
    auto held = open_transport(DeviceAddress::usb("3", {2}), &bus_);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().kind(), ScannerError::Kind::Transport);
    EXPECT_TRUE(held.error().link_error().is_io());
}

// A found address names a location, not a unit: after replugging at another port, the old address
// is NotFound.
TEST_F(UsbUnits, OpenTransportOfAMovedUnitIsNotFound) {
    const auto id = plug(Model::LS50, "3", {1, 4}, 0x4001);
    const auto found = discover_scanners(&bus_);
    ASSERT_EQ(found.size(), 1u);

    bus_.detach(id);
    plug(Model::LS50, "3", {1, 3}, 0x4001);  // the same unit, replugged elsewhere

    auto got = open_transport(found[0].address, &bus_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ScannerError::Kind::NotFound);
    EXPECT_EQ(display_string(got.error()), "no such scanner");
}

// A location held by a transport of this process: a second open is Busy
// before anything reaches the unit (no open, no command), discovery lists it
// as in use without opening it, and it opens again once the first transport
// is dropped.
TEST_F(UsbUnits, AHeldLocationIsBusyOnBothLinksUntilLetGo) {
    const auto usb_id = plug(Model::LS50, "3", {1, 4}, 0x4001);
    attach(0, Model::LS8000);
    const struct {
        DeviceAddress address;
        DeviceAddress second;  // the location as a second caller spells it
    } cases[] = {
        {DeviceAddress::usb("3", {1, 4}), DeviceAddress::usb("3", {1, 4})},
        // The system ignores letter case in device paths.
        {DeviceAddress::path("\\\\.\\Scanner0"), DeviceAddress::path("\\\\.\\SCANNER0")},
    };
    for (const auto& c : cases) {
        const std::string where = fmt_device_address(c.address);
        // The first transport holds the location until it is dropped.
        auto first = open_transport(c.address, &bus_);
        ASSERT_TRUE(first.ok()) << where;
        // What has reached the held unit: opens and closes on USB, commands
        // behind the port.
        const auto reached = [&] {
            // USB counts bus calls to the held unit; a path counts commands behind port 0.
            return c.address.as_usb() ? bus_.calls(usb_id).size() : port(0).unit().commands().size();
        };
        const auto before = reached();

        const auto found = discover_scanners(&bus_);
        auto chosen = select_scanner(fmt_device_address(c.second), found);
        ASSERT_TRUE(chosen.ok()) << where;
        // Discovery reports the held location as not opened, without an identity.
        EXPECT_FALSE(chosen->opened) << where;
        EXPECT_FALSE(chosen->identity.has_value()) << where;
        EXPECT_TRUE(fmt_found_device(*chosen).ends_with("(in use)")) << where;

        auto second = open_transport(c.second, &bus_);
        ASSERT_FALSE(second.ok()) << where;
        EXPECT_EQ(second.error().kind(), ScannerError::Kind::Busy) << where;
        EXPECT_EQ(display_string(second.error()), "another session of this process holds the scanner") << where;
        // Neither the listing nor the second open reached the held unit.
        EXPECT_EQ(reached(), before) << where;
        // Only the path case holds a port handle, through the first transport.
        EXPECT_EQ(port(0).open_handles(), c.address.as_path() ? 1 : 0) << where;

        first->reset();
        // Once the first transport is dropped the location opens again.
        auto again = open_transport(c.address, &bus_);
        EXPECT_TRUE(again.ok()) << where;
    }
}

TEST(OpenTransport, UsbAddressWithoutUsbIsNotFound) {
    // With no bus a USB address cannot be reached and is NotFound.
    auto got = open_transport(DeviceAddress::usb("3", {1, 4}), nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ScannerError::Kind::NotFound);
}

}  // namespace
}  // namespace kestro
