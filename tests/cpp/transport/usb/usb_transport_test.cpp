// The USB bulk-phase transport against the emulated unit on the emulated bus.
// Time is virtual: sleeps and transfers that run out move the bus's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "emulator/unit.h"
#include "emulator/usb/usb_access.h"
#include "support/log_capture.h"
#include "support/timed_interrupt.h"
#include "transport/usb/usb_transport.h"
#include "util/text.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using emulator::UsbFault;
using emulator::UsbStep;

constexpr std::array<uint8_t, 6> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 6> kInquiry36 = {0x12, 0, 0, 0, 36, 0};
// MODE SELECT with 4 bytes of parameters: the unit asks for them (phase 2).
constexpr std::array<uint8_t, 6> kModeSelect4 = {0x15, 0x10, 0, 0, 4, 0};
// READ(10) of 4096 bytes.
constexpr std::array<uint8_t, 10> kRead4096 = {0x28, 0, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0};

// One line per bulk transfer the device saw: "out Command 6",
// "in PhaseAnswer 512 -> 1", "in Idle 512 TimedOut".
std::vector<std::string> wire(const emulator::EmulatedUsbBus& bus, emulator::UsbDeviceId id) {
    std::vector<std::string> out;
    for (const auto& t : bus.transfers(id)) {
        if (t.endpoint == UsbTransport::kEndpointOut) {
            out.push_back(fmt::format("out {} {}", emulator::to_string(t.step), t.asked));
        } else if (t.failure) {
            out.push_back(fmt::format("in {} {} {}", emulator::to_string(t.step), t.asked, usb::to_string(*t.failure)));
        } else {
            out.push_back(fmt::format("in {} {} -> {}", emulator::to_string(t.step), t.asked, t.moved));
        }
        if (t.endpoint == UsbTransport::kEndpointOut && t.failure)
            out.back() += fmt::format(" {}", usb::to_string(*t.failure));
    }
    return out;
}

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

void expect_io(const Result<CommandOutcome, LinkError>& r, IoErrorKind kind, std::string_view message) {
    ASSERT_FALSE(r) << "expected an I/O error";
    ASSERT_TRUE(r.error().is_io()) << debug_string(r.error());
    EXPECT_EQ(r.error().io_error().kind, kind) << debug_string(r.error());
    if (!message.empty()) {
        EXPECT_EQ(r.error().io_error().message, message);
    }
}

void expect_timeout(const Result<CommandOutcome, LinkError>& r, Duration limit) {
    ASSERT_FALSE(r) << "expected a time-out";
    ASSERT_TRUE(r.error().is_timeout()) << debug_string(r.error());
    EXPECT_EQ(r.error().timeout_limit(), limit) << debug_string(r.error());
}

std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

class UsbTransportTest : public ::testing::Test {
protected:
    std::unique_ptr<UsbTransport> open() {
        auto entries = bus.list_devices();
        EXPECT_EQ(entries.size(), 1u);
        auto t = UsbTransport::open(bus, entries.at(0));
        EXPECT_TRUE(t) << (t ? "" : debug_string(t.error()));
        return t ? std::move(t).value() : nullptr;
    }
    Result<CommandOutcome, LinkError> run(UsbTransport& t, std::span<const uint8_t> cdb,
                                          DataPhase data = DataPhase::none(), Duration limit = 10s) {
        return t.execute(cdb, data, limit);
    }
    emulator::UsbFaultScript faults() { return bus.faults(id); }
    std::vector<std::string> wire_lines() const { return wire(bus, id); }
    // Wire lines from the n-th transfer on.
    std::vector<std::string> wire_from(std::size_t n) const {
        auto all = wire_lines();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
    }

    log::Capture capture;
    emulator::EmulatedUsbBus bus;
    std::shared_ptr<emulator::Unit> unit = std::make_shared<emulator::Unit>(emulator::Model::LS50);
    emulator::UsbDeviceId id = bus.attach(unit, "3", {1, 4}, 0x4001);
};

// --- opening and closing ---------------------------------------------------

TEST_F(UsbTransportTest, OpensClaimsAndReleasesInOrder) {
    {
        auto t = open();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->max_transfer(), 131072u);
        EXPECT_EQ(bus.calls(id), (std::vector<std::string>{"open", "claim 0", "open endpoint 01", "open endpoint 82"}));
        const auto opened = capture.with_message("Opened scanner");
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].level, log::Level::Debug);
        EXPECT_EQ(opened[0].target, "kestro::transport::usb");
        EXPECT_NE(opened[0].field("device").find("04b0:4001"), std::string::npos);
    }
    EXPECT_EQ(bus.calls(id),
              (std::vector<std::string>{"open", "claim 0", "open endpoint 01", "open endpoint 82", "close endpoint 82",
                                        "close endpoint 01", "release 0", "close"}));
    // The interface was given back: the unit opens again.
    EXPECT_TRUE(open());
}

TEST_F(UsbTransportTest, SelectsConfigurationOneWhenNoneIsActive) {
    faults().no_configuration();
    auto t = open();
    ASSERT_TRUE(t);
    EXPECT_EQ(bus.calls(id)[1], "set configuration 1");
    EXPECT_TRUE(run(*t, kTestUnitReady));
}

TEST_F(UsbTransportTest, OpenFailuresGiveBackWhatWasTaken) {
    struct Case {
        const char* name;
        bool opens;
        std::function<void(emulator::EmulatedUsbBus&, emulator::UsbDeviceId)> setup;
        IoErrorKind kind;
        std::string message;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"held by another program", false,
         [](auto&, auto) {}, IoErrorKind::PermissionDenied, "access denied (the device is held by another program)", {"open"}},
        {"zero IN packet size", true,
         [](auto& b, auto i) { b.faults(i).in_packet_size(0); }, IoErrorKind::InvalidData,
         "bulk IN endpoint reports zero max packet size",
         {"open", "claim 0", "open endpoint 01", "open endpoint 82", "close endpoint 82", "close endpoint 01", "release 0",
          "close"}},
        {"configuration refused", true,
         [](auto& b, auto i) { b.faults(i).no_configuration(true); }, IoErrorKind::Other,
         "the device refused the configuration", {"open", "set configuration 1", "close"}},
        {"unplugged after listing", true,
         [](auto& b, auto i) { b.detach(i); }, IoErrorKind::NotConnected,
         "no such device (it may have been disconnected)", {}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator::EmulatedUsbBus b;
        const auto i = b.attach(unit, "1", {2}, 0x4001, c.opens);
        const auto entries = b.list_devices();
        c.setup(b, i);
        auto t = UsbTransport::open(b, entries.at(0));
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind, c.kind);
        EXPECT_EQ(t.error().message, c.message);
        EXPECT_EQ(b.calls(i), c.calls);
    }
}

TEST_F(UsbTransportTest, OnlyOneTransportHoldsTheUnit) {
    auto first = open();
    ASSERT_TRUE(first);
    auto second = UsbTransport::open(bus, bus.list_devices().at(0));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoErrorKind::PermissionDenied);
    first.reset();
    EXPECT_TRUE(UsbTransport::open(bus, bus.list_devices().at(0)));
}

// --- the command cycle -----------------------------------------------------

TEST_F(UsbTransportTest, RunsEachKindOfDataPhase) {
    struct Case {
        const char* name;
        uint16_t in_packet;
        std::vector<uint8_t> cdb;
        DataPhase::Kind kind;
        std::size_t size;
        std::size_t transferred;
        ScsiStatus status;
        std::vector<std::string> wire;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"no data", 512, {kTestUnitReady.begin(), kTestUnitReady.end()}, DataPhase::Kind::None, 0, 0, ScsiStatus::good(),
         {"out Command 6", "out Query 1", "in PhaseAnswer 512 -> 1", "in Status 512 -> 8"}},
        {"data in", 512, {kInquiry36.begin(), kInquiry36.end()}, DataPhase::Kind::In, 36, 36, ScsiStatus::good(),
         {"out Command 6", "out Query 1", "in PhaseAnswer 512 -> 1", "in DataIn 512 -> 36", "in Status 512 -> 8"}},
        {"data in, 64-byte packets", 64, {kInquiry36.begin(), kInquiry36.end()}, DataPhase::Kind::In, 36, 36,
         ScsiStatus::good(),
         {"out Command 6", "out Query 1", "in PhaseAnswer 64 -> 1", "in DataIn 64 -> 36", "in Status 64 -> 8"}},
        // The emulated unit does not know MODE SELECT: it takes the data and
        // then reports the invalid operation code.
        {"data out", 512, {kModeSelect4.begin(), kModeSelect4.end()}, DataPhase::Kind::Out, 4, 4,
         ScsiStatus::check_condition(),
         {"out Command 6", "out Query 1", "in PhaseAnswer 512 -> 1", "out DataOut 4", "in Status 512 -> 8"}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator::EmulatedUsbBus b;
        const auto i = b.attach(unit, "1", {2}, 0x4001);
        b.faults(i).in_packet_size(c.in_packet);
        auto t = UsbTransport::open(b, b.list_devices().at(0));
        ASSERT_TRUE(t);
        std::vector<uint8_t> buffer(c.size, 0xAA);
        const std::vector<uint8_t> out_bytes = {1, 2, 3, 4};
        const DataPhase data = c.kind == DataPhase::Kind::In    ? DataPhase::in(buffer)
                               : c.kind == DataPhase::Kind::Out ? DataPhase::out(out_bytes)
                                                                : DataPhase::none();
        auto r = (*t)->execute(c.cdb, data, 5s);
        ASSERT_TRUE(r) << debug_string(r.error());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->transferred, c.transferred);
        ASSERT_TRUE(r->sense);
        EXPECT_EQ(r->sense->raw.size(), 8u);
        EXPECT_TRUE(r->sense->sense_key_specific);
        EXPECT_EQ(wire(b, i), c.wire);
        if (c.kind == DataPhase::Kind::In) {
            EXPECT_EQ(buffer, unit->standard_inquiry());
        }
        if (c.kind == DataPhase::Kind::Out) {
            const auto sent = b.transfers(i).at(3).bytes;
            EXPECT_EQ(sent, out_bytes);
        }
    }
}

TEST_F(UsbTransportTest, DecodesTheStatusBlock) {
    struct Case {
        std::vector<uint8_t> block;
        ScsiStatus status;
        uint8_t key, asc, ascq, sks;
    };
    const std::vector<Case> cases = {
        {{0x02, 0x05, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00}, ScsiStatus::check_condition(), 5, 0x24, 0x00, 0x00},
        {{0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, ScsiStatus::other(0x30), 0, 0, 0, 0},
        {{0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, ScsiStatus::busy(), 0, 0, 0, 0},
        {{0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, ScsiStatus::reservation_conflict(), 0, 0, 0, 0},
        // Only the low four bits of byte 1 are the key; 5 to 7 are kept raw.
        {{0x02, 0xF9, 0x80, 0x01, 0x9C, 0x11, 0x22, 0x33}, ScsiStatus::check_condition(), 9, 0x80, 0x01, 0x9C},
    };
    auto t = open();
    ASSERT_TRUE(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(hex_list(c.block));
        faults().status_block(c.block);
        auto r = run(*t, kTestUnitReady);
        ASSERT_TRUE(r) << debug_string(r.error());
        EXPECT_EQ(r->status, c.status);
        ASSERT_TRUE(r->sense);
        EXPECT_EQ(r->sense->raw, c.block);
        EXPECT_EQ(r->sense->key, c.key);
        EXPECT_EQ(r->sense->asc, c.asc);
        EXPECT_EQ(r->sense->ascq, c.ascq);
        EXPECT_EQ(r->sense->sense_key_specific, std::optional<uint8_t>(c.sks));
        EXPECT_FALSE(r->sense->ili);
        EXPECT_FALSE(r->sense->information);
    }
    // A decoded status block puts the pipe back in step: no drains between.
    EXPECT_EQ(count_lines(wire_lines(), "in Idle"), 0u);
    // A CHECK CONDITION from the unit itself comes through the same way.
    unit->push_reply(emulator::Reply::check({0x02, 0x3A, 0x00, 0x00}));
    auto r = run(*t, kTestUnitReady);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, ScsiStatus::check_condition());
    EXPECT_EQ(debug_string(*r->sense), "02h-3Ah-00h-00h raw=[02, 02, 3A, 00, 00, 00, 00, 00]");
}

TEST_F(UsbTransportTest, StatusBlockOfTheWrongLength) {
    auto t = open();
    ASSERT_TRUE(t);
    faults().status_block({0x00, 0x00, 0x00, 0x00});
    expect_io(run(*t, kTestUnitReady), IoErrorKind::InvalidData, "status phase returned 4 bytes, expected 8");
    faults().status_block({});
    expect_io(run(*t, kTestUnitReady), IoErrorKind::InvalidData, "status phase returned 0 bytes, expected 8");
    EXPECT_EQ(unit->commands().size(), 2u);  // neither was sent again

    // A longer block is cut to its 8 bytes.
    capture.clear();
    faults().status_block({0x02, 0x05, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
    auto r = run(*t, kTestUnitReady);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sense->raw.size(), 8u);
    EXPECT_EQ(r->sense->key, 5);
    const auto tail = capture.with_message("dropped the tail of the last packet");
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].field("padding"), "4");
}

TEST_F(UsbTransportTest, TracesTheCommandOncePerCall) {
    auto t = open();
    ASSERT_TRUE(t);
    faults().at(UsbStep::Command, UsbFault::TimeOut);
    std::array<uint8_t, 36> buffer{};
    ASSERT_TRUE(run(*t, kInquiry36, DataPhase::in(buffer)));
    const auto command = capture.with_message("command");
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(command[0].level, log::Level::Trace);
    EXPECT_EQ(command[0].field("cdb"), "12 00 00 00 24 00");
    EXPECT_EQ(command[0].field("data"), "In(36 bytes)");
    const auto phase = capture.with_message("phase");
    ASSERT_EQ(phase.size(), 1u);
    EXPECT_EQ(phase[0].field("phase"), "03h");
}

TEST_F(UsbTransportTest, StatusInsteadOfTheDataPhase) {
    auto t = open();
    ASSERT_TRUE(t);
    std::vector<uint8_t> buffer(10, 0xAA);
    auto r = run(*t, kTestUnitReady, DataPhase::in(buffer));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, ScsiStatus::good());
    EXPECT_EQ(r->transferred, 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(10, 0xAA));
    const auto events = capture.with_message("the unit went to status with no data phase");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].field("data"), "In(10 bytes)");
}

TEST_F(UsbTransportTest, PhaseThatTheCommandDoesNotCarry) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> answers;  // scripted, or none: the unit's own
        std::vector<uint8_t> cdb;
        bool in;
        std::string message;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"03h for no data", {{3}}, {kTestUnitReady.begin(), kTestUnitReady.end()}, false,
         "the unit asked for phase 03h but the command carries None"},
        {"02h for data in", {{2}}, {kInquiry36.begin(), kInquiry36.end()}, true,
         "the unit asked for phase 02h but the command carries In(36 bytes)"},
        {"the unit wants the parameters", {}, {kModeSelect4.begin(), kModeSelect4.end()}, false,
         "the unit asked for phase 02h but the command carries None"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator::EmulatedUsbBus b;
        const auto i = b.attach(unit, "1", {2}, 0x4001);
        auto t = UsbTransport::open(b, b.list_devices().at(0));
        ASSERT_TRUE(t);
        b.faults(i).phase_answers(c.answers);
        std::vector<uint8_t> buffer(36);
        auto r = (*t)->execute(c.cdb, c.in ? DataPhase::in(buffer) : DataPhase::none(), 5s);
        expect_io(r, IoErrorKind::InvalidData, c.message);
        // Nothing was read after the phase answer, and nothing sent again.
        EXPECT_EQ(wire(b, i), (std::vector<std::string>{"out Command 6", "out Query 1", "in PhaseAnswer 512 -> 1"}));
    }
}

TEST_F(UsbTransportTest, BadPhaseAnswerIsDrainedAndResentOnce) {
    struct Case {
        std::vector<uint8_t> answer;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{0x00}, "no phase after the command"},
        {{0x05}, "05h is not a phase code"},
        {{0xFF}, "FFh is not a phase code"},
        {{}, "a phase check read 0 bytes off the pipe"},
        {{0x01, 0x01}, "a phase check read 2 bytes off the pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        emulator::EmulatedUsbBus b;
        const auto i = b.attach(unit, "1", {2}, 0x4001);
        auto t = UsbTransport::open(b, b.list_devices().at(0));
        ASSERT_TRUE(t);
        capture.clear();

        // Once: drained, sent again, and the command goes through.
        b.faults(i).phase_answers({c.answer});
        ASSERT_TRUE((*t)->execute(kTestUnitReady, DataPhase::none(), 5s));
        EXPECT_EQ(b.virtual_clock().sleeps(), std::vector<Duration>{});
        const auto warned = capture.with_message("the pipe is out of step, we drop it and send the command again");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        EXPECT_NE(warned[0].field("e").find(c.message), std::string::npos) << warned[0].field("e");

        // Twice in one call: the second one is the error.
        b.clear_transfers(i);
        b.faults(i).phase_answers({c.answer, c.answer});
        expect_io((*t)->execute(kTestUnitReady, DataPhase::none(), 5s), IoErrorKind::InvalidData, c.message);
        EXPECT_EQ(count_lines(wire(b, i), "out Command"), 2u);
        EXPECT_EQ(capture.count("the pipe is out of step, we drop it and send the command again"), 2u);

        // The next call drains before it sends anything.
        b.clear_transfers(i);
        ASSERT_TRUE((*t)->execute(kTestUnitReady, DataPhase::none(), 5s));
        EXPECT_EQ(wire(b, i).front(), "in Idle 512 TimedOut");
        EXPECT_EQ(wire(b, i).at(1), "out Command 6");
    }
}

TEST_F(UsbTransportTest, ResendAfterATimeOutKeepsTheOutOfStepMark) {
    auto t = open();
    ASSERT_TRUE(t);
    // A bad phase answer (drained, sent again), then a phase query that times
    // out (sent again), then a second bad answer: still the second of the
    // call, so it ends the call.
    faults().phase_answers({{0x00}, {0x00}});
    faults().at(UsbStep::Query, UsbFault::TimeOut, 1);
    expect_io(run(*t, kTestUnitReady), IoErrorKind::InvalidData, "no phase after the command");
    EXPECT_EQ(count_lines(wire_lines(), "out Command"), 3u);
    EXPECT_EQ(capture.count("the pipe is out of step, we drop it and send the command again"), 1u);
    EXPECT_EQ(capture.count("the unit stopped answering, we send the command again"), 1u);
}

// --- the data-in phase -----------------------------------------------------

// How a command runs: outside a stop, in a stop nobody hurried, or in a stop
// the user hurried (a Ctrl-C came before it).
enum class Stop : uint8_t { None, Unhurried, Hurried };

const char* to_string(Stop stop) {
    switch (stop) {
        case Stop::None: return "outside a stop";
        case Stop::Unhurried: return "in a stop";
        case Stop::Hurried: return "in a hurried stop";
    }
    return "?";
}

// Puts the calling thread in `stop` on `clock` for the scope.
class StopAs {
public:
    StopAs(Stop stop, Clock& clock) : interrupt_(clock, stop == Stop::Hurried ? clock.now() : TimePoint::max()) {
        if (stop != Stop::None) stopping_.emplace();
    }

private:
    testing::TimedInterrupt interrupt_;
    InterruptScope scope_{&interrupt_};
    std::optional<StopScope> stopping_;
};

TEST_F(UsbTransportTest, ReadsDataInPiecesOfWhatTheUnitDelivers) {
    struct Case {
        const char* name;
        std::vector<std::size_t> pieces;
        std::size_t transferred;
        // The data reads' sizes. In a stop the unit's first packet is read
        // on its own, then the rest of its first piece: that piece's whole
        // size sets the later reads'.
        std::vector<std::size_t> asked;
        std::vector<std::size_t> asked_in_stop;
        std::string error;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"whole", {}, 4096, {4096}, {512, 3584}, ""},
        {"1000 at a time", {1000}, 4096, {4096, 1024, 1024, 1024, 512}, {512, 3584, 1024, 1024, 1024, 512}, ""},
        {"a zero-length answer ends it", {1000, 1000, 0}, 2000, {4096, 1024, 1024}, {512, 3584, 1024, 1024}, ""},
        {"nothing at all", {0}, 0, {4096}, {512}, ""},
        // Only the first read sets the size: a later short piece does not
        // shrink the reads after it.
        {"a later short piece", {1000, 500, 1000}, 4096, {4096, 1024, 1024, 1024, 1024},
         {512, 3584, 1024, 1024, 1024, 1024}, ""},
        {"a later piece longer than asked", {1000, 1200}, 0, {4096, 1024}, {512, 3584, 1024},
         "device sent 1024 bytes for a 1000-byte read, so the stream is out of step"},
        // clang-format on
    };
    const std::vector<uint8_t> data = pattern(4096);
    for (const auto& c : cases) {
        for (const Stop stop : {Stop::None, Stop::Unhurried, Stop::Hurried}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, to_string(stop)));
            emulator::EmulatedUsbBus b;
            const auto i = b.attach(unit, "1", {2}, 0x4001);
            auto t = UsbTransport::open(b, b.list_devices().at(0));
            ASSERT_TRUE(t);
            emulator::Reply reply;
            reply.data = data;
            unit->push_reply(reply);
            b.faults(i).data_pieces(c.pieces);
            std::vector<uint8_t> buffer(4096, 0);
            std::optional<Result<CommandOutcome, LinkError>> r;
            {
                StopAs as(stop, b.clock());
                r = (*t)->execute(kRead4096, DataPhase::in(buffer), 5s);
            }
            std::vector<std::size_t> asked;
            for (const auto& tr : b.transfers(i))
                if (tr.step == UsbStep::DataIn) asked.push_back(tr.asked);
            EXPECT_EQ(asked, stop == Stop::None ? c.asked : c.asked_in_stop);
            if (!c.error.empty()) {
                expect_io(*r, IoErrorKind::InvalidData, c.error);
                EXPECT_EQ(count_lines(wire(b, i), "out Command"), 1u);
                continue;
            }
            ASSERT_TRUE(*r) << debug_string(r->error());
            EXPECT_EQ((*r)->transferred, c.transferred);
            EXPECT_TRUE(
                std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.transferred), data.begin()));
        }
    }
}

TEST_F(UsbTransportTest, ShortAndLongDataWithinOnePacket) {
    auto t = open();
    ASSERT_TRUE(t);
    const auto inquiry = unit->standard_inquiry();
    // A stop reads the first packet as it reads any first read: a short one
    // (and the zero-length packet after it) does not end the command early.
    for (const Stop stop : {Stop::None, Stop::Unhurried, Stop::Hurried}) {
        SCOPED_TRACE(to_string(stop));
        StopAs as(stop, bus.clock());
        // Fewer bytes than asked: the rest of the buffer is left as it was.
        std::vector<uint8_t> buffer(36, 0xAA);
        faults().data_length(20);
        auto r = run(*t, kInquiry36, DataPhase::in(buffer));
        ASSERT_TRUE(r) << debug_string(r.error());
        EXPECT_EQ(r->transferred, 20u);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 20, inquiry.begin()));
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 20, buffer.end()), std::vector<uint8_t>(16, 0xAA));

        // 100 bytes for 36: the 36 are kept, the padding dropped and traced.
        capture.clear();
        faults().data_length(100);
        r = run(*t, kInquiry36, DataPhase::in(buffer));
        ASSERT_TRUE(r) << debug_string(r.error());
        EXPECT_EQ(r->transferred, 36u);
        EXPECT_EQ(r->status, ScsiStatus::good());
        EXPECT_EQ(buffer, inquiry);
        const auto tail = capture.with_message("dropped the tail of the last packet");
        ASSERT_EQ(tail.size(), 1u);
        EXPECT_EQ(tail[0].level, log::Level::Trace);
        EXPECT_EQ(tail[0].field("padding"), "64");
    }
}

TEST_F(UsbTransportTest, EmptyInBufferGoesStraightToStatus) {
    auto t = open();
    ASSERT_TRUE(t);
    for (const Stop stop : {Stop::None, Stop::Unhurried, Stop::Hurried}) {
        SCOPED_TRACE(to_string(stop));
        StopAs as(stop, bus.clock());
        bus.clear_transfers(id);
        emulator::Reply reply;
        reply.data = {1, 2, 3};
        unit->push_reply(reply);
        faults().data_length(0);
        const std::array<uint8_t, 6> cdb = {0x12, 0, 0, 0, 0, 0};
        std::vector<uint8_t> buffer;
        auto r = run(*t, cdb, DataPhase::in(buffer));
        ASSERT_TRUE(r) << debug_string(r.error());
        EXPECT_EQ(r->transferred, 0u);
        EXPECT_EQ(wire_lines(), (std::vector<std::string>{"out Command 6", "out Query 1", "in PhaseAnswer 512 -> 1",
                                                          "in Status 512 -> 8"}));
    }
}

// --- time limits, resends and back-off ---------------------------------------

TEST_F(UsbTransportTest, BusyUnitIsPolledWithAGrowingBackOff) {
    auto t = open();
    ASSERT_TRUE(t);
    faults().busy_for(3s);
    auto r = run(*t, kTestUnitReady, DataPhase::none(), 5s);
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(r->status, ScsiStatus::good());
    std::vector<Duration> expected = {5ms, 10ms, 20ms, 40ms, 80ms, 160ms};
    expected.insert(expected.end(), 11, 250ms);  // 315 ms + 11 x 250 ms passes 3 s
    EXPECT_EQ(bus.virtual_clock().sleeps(), expected);
    EXPECT_EQ(capture.count("phase"), expected.size() + 1);
    // Every busy query is bounded by a second, not the command's 7 s.
    EXPECT_EQ(count_lines(wire_lines(), "out Query"), expected.size() + 1);
}

TEST_F(UsbTransportTest, TimeLimitIsOneDeadline) {
    struct Case {
        const char* name;
        std::function<void(emulator::UsbFaultScript&)> setup;
        Duration limit;
        Duration elapsed;  // virtual time the call took
    };
    const std::vector<Case> cases = {
        // The last poll's sleep is cut to what is left.
        {"busy past the deadline", [](auto& f) { f.busy_for(1h); }, 1s, 1s},
        // 7 s, drain 200 ms, pause 5 ms, 2.795 s, drain 200 ms: none left.
        {"command block never taken", [](auto& f) { f.at(UsbStep::Command, UsbFault::TimeOut, 0, 1000); }, 10s,
         10200ms},
        {"phase never answered", [](auto& f) { f.at(UsbStep::Query, UsbFault::Silent, 0, 1000); }, 10s, 10200ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator::EmulatedUsbBus b;
        const auto i = b.attach(unit, "1", {2}, 0x4001);
        auto t = UsbTransport::open(b, b.list_devices().at(0));
        ASSERT_TRUE(t);
        auto f = b.faults(i);
        c.setup(f);
        const TimePoint start = b.clock().now();
        // Timeout carries the whole limit, not the last transfer's or poll's.
        expect_timeout((*t)->execute(kTestUnitReady, DataPhase::none(), c.limit), c.limit);
        EXPECT_EQ(b.clock().now() - start, c.elapsed);
    }
}

TEST_F(UsbTransportTest, StoppedAnswersAreResent) {
    struct Case {
        const char* name;
        UsbStep step;
        UsbFault fault;
        unsigned skip;
        bool busy;
        // The transfer's limit (7 s, or 1 s while busy) + the drain's 200 ms
        // + the 5 ms pause, after 15 ms of busy polls in the busy cases.
        Duration elapsed;
    };
    const std::vector<Case> cases = {
        {"command block write", UsbStep::Command, UsbFault::TimeOut, 0, false, 7205ms},
        {"query write", UsbStep::Query, UsbFault::TimeOut, 0, false, 7205ms},
        {"query read", UsbStep::Query, UsbFault::Silent, 0, false, 7205ms},
        {"busy query write", UsbStep::Query, UsbFault::TimeOut, 2, true, 1220ms},
        {"busy query read", UsbStep::Query, UsbFault::Silent, 2, true, 1220ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator::EmulatedUsbBus b;
        const auto i = b.attach(unit, "1", {2}, 0x4001);
        auto t = UsbTransport::open(b, b.list_devices().at(0));
        ASSERT_TRUE(t);
        capture.clear();
        if (c.busy) b.faults(i).busy_for(20ms);
        b.faults(i).at(c.step, c.fault, c.skip);
        std::array<uint8_t, 36> buffer{};
        const TimePoint start = b.clock().now();
        auto r = (*t)->execute(kInquiry36, DataPhase::in(buffer), 30s);
        ASSERT_TRUE(r) << debug_string(r.error());
        EXPECT_EQ(r->transferred, 36u);
        EXPECT_EQ(b.clock().now() - start, c.elapsed);
        EXPECT_EQ(count_lines(wire(b, i), "out Command"), 2u);
        const auto resent = capture.with_message("the unit stopped answering, we send the command again");
        ASSERT_EQ(resent.size(), 1u);
        EXPECT_EQ(resent[0].level, log::Level::Debug);
        // The 5 ms pause before the resend.
        const auto sleeps = b.virtual_clock().sleeps();
        EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 5ms), sleeps.end());
    }
}

TEST_F(UsbTransportTest, DataAndStatusTimeOutsEndTheCallAtOnce) {
    struct Case {
        const char* name;
        UsbStep step;
        bool out;
        std::size_t left_in_pipe;  // what the next call drains
    };
    const std::vector<Case> cases = {
        {"data in", UsbStep::DataIn, false, 36 + 8},
        {"status after data in", UsbStep::Status, false, 8},
        {"data out", UsbStep::DataOut, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator::EmulatedUsbBus b;
        const auto i = b.attach(unit, "1", {2}, 0x4001);
        auto t = UsbTransport::open(b, b.list_devices().at(0));
        ASSERT_TRUE(t);
        capture.clear();
        // 100 ms busy first: the polls take 155 ms of the 10 s.
        b.faults(i).busy_for(100ms);
        b.faults(i).at(c.step, UsbFault::TimeOut);
        std::array<uint8_t, 36> buffer{};
        const std::array<uint8_t, 4> params = {1, 2, 3, 4};
        auto r = c.out ? (*t)->execute(kModeSelect4, DataPhase::out(params), 10s)
                       : (*t)->execute(kInquiry36, DataPhase::in(buffer), 10s);
        // The time-out carries the limit that transfer was given.
        expect_timeout(r, 10s - 155ms);
        EXPECT_EQ(count_lines(wire(b, i), "out Command"), 1u);
        EXPECT_EQ(capture.count("the unit stopped answering, we send the command again"), 0u);

        // The command was left out of step: the next call first reads off
        // whatever it left, and then goes through.
        b.clear_transfers(i);
        ASSERT_TRUE((*t)->execute(kTestUnitReady, DataPhase::none(), 10s));
        EXPECT_EQ(wire(b, i).front().rfind("in ", 0), 0u);
        const auto dropped =
            capture.with_message("the last command left its answer in the pipe, dropped it to get back in step");
        if (c.left_in_pipe == 0) {
            EXPECT_EQ(dropped.size(), 0u);
        } else {
            ASSERT_EQ(dropped.size(), 1u);
            EXPECT_EQ(dropped[0].field("bytes"), std::to_string(c.left_in_pipe));
        }
    }
}

TEST_F(UsbTransportTest, ZeroLimitSendsNothing) {
    auto t = open();
    ASSERT_TRUE(t);
    auto r = run(*t, kTestUnitReady, DataPhase::none(), 0s);
    expect_timeout(r, 0s);
    EXPECT_TRUE(wire_lines().empty());
    if (!r) {
        EXPECT_EQ(display_string(r.error()), "timed out after 0ns");
    }

    // With a drain pending, the drain still runs first.
    faults().at(UsbStep::Status, UsbFault::TimeOut);
    expect_timeout(run(*t, kTestUnitReady, DataPhase::none(), 200ms), 200ms);
    bus.clear_transfers(id);
    expect_timeout(run(*t, kTestUnitReady, DataPhase::none(), 0s), 0s);
    EXPECT_EQ(wire_lines(), (std::vector<std::string>{"in Status 512 -> 8", "in Idle 512 TimedOut"}));
}

TEST_F(UsbTransportTest, PendingDrainRunsBeforeTheTimeLimitStarts) {
    auto t = open();
    ASSERT_TRUE(t);
    // Leave the status block of a command in the pipe.
    faults().at(UsbStep::Status, UsbFault::TimeOut);
    expect_timeout(run(*t, kTestUnitReady), 10s);
    bus.clear_transfers(id);

    // The drain reads the block and then waits out its 200 ms read; a limit
    // of 150 ms still covers the whole command that follows.
    const TimePoint start = bus.clock().now();
    auto r = run(*t, kTestUnitReady, DataPhase::none(), 150ms);
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(r->status, ScsiStatus::good());
    EXPECT_EQ(bus.clock().now() - start, 200ms);
    EXPECT_EQ(wire_lines(), (std::vector<std::string>{"in Status 512 -> 8", "in Idle 512 TimedOut", "out Command 6",
                                                      "out Query 1", "in PhaseAnswer 512 -> 1", "in Status 512 -> 8"}));
}

TEST_F(UsbTransportTest, DrainGivesUpAfterOneMebibyte) {
    auto t = open();
    ASSERT_TRUE(t);
    // Leave a command out of step, then make the unit keep talking.
    faults().at(UsbStep::Status, UsbFault::TimeOut);
    expect_timeout(run(*t, kTestUnitReady), 10s);
    faults().endless(1048576 + 100);
    capture.clear();
    bus.clear_transfers(id);

    expect_timeout(run(*t, kTestUnitReady, DataPhase::none(), 0s), 0s);
    const auto more = capture.with_message("the unit has more to say than we will drop, so we are still out of step");
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].level, log::Level::Warn);
    EXPECT_EQ(more[0].field("bytes"), "1048576");
    EXPECT_EQ(bus.transfers(id).size(), 2048u);

    // Still out of step: the next call drains again, and this time the pipe
    // runs dry (the filler's rest and the old status block).
    expect_timeout(run(*t, kTestUnitReady, DataPhase::none(), 0s), 0s);
    const auto dropped =
        capture.with_message("the last command left its answer in the pipe, dropped it to get back in step");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field("bytes"), "108");

    // Back in step: no drain before the next command.
    bus.clear_transfers(id);
    ASSERT_TRUE(run(*t, kTestUnitReady));
    EXPECT_EQ(wire_lines().front(), "out Command 6");
}

// --- link failures -----------------------------------------------------------

TEST_F(UsbTransportTest, TransferFailuresEndTheCall) {
    struct Case {
        const char* name;
        UsbStep step;
        UsbFault fault;
        IoErrorKind kind;
        std::string clear_call;  // "" when no halt is cleared
        std::string warning;
    };
    const std::string cleared = "the unit halted the endpoint, cleared it for the next command";
    const std::string stuck = "the unit halted the endpoint and it would not clear";
    const std::vector<Case> cases = {
        // clang-format off
        {"stall on the command block", UsbStep::Command, UsbFault::Stall, IoErrorKind::BrokenPipe, "clear halt 01", cleared},
        {"stall on the data", UsbStep::DataIn, UsbFault::Stall, IoErrorKind::BrokenPipe, "clear halt 82", cleared},
        {"stall on the phase answer", UsbStep::PhaseAnswer, UsbFault::Stall, IoErrorKind::BrokenPipe, "clear halt 82",
         cleared},
        {"halt that will not clear", UsbStep::Status, UsbFault::StuckStall, IoErrorKind::BrokenPipe, "clear halt 82", stuck},
        {"unplugged", UsbStep::Query, UsbFault::Disconnect, IoErrorKind::NotConnected, "", ""},
        {"other failure", UsbStep::DataIn, UsbFault::Fail, IoErrorKind::Other, "", ""},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator::EmulatedUsbBus b;
        const auto i = b.attach(unit, "1", {2}, 0x4001);
        auto t = UsbTransport::open(b, b.list_devices().at(0));
        ASSERT_TRUE(t);
        capture.clear();
        b.faults(i).at(c.step, c.fault);
        std::array<uint8_t, 36> buffer{};
        auto r = (*t)->execute(kInquiry36, DataPhase::in(buffer), 10s);
        expect_io(r, c.kind, "");
        EXPECT_EQ(count_lines(wire(b, i), "out Command"), 1u);
        const auto calls = b.calls(i);
        if (c.clear_call.empty()) {
            EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                    [](const std::string& s) { return s.rfind("clear", 0) == 0; }),
                      0);
        } else {
            EXPECT_EQ(calls.back(), c.clear_call);
            const auto warned = capture.with_message(c.warning);
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].level, log::Level::Warn);
            EXPECT_EQ(warned[0].has_field("e"), c.fault == UsbFault::StuckStall);
        }
    }
}

TEST_F(UsbTransportTest, UnpluggedUnitFailsEveryCommand) {
    auto t = open();
    ASSERT_TRUE(t);
    ASSERT_TRUE(run(*t, kTestUnitReady));
    bus.detach(id);
    EXPECT_TRUE(bus.list_devices().empty());
    expect_io(run(*t, kTestUnitReady), IoErrorKind::NotConnected, "no such device (it may have been disconnected)");
    expect_io(run(*t, kTestUnitReady), IoErrorKind::NotConnected, "");
    t.reset();  // closing a vanished unit is quiet
    EXPECT_EQ(bus.calls(id).back(), "close");
}

// --- interrupts ------------------------------------------------------------

void expect_interrupted(const Result<CommandOutcome, LinkError>& r) {
    ASSERT_FALSE(r) << "expected the interrupt";
    EXPECT_TRUE(r.error().is_interrupted()) << debug_string(r.error());
}

// A bus of a case's own with `unit` on it, its faults set up, and a transport
// open on it.
struct CaseLink {
    CaseLink(std::shared_ptr<emulator::Unit> unit, const std::function<void(emulator::UsbFaultScript&)>& setup)
        : id(bus.attach(std::move(unit), "1", {2}, 0x4001)) {
        auto f = bus.faults(id);
        setup(f);
        auto opened = UsbTransport::open(bus, bus.list_devices().at(0));
        EXPECT_TRUE(opened);
        if (opened) transport = std::move(opened).value();
    }

    emulator::EmulatedUsbBus bus;
    emulator::UsbDeviceId id;
    std::unique_ptr<UsbTransport> transport;
};

TEST_F(UsbTransportTest, AnInterruptEndsEveryWaitOfTheCommand) {
    struct Case {
        const char* name;
        std::function<void(emulator::UsbFaultScript&)> setup;
    };
    const std::vector<Case> cases = {
        // The busy back-off's sleeps, 250 ms each by then.
        {"busy", [](auto& f) { f.busy_for(10s); }},
        // The command block's 7 s transfer.
        {"command block not taken", [](auto& f) { f.at(UsbStep::Command, UsbFault::TimeOut); }},
        // A status read the limit's whole 30 minutes long.
        {"status never sent", [](auto& f) { f.at(UsbStep::Status, UsbFault::TimeOut); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseLink link(unit, c.setup);
        ASSERT_TRUE(link.transport);
        Clock& clock = link.bus.clock();
        auto interrupt = testing::TimedInterrupt::after(clock, 3s);
        {
            InterruptScope scope(&interrupt);
            expect_interrupted(link.transport->execute(kTestUnitReady, DataPhase::none(), 1800s));
        }
        // Seen within a poll of the moment.
        EXPECT_GE(clock.now(), interrupt.at());
        EXPECT_LE(clock.now() - interrupt.at(), 100ms);
        // The next command drains what the cut-off one may have left, and
        // goes through.
        auto r = link.transport->execute(kTestUnitReady, DataPhase::none(), 30s);
        EXPECT_TRUE(r) << debug_string(r.error());
    }
}

TEST_F(UsbTransportTest, AnInterruptedCallSendsNothing) {
    auto t = open();
    ASSERT_TRUE(t);
    auto interrupt = testing::TimedInterrupt::after(bus.clock(), 0s);
    InterruptScope scope(&interrupt);
    expect_interrupted(run(*t, kTestUnitReady));
    EXPECT_TRUE(wire_lines().empty());
    // Stopping the unit, only a second interrupt holds a command back.
    StopScope stopping;
    EXPECT_TRUE(run(*t, kTestUnitReady));
}

TEST_F(UsbTransportTest, AStopTheUserHurriesAsksAQuietUnitOnceForHalfASecond) {
    struct Case {
        const char* name;
        std::function<void(emulator::UsbFaultScript&)> setup;
        std::optional<IoErrorKind> kind;  // the failure, or a time-out when none
        Duration elapsed;
    };
    const std::vector<Case> cases = {
        // Taken as gone: the stop sends it nothing more.
        {"command block never taken", [](auto& f) { f.at(UsbStep::Command, UsbFault::TimeOut, 0, 1000); },
         IoErrorKind::NotConnected, 500ms},
        {"phase never answered", [](auto& f) { f.at(UsbStep::Query, UsbFault::Silent, 0, 1000); }, std::nullopt, 500ms},
        {"first data never sent", [](auto& f) { f.at(UsbStep::DataIn, UsbFault::TimeOut); }, std::nullopt, 500ms},
        {"status never sent", [](auto& f) { f.at(UsbStep::Status, UsbFault::TimeOut, 0, 1000); }, std::nullopt, 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseLink link(unit, c.setup);
        ASSERT_TRUE(link.transport);
        auto interrupt = testing::TimedInterrupt::after(link.bus.clock(), 0s);
        InterruptScope scope(&interrupt);
        StopScope stopping;
        const TimePoint start = link.bus.clock().now();
        std::array<uint8_t, 36> buffer{};
        auto r = link.transport->execute(kInquiry36, DataPhase::in(buffer), 30s);
        ASSERT_FALSE(r);
        if (c.kind) {
            expect_io(r, *c.kind, "the unit took no command while it was being stopped");
        } else {
            EXPECT_TRUE(r.error().is_timeout()) << debug_string(r.error());
        }
        EXPECT_EQ(link.bus.clock().now() - start, c.elapsed);
        EXPECT_EQ(count_lines(wire(link.bus, link.id), "out Command"), 1u);
    }
    // A unit that answers busy is there, and is waited for as long as it takes.
    auto t = open();
    ASSERT_TRUE(t);
    faults().busy_for(2s);
    auto interrupt = testing::TimedInterrupt::after(bus.clock(), 0s);
    InterruptScope scope(&interrupt);
    StopScope stopping;
    EXPECT_TRUE(run(*t, kTestUnitReady, DataPhase::none(), 30s));
}

TEST_F(UsbTransportTest, AStopKeepsTheCommandsLimitsUnlessTheUserHurriesIt) {
    StopScope stopping;
    // A unit that takes the command block 2 s late takes it: the block's
    // transfer may take 7 s. In a stop the user hurried it is taken as gone.
    for (const bool hurried : {false, true}) {
        SCOPED_TRACE(hurried ? "hurried" : "not hurried");
        CaseLink link(unit, [](auto&) {});
        ASSERT_TRUE(link.transport);
        unit->add_fault(emulator::Fault{{0x00}, 1, 1, emulator::LateTake{2s}});
        auto interrupt = testing::TimedInterrupt::after(link.bus.clock(), hurried ? 0s : 3600s);
        InterruptScope scope(&interrupt);
        const TimePoint start = link.bus.clock().now();
        auto r = link.transport->execute(kTestUnitReady, DataPhase::none(), 30s);
        if (hurried) {
            expect_io(r, IoErrorKind::NotConnected, "the unit took no command while it was being stopped");
            EXPECT_EQ(link.bus.clock().now() - start, 500ms);
        } else {
            EXPECT_TRUE(r) << debug_string(r.error());
            EXPECT_GE(link.bus.clock().now() - start, 2s);
        }
        unit->clear_faults();
    }
    // Data whose first bytes come 2 s late: the stop waits for them and
    // reads the whole data, at the unit's pace after them. In a stop the user
    // hurried, a unit that names the data phase and is then quiet for half a
    // second has stopped answering.
    const std::vector<uint8_t> data = pattern(4096);
    for (const bool hurried : {false, true}) {
        SCOPED_TRACE(hurried ? "data late, hurried" : "data late, not hurried");
        CaseLink link(unit, [](auto& f) {
            f.data_late(2s);
            f.data_pieces({1000});
        });
        ASSERT_TRUE(link.transport);
        emulator::Reply reply;
        reply.data = data;
        unit->push_reply(reply);
        auto interrupt = testing::TimedInterrupt::after(link.bus.clock(), hurried ? 0s : 3600s);
        InterruptScope scope(&interrupt);
        const TimePoint start = link.bus.clock().now();
        std::vector<uint8_t> buffer(4096, 0);
        auto r = link.transport->execute(kRead4096, DataPhase::in(buffer), 30s);
        if (hurried) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is_timeout()) << debug_string(r.error());
            EXPECT_EQ(link.bus.clock().now() - start, 500ms);
        } else {
            ASSERT_TRUE(r) << debug_string(r.error());
            EXPECT_EQ(r->transferred, 4096u);
            EXPECT_EQ(buffer, data);
            EXPECT_EQ(link.bus.clock().now() - start, 2s);
        }
    }
    // A Ctrl-C that comes while the stop waits for the unit's first data or
    // its status ends that wait once it has lasted half a second in all: at
    // once when it has waited longer already.
    struct Wait {
        const char* name;
        UsbStep step;
        Duration ctrl_c;  // after the wait began
    };
    const std::vector<Wait> waits = {
        {"first data, Ctrl-C after 2 s", UsbStep::DataIn, 2s},
        {"first data, Ctrl-C after 200 ms", UsbStep::DataIn, 200ms},
        {"status, Ctrl-C after 2 s", UsbStep::Status, 2s},
        {"status, Ctrl-C after 200 ms", UsbStep::Status, 200ms},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.name);
        CaseLink link(unit, [&](auto& f) { f.at(w.step, UsbFault::TimeOut); });
        ASSERT_TRUE(link.transport);
        // The command block, the phase and the data before the status come
        // at once: the wait begins as the command does.
        const TimePoint start = link.bus.clock().now();
        auto interrupt = testing::TimedInterrupt::after(link.bus.clock(), w.ctrl_c);
        InterruptScope scope(&interrupt);
        std::array<uint8_t, 36> buffer{};
        auto r = link.transport->execute(kInquiry36, DataPhase::in(buffer), 30s);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_timeout()) << debug_string(r.error());
        const TimePoint due = std::max(interrupt.at(), start + 500ms);
        EXPECT_GE(link.bus.clock().now(), due);
        EXPECT_LE(link.bus.clock().now() - due, 100ms);
    }
    // A unit that never takes the block is sent it again until the command's
    // deadline, each transfer 7 s long.
    CaseLink link(unit, [](auto& f) { f.at(UsbStep::Command, UsbFault::TimeOut, 0, 1000); });
    ASSERT_TRUE(link.transport);
    const TimePoint start = link.bus.clock().now();
    auto r = link.transport->execute(kTestUnitReady, DataPhase::none(), 30s);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is_timeout()) << debug_string(r.error());
    EXPECT_EQ(r.error().timeout_limit(), 30s);
    // 7 s each, with a 200 ms drain and a 5 ms pause between: five blocks,
    // the last cut to the deadline and drained after it.
    EXPECT_EQ(link.bus.clock().now() - start, 30s + 200ms);
    EXPECT_EQ(count_lines(wire(link.bus, link.id), "out Command"), 5u);
}

TEST_F(UsbTransportTest, AnInterruptThatCutsTheDrainShortLetsNoCommandOut) {
    auto t = open();
    ASSERT_TRUE(t);
    // The status block never comes: the pipe is left out of step.
    faults().at(UsbStep::Status, UsbFault::TimeOut);
    ASSERT_FALSE(run(*t, kTestUnitReady, DataPhase::none(), 1s));
    const std::size_t before = count_lines(wire_lines(), "out Command");
    // The next command drains first (200 ms a read); the interrupt comes
    // 50 ms into it.
    auto interrupt = testing::TimedInterrupt::after(bus.clock(), 50ms);
    {
        InterruptScope scope(&interrupt);
        expect_interrupted(run(*t, kTestUnitReady));
    }
    EXPECT_EQ(count_lines(wire_lines(), "out Command"), before);
    // The command after it drains again and goes through.
    EXPECT_TRUE(run(*t, kTestUnitReady));
}

}  // namespace
}  // namespace kestro
