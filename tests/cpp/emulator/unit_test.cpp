// The emulated unit's wire behaviour that the session tests lean on without
// pinning: the two-step read of data pages, mechanical work on the unit's
// clock, the pages that follow the loaded medium, fault scripts by occurrence
// and a unit that stops answering on the USB link.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "emulator/big_endian.h"
#include "emulator/opcodes.h"
#include "emulator/unit.h"
#include "emulator/usb/usb_access.h"
#include "transport/usb/usb_transport.h"

namespace kestro::emulator {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A clock that moves only when told.
class ManualClock final : public Clock {
public:
    TimePoint now() override { return t_; }
    void sleep_for(Duration d) override { t_ += d; }

private:
    TimePoint t_{Duration(1'000'000'000'000)};
};

struct Rig {
    explicit Rig(Model model) : unit(model, clock) {}

    Reply run(Bytes cdb, Bytes data = {}) { return unit.execute(cdb, data); }
    // Sets an operation with its 9-byte block, then executes it.
    Reply operate(uint8_t code, uint8_t color = 0, uint32_t first = 0, uint32_t second = 0) {
        Bytes block = {color};
        wire::put32(block, first);
        wire::put32(block, second);
        const Reply set = run({opcodes::kSetOperation, 0, code, 0, 0, 0, 0, 0, 9, 0}, block);
        if (set.status != kStatusGood) return set;
        return run({opcodes::kExecute, 0, 0, 0, 0, 0});
    }
    Reply ready() { return run({0, 0, 0, 0, 0, 0}); }

    ManualClock clock;
    Unit unit;
};

void expect_sense(const Reply& r, Sense s) {
    EXPECT_EQ(r.status, kStatusCheckCondition);
    EXPECT_EQ(r.sense, s) << int(r.sense.key) << "/" << int(r.sense.asc) << "/" << int(r.sense.ascq) << "/"
                          << int(r.sense.sks);
}

TEST(EmulatedUnit, DataPagesAnswerTheirLengthToAShortReadThenTheWholePage) {
    struct Case {
        const char* name;
        Model model;
        Bytes first;       // READ(10) as the host's first, short read sends it
        uint32_t length;   // the body length the header announces
    };
    const Case cases[] = {
        // Setup of window 3: base level, one 13-byte entry: 14 + 13 bytes.
        {"Setup", Model::LS40, {0x28, 0, 0x8D, 0, 3, 0, 0, 0, 20, 0x80}, 27},
        // WhiteBalanceExposure of window 1: the exposure and a second word.
        {"WhiteBalanceExposure", Model::LS50, {0x28, 0, 0x8C, 0, 1, 3, 0, 0, 6, 0x80}, 8},
        // Boundary2 with no entries: 00 02 00 00.
        {"Boundary2", Model::LS50, {0x28, 0, 0x8F, 0, 0, 3, 0, 0, 10, 0x80}, 4},
        // CcdData of the LS-8000: 3 rows x 4 channels x 5 points, u16 each.
        {"CcdData", Model::LS8000, {0x28, 0, 0x91, 0, 0, 1, 0, 0, 6, 0x80}, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.model);
        const Reply head = rig.run(c.first);
        ASSERT_EQ(head.status, kStatusGood);
        ASSERT_EQ(head.data.size(), std::min<std::size_t>(c.first[8], 6 + c.length));
        EXPECT_EQ(head.data[0], c.first[2]);
        EXPECT_EQ(wire::be32(head.data, 2), c.length);
        Bytes second = c.first;
        second[8] = static_cast<uint8_t>(6 + c.length);
        const Reply whole = rig.run(second);
        ASSERT_EQ(whole.status, kStatusGood);
        EXPECT_EQ(whole.data.size(), 6 + c.length);
        EXPECT_TRUE(std::equal(head.data.begin(), head.data.end(), whole.data.begin()));
    }
    // A sent Boundary2 table is what the next read answers.
    Rig rig(Model::LS50);
    const Bytes table = {0x00, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x05, 0x40, 0x07};
    ASSERT_EQ(rig.run({0x2A, 0, 0x8F, 0, 0, 3, 0, 0, 12, 0}, table).status, kStatusGood);
    const Reply back = rig.run({0x28, 0, 0x8F, 0, 0, 3, 0, 0, 18, 0x80});
    ASSERT_EQ(back.data.size(), 18u);
    EXPECT_EQ(Bytes(back.data.begin() + 6, back.data.end()), table);
    EXPECT_EQ(rig.unit.measured_frames(), (std::vector<MeasuredFrame>{{0x1234, 5, 0x40, 7}}));
}

TEST(EmulatedUnit, DataPagesTheModelDoesNotOfferOrMisaddressedAreRefused) {
    struct Case {
        const char* name;
        Model model;
        Bytes cdb;
        Bytes data;
    };
    const Case cases[] = {
        {"Perforation on the LS-40", Model::LS40, {0x28, 0, 0x8E, 0, 0, 0, 0, 0, 10, 0x80}, {}},
        {"CcdData without page 0xE3", Model::LS50, {0x28, 0, 0x91, 0, 0, 1, 0, 0, 6, 0x80}, {}},
        {"Setup with qualifier 3", Model::LS50, {0x28, 0, 0x8D, 0, 1, 3, 0, 0, 20, 0x80}, {}},
        {"WhiteBalanceExposure of window 5", Model::LS50, {0x28, 0, 0x8C, 0, 5, 3, 0, 0, 6, 0x80}, {}},
        {"Boundary2 sent to the LS-40", Model::LS40, {0x2A, 0, 0x8F, 0, 0, 3, 0, 0, 4, 0}, {0, 2, 0, 0}},
        {"Perforation sent", Model::LS50, {0x2A, 0, 0x8E, 0, 0, 0, 0, 0, 4, 0}, {0, 0, 1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.model);
        expect_sense(rig.run(c.cdb, c.data), senses::kInvalidCdbField);
    }
    // A Boundary table longer than the unit takes is refused in the command
    // block; a malformed one in the parameter list; neither is kept.
    Rig rig(Model::LS50);
    rig.unit.set_boundary_capacity(1);
    Bytes two(36, 0);
    two[1] = 36;
    two[2] = 2;
    expect_sense(rig.run({0x2A, 0, 0x88, 0, 0, 3, 0, 0, 36, 0}, two), senses::kInvalidCdbField);
    two[1] = 40;  // the length field must count the whole page
    expect_sense(rig.run({0x2A, 0, 0x88, 0, 0, 3, 0, 0, 36, 0}, two), senses::kInvalidParameterField);
    EXPECT_FALSE(rig.unit.sent_frames());
}

TEST(EmulatedUnit, LoadTakesItsTimeOnTheUnitsClock) {
    Rig rig(Model::LS50);
    Timing t;
    t.load = 1500ms;
    rig.unit.set_timing(t);

    // Nothing in the adapter: no medium, and Load has nothing to take in.
    rig.unit.set_media(Media{49, 0, Film::None, {}});
    expect_sense(rig.ready(), senses::kNoMedium);
    expect_sense(rig.operate(0xD1), senses::kNothingToLoad);
    // Unloading with nothing loaded: no medium.
    expect_sense(rig.operate(0xD0), senses::kNoMedium);

    rig.unit.set_media(Media{49, 0, Film::Inserted, {}});
    ASSERT_EQ(rig.operate(0xD1).status, kStatusGood);
    expect_sense(rig.ready(), (Sense{0x02, 0x04, 0x01, 0x01}));  // moving the mechanism
    // Nothing but INQUIRY is served while the mechanism moves.
    expect_sense(rig.run({0xE1, 0, 0xC1, 0, 0, 0, 0, 0, 9, 0}), (Sense{0x02, 0x04, 0x01, 0x01}));
    EXPECT_EQ(rig.run({0x12, 0, 0, 0, 36, 0}).status, kStatusGood);
    rig.clock.sleep_for(1499ms);
    expect_sense(rig.ready(), (Sense{0x02, 0x04, 0x01, 0x01}));
    rig.clock.sleep_for(1ms);
    EXPECT_EQ(rig.ready().status, kStatusGood);
    EXPECT_EQ(rig.unit.media().film, Film::Loaded);

    // Execute without an operation set is out of sequence.
    expect_sense(rig.run({0xC1, 0, 0, 0, 0, 0}), senses::kOutOfSequence);
}

TEST(EmulatedUnit, FocusMovesTheLensAndAFailedAutofocusLeavesADiagnostic) {
    Rig rig(Model::LS50);  // focus 0 to 1000, X origins 0 to 80, Y 0 to 35904
    auto lens = [&] {
        const Reply r = rig.run({0xE1, 0, 0xC1, 0, 0, 0, 0, 0, 9, 0});
        EXPECT_EQ(r.data.size(), 9u);
        return r.data.size() == 9 ? wire::be32(r.data, 1) : 0u;
    };
    ASSERT_EQ(rig.operate(0xC1, 0, 1000).status, kStatusGood);
    EXPECT_EQ(lens(), 1000u);
    expect_sense(rig.operate(0xC1, 0, 1001), senses::kInvalidParameterField);
    expect_sense(rig.operate(0xA0, 0, 81, 0), senses::kInvalidParameterField);
    expect_sense(rig.operate(0xA1, 1, 0, 0), senses::kInvalidCdbField);  // no colour autofocus here

    rig.unit.set_focus_peak(437);
    ASSERT_EQ(rig.operate(0xA0, 0, 40, 20000).status, kStatusGood);
    EXPECT_EQ(rig.ready().status, kStatusGood);
    EXPECT_EQ(lens(), 437u);

    rig.unit.set_autofocus_fails(true);
    rig.unit.set_focus_peak(600);
    ASSERT_EQ(rig.operate(0xA0, 0, 40, 20000).status, kStatusGood);
    expect_sense(rig.ready(), senses::kMechanismFault);
    const Bytes diagnostic = {0x1D, 0x04, 0, 0, 0, 0};
    expect_sense(rig.run(diagnostic), (Sense{0x01, 0x61, 0x02, 0x00}));
    EXPECT_EQ(rig.run(diagnostic).status, kStatusGood);  // answered once
    EXPECT_EQ(rig.ready().status, kStatusGood);
    EXPECT_EQ(lens(), 437u);
}

TEST(EmulatedUnit, PagesC1AndC8FollowTheLoadedMedium) {
    Rig rig(Model::LS8000);
    auto page = [&](uint8_t code) { return rig.run({0x12, 1, code, 0, 255, 0x80}).data; };
    // At power-on: adapter 26 at byte 16, holder 49 at byte 18, three frames.
    Bytes c1 = page(0xC1);
    EXPECT_EQ(c1[16], 26);
    EXPECT_EQ(c1[18], 49);
    EXPECT_EQ(page(0xC8)[4], 3);

    // A unit attention that swaps the holder: the re-read pages show it.
    rig.unit.add_fault(Fault{{opcodes::kTestUnitReady},
                             2,
                             1,
                             UnitAttentionAnswer{0x28, 0x00, Media{25, 20, Film::Loaded, {{100, 500, 8600, 0}}}}});
    EXPECT_EQ(rig.ready().status, kStatusGood);
    expect_sense(rig.ready(), senses::kMediumChanged);
    EXPECT_EQ(rig.ready().status, kStatusGood);
    c1 = page(0xC1);
    EXPECT_EQ(c1[16], 25);
    EXPECT_EQ(c1[18], 20);
    EXPECT_EQ(page(0xC8),
              (Bytes{0x06, 0xC8, 0x00, 0x11, 0x01, 0, 0, 0, 100, 0, 0, 0x01, 0xF4, 0, 0, 0x21, 0x98, 0, 0, 0, 0}));

    // The holder goes out: empty table, no codes, no medium.
    ASSERT_EQ(rig.operate(0xD0).status, kStatusGood);
    expect_sense(rig.ready(), senses::kNoMedium);
    EXPECT_EQ(page(0xC8), (Bytes{0x06, 0xC8, 0x00, 0x01, 0x00}));
    c1 = page(0xC1);
    EXPECT_EQ(c1[16], 0);
    EXPECT_EQ(c1[18], 0);
}

TEST(EmulatedUnit, FaultsActOnTheOccurrenceTheyAimAt) {
    Rig rig(Model::LS5000);
    const Bytes reserve = {0x16, 0, 0, 0, 0, 0};
    rig.unit.add_fault(Fault{{opcodes::kTestUnitReady}, 2, 3, NotReadyAnswer{2}});
    rig.unit.add_fault(Fault{{opcodes::kReserveUnit}, 1, 1, BusyAnswer{}});
    EXPECT_EQ(rig.run(reserve).status, kStatusBusy);  // not a TEST UNIT READY: the first fault does not count it
    EXPECT_EQ(rig.ready().status, kStatusGood);       // the 1st
    for (int i = 0; i < 3; ++i) expect_sense(rig.ready(), (Sense{0x02, 0x04, 0x01, 0x02}));
    EXPECT_EQ(rig.ready().status, kStatusGood);
    EXPECT_EQ(rig.unit.pending_faults(), 0u);

    // Aimed at no operation code, a fault takes every command from its nth
    // on: a unit that goes quiet for good.
    rig.unit.add_fault(Fault{{}, 2, kEveryTime, NoAnswer{}});
    EXPECT_EQ(rig.ready().status, kStatusGood);
    EXPECT_EQ(rig.run(reserve).status, kStatusNoAnswer);
    EXPECT_EQ(rig.ready().status, kStatusNoAnswer);
    rig.unit.clear_faults();

    // A cooperation request leaves the page the host then reads.
    const Bytes record = {0x06, 0, 0, 0, 0, 0x05, 0xFE};
    rig.unit.add_fault(Fault{{opcodes::kScan}, 1, 1, CooperationRequest{0x06, record}});
    expect_sense(rig.run({0x1B, 0, 0, 0, 1, 0}, {1}), (Sense{0x09, 0x80, 0x06, 0x00}));
    const Reply page = rig.run({0x28, 0, 0x87, 0, 0, 0, 0, 0, 13, 0x80});
    EXPECT_EQ(Bytes(page.data.begin() + 6, page.data.end()), record);
    EXPECT_FALSE(rig.unit.scanning());  // the requested SCAN did not run

    // Recording keeps the last 4096 commands in order.
    rig.unit.clear_received();
    for (uint32_t i = 0; i < kRecordedCommands + 2; ++i) rig.run({0x12, 0, 0, 0, uint8_t(i), 0});
    const auto received = rig.unit.received();
    ASSERT_EQ(received.size(), kRecordedCommands);
    EXPECT_EQ(received.front().cdb[4], 2);
    EXPECT_EQ(received.back().cdb[4], uint8_t(kRecordedCommands + 1));
}

TEST(EmulatedUnit, ReservationWindowsAndScans) {
    Rig rig(Model::LS40);
    const Bytes reserve = {0x16, 0, 0, 0, 0, 0};
    expect_sense(rig.run(reserve), senses::kInvalidOpcode);  // no RESERVE UNIT on the LS-40
    expect_sense(rig.run({0xC0, 0, 0, 0, 0, 0}), senses::kInvalidOpcode);

    Rig ls50(Model::LS50);
    ls50.unit.set_reserved_by(uint8_t{7});
    EXPECT_EQ(ls50.ready().status, kStatusReservationConflict);
    EXPECT_EQ(ls50.run({0x12, 0, 0, 0, 36, 0}).status, kStatusGood);
    ls50.unit.set_reserved_by(std::nullopt);
    ASSERT_EQ(ls50.run(reserve).status, kStatusGood);
    EXPECT_EQ(ls50.unit.reserved_by(), std::optional<uint8_t>(kLinkHost));

    // MODE SELECT of the measurement units keeps the divisor.
    const Bytes mode = {0x15, 0x10, 0, 0, 12, 0};
    ASSERT_EQ(ls50.run(mode, {0, 0, 0, 0, 0x03, 0x06, 0, 0, 0x0F, 0xA0, 0, 0}).status, kStatusGood);
    EXPECT_EQ(ls50.unit.divisor(), 4000);
    expect_sense(ls50.run(mode, {0, 0, 0, 0, 0x04, 0x06, 0, 0, 0x0F, 0xA0, 0, 0}), senses::kInvalidParameterField);
    expect_sense(ls50.run({0x15, 0x10, 0, 0, 12, 0}, {0, 0, 0, 0, 0x03, 0x06, 0, 0}), senses::kParameterListLength);
    EXPECT_EQ(ls50.unit.divisor(), 4000);

    // GET WINDOW: the header counts the bytes after its first two.
    const Reply head = ls50.run({0x25, 0, 0, 0, 0, 0, 0, 0, 8, 0x80});
    EXPECT_EQ(head.data, (Bytes{0x00, 0x9C, 0, 0, 0, 0, 0x00, 0x32}));  // 6 + 3 x 50
    const Reply all = ls50.run({0x25, 0, 0, 0, 0, 0, 0, 0, 0x9E, 0x80});
    ASSERT_EQ(all.data.size(), 158u);
    EXPECT_EQ(all.data[8], 1);
    EXPECT_EQ(all.data[108], 3);

    // SCAN of windows the unit holds; warm-up, then ready; then only ABORT
    // and reads get through until the scan ends.
    Timing t;
    t.scan_warm_up = 2s;
    ls50.unit.set_timing(t);
    expect_sense(ls50.run({0x1B, 0, 0, 0, 2, 0}, {1, 9}), senses::kBadWindowCombination);
    ASSERT_EQ(ls50.run({0x1B, 0, 0, 0, 3, 0}, {1, 2, 3}).status, kStatusGood);
    expect_sense(ls50.ready(), (Sense{0x02, 0x04, 0x01, 0x04}));
    ls50.clock.sleep_for(2s);
    EXPECT_EQ(ls50.ready().status, kStatusGood);
    expect_sense(ls50.run({0x25, 0, 0, 0, 0, 0, 0, 0, 8, 0x80}), senses::kOutOfSequence);
    ASSERT_EQ(ls50.run({0xC0, 0, 0, 0, 0, 0}).status, kStatusGood);
    EXPECT_FALSE(ls50.unit.scanning());

    // A scan an earlier process left valid: TEST UNIT READY says so.
    ls50.unit.leave_scan_running();
    expect_sense(ls50.ready(), senses::kOutOfSequence);
    ASSERT_EQ(ls50.run({0xC0, 0, 0, 0, 0, 0}).status, kStatusGood);
    EXPECT_EQ(ls50.ready().status, kStatusGood);
}

TEST(EmulatedUnit, AUnitThatStopsAnsweringTimesTheUsbHostOut) {
    EmulatedUsbBus bus;
    auto unit = std::make_shared<Unit>(Model::LS50, bus.clock());
    bus.attach(unit, "1", {1}, 0x4001);
    auto t = UsbTransport::open(bus, bus.list_devices().at(0));
    ASSERT_TRUE(t);
    unit->add_fault(Fault{{opcodes::kInquiry}, 1, 1, NoAnswer{}});
    std::array<uint8_t, 36> buffer{};
    const std::array<uint8_t, 6> inquiry = {0x12, 0, 0, 0, 36, 0};
    auto r = (*t)->execute(inquiry, DataPhase::in(buffer), 5s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_timeout());
    // The unit answers the next command again.
    r = (*t)->execute(inquiry, DataPhase::in(buffer), 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->transferred, 36u);
}

}  // namespace
}  // namespace kestro::emulator
