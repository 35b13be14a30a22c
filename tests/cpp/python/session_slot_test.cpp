// The session lock and the state behind it, driven from several threads
// against an emulated unit on the emulated USB bus (run under
// AddressSanitizer and ThreadSanitizer too).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "emulator/unit.h"
#include "emulator/usb/usb_access.h"
#include "python/session_slot.h"
#include "transport/usb/usb_transport.h"
#include "util/interrupt.h"

namespace kestro::py {
namespace {

using emulator::Model;

constexpr uint8_t kRelease = 0x17;

// An opened session on an LS-50 on its own emulated bus, in a slot.
struct SlotOnUnit {
    SlotOnUnit() : unit(std::make_shared<emulator::Unit>(Model::LS50, bus.clock())) {
        bus.attach(unit, "1", {2}, emulator::usb_product_id(Model::LS50));
        auto transport = UsbTransport::open(bus, bus.list_devices().at(0));
        if (!transport) throw std::runtime_error("the emulated unit did not open");
        auto session = Session::open(std::move(transport).value());
        if (!session) throw std::runtime_error(display_string(session.error()));
        slot = std::make_unique<SessionSlot>(std::move(session).value());
    }

    long releases() const {
        const auto cdbs = unit->commands();
        return std::count_if(cdbs.begin(), cdbs.end(), [](const auto& cdb) { return cdb.at(0) == kRelease; });
    }

    emulator::EmulatedUsbBus bus;
    std::shared_ptr<emulator::Unit> unit;
    std::unique_ptr<SessionSlot> slot;
};

TEST(SessionSlot, CallsFromManyThreadsRunOneAtATime) {
    SlotOnUnit s;
    constexpr int kThreads = 6, kCalls = 40;
    std::atomic<int> inside{0}, overlaps{0}, ran{0}, failed{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kCalls; ++i) {
                    auto r = s.slot->with_session([&](Session& session) {
                        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                        // Each thread moves the lens to its own place and must
                        // read that place back: another thread's move in
                        // between would show.
                        const auto target = static_cast<uint16_t>(100 * t + i);
                        const bool ok =
                            session.move_focus(target).ok() && session.focus_position().value_or(0) == target;
                        inside.fetch_sub(1);
                        return ok;
                    });
                    ASSERT_TRUE(r.ok());
                    (*r ? ran : failed).fetch_add(1);
                }
            });
        }
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(ran.load(), kThreads * kCalls);
    EXPECT_EQ(s.releases(), 0);
}

TEST(SessionSlot, CloseWhileOthersCallReleasesOnceAndRefusesAfter) {
    SlotOnUnit s;
    std::atomic<bool> closed{false};
    std::atomic<int> after_close_ran{0}, refused{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    const bool was_closed = closed.load();
                    auto r = s.slot->with_session([](Session& session) { return session.focus_position().ok(); });
                    if (r) {
                        EXPECT_TRUE(*r);
                        if (was_closed) after_close_ran.fetch_add(1);
                    } else {
                        EXPECT_EQ(r.error(), SlotRefusal::Closed);
                        refused.fetch_add(1);
                    }
                }
            });
        }
        threads.emplace_back([&] {
            std::this_thread::yield();
            EXPECT_TRUE(s.slot->close().ok());
            closed.store(true);
            EXPECT_TRUE(s.slot->close().ok());  // the second does nothing
        });
    }
    EXPECT_EQ(after_close_ran.load(), 0);
    EXPECT_EQ(s.releases(), 1);
    EXPECT_EQ(s.unit->commands().back().at(0), kRelease);
    EXPECT_FALSE(s.unit->reserved_by().has_value());
    // Whatever came after the close was refused, and dropping the closed
    // slot sends nothing more.
    const auto sent = s.unit->commands().size();
    s.slot.reset();
    EXPECT_EQ(s.unit->commands().size(), sent);
}

TEST(SessionSlot, TheHoldingThreadIsRefusedAtOnce) {
    SlotOnUnit s;
    std::atomic<bool> other_ran{false};
    std::optional<std::jthread> other;
    auto outer = s.slot->with_session([&](Session&) {
        auto inner = s.slot->with_session([](Session&) { return 1; });
        EXPECT_FALSE(inner.ok());
        if (!inner) {
            EXPECT_EQ(inner.error(), SlotRefusal::Held);
        }
        auto close = s.slot->close();
        EXPECT_FALSE(close.ok());
        if (!close) {
            EXPECT_EQ(close.error(), SlotRefusal::Held);
        }
        // Another thread waits instead, until the holder lets go.
        other.emplace([&] { other_ran = s.slot->with_session([](Session&) { return 2; }).ok(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(other_ran.load());
        return 3;
    });
    other.reset();  // joins
    EXPECT_TRUE(other_ran.load());
    ASSERT_TRUE(outer.ok());
    EXPECT_EQ(*outer, 3);
    // Not poisoned, not closed: usable as before.
    EXPECT_TRUE(s.slot->with_session([](Session& session) { return session.media_loaded().ok(); }).value_or(false));
    EXPECT_FALSE(s.slot->poisoned());
}

TEST(SessionSlot, ACloseGivenUpLeavesTheSessionToItsHolder) {
    SlotOnUnit s;
    std::atomic<int> asked{0};
    auto held = s.slot->with_session([&](Session& session) {
        std::jthread([&] {
            // Gives up when asked the second time.
            auto close = s.slot->close([&] { return asked.fetch_add(1) == 1; });
            ASSERT_FALSE(close.ok());
            EXPECT_EQ(close.error(), SlotRefusal::Stopped);
        }).join();
        // The holder's session is as it was.
        return session.move_focus(321).ok() && session.focus_position().value_or(0) == 321;
    });
    EXPECT_TRUE(held.value_or(false));
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(s.releases(), 0);
    EXPECT_FALSE(s.slot->poisoned());
    // A lock that is free is taken without asking: the close is done.
    EXPECT_TRUE(s.slot->close([] { return true; }).ok());
    EXPECT_EQ(s.releases(), 1);
    EXPECT_EQ(s.slot->with_session([](Session&) { return 0; }).error(), SlotRefusal::Closed);
}

TEST(SessionSlot, AFaultPoisonsTheLockButCollectionStillReleases) {
    SlotOnUnit s;
    EXPECT_THROW((void)s.slot->with_session([](Session&) -> int { throw std::runtime_error("a broken invariant"); }),
                 std::runtime_error);
    EXPECT_TRUE(s.slot->poisoned());
    auto after = s.slot->with_session([](Session&) { return 1; });
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), SlotRefusal::Poisoned);
    auto close = s.slot->close();
    ASSERT_FALSE(close.ok());
    EXPECT_EQ(close.error(), SlotRefusal::Poisoned);
    EXPECT_EQ(s.releases(), 0);
    // The lock was given back on the way out: another thread is refused
    // for the poison, not left waiting.
    std::jthread([&] { EXPECT_EQ(s.slot->with_session([](Session&) { return 1; }).error(), SlotRefusal::Poisoned); });
    s.slot.reset();
    EXPECT_EQ(s.releases(), 1);
}

// A guard whose destructor uses the slot while an exception unwinds past it.
struct UsesSlotWhenDropped {
    SessionSlot& slot;
    ~UsesSlotWhenDropped() {
        EXPECT_TRUE(slot.with_session([](Session&) { return 0; }).ok());
    }
};

TEST(SessionSlot, OnlyAFaultThatStartsInsideTheLockPoisonsIt) {
    SlotOnUnit s;
    try {
        UsesSlotWhenDropped user{*s.slot};
        throw std::runtime_error("unwinding before the lock was taken");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(s.slot->poisoned());
    EXPECT_TRUE(s.slot->with_session([](Session&) { return 0; }).ok());
}

// The user's Ctrl-C, come before the call asks: the check counts one.
class CtrlCCame final : public InterruptCheck {
public:
    unsigned interrupts() override { return 1; }
};

// How a slot lets its session go.
enum class Drop { Close, LastOwner, Destructor };

class SlotDrop : public testing::TestWithParam<Drop> {};

TEST_P(SlotDrop, IsACallOfItsOwnThatAsksAUnitThatWentQuietOnceBriefly) {
    SlotOnUnit s;
    // A call the user interrupted while the unit answered nothing: its stop
    // met no answer, so the unit counts as quiet.
    s.unit->add_fault(emulator::Fault{{}, 1, emulator::kEveryTime, emulator::NoAnswer{}});
    {
        CtrlCCame ctrl_c;
        const InterruptScope scope(&ctrl_c);
        auto r = s.slot->with_session([](Session& session) { return session.focus_position().ok(); });
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(*r);
    }
    s.unit->clear_received();
    // The session goes with no interrupt check in place, as at the
    // interpreter's shutdown: one RELEASE, given half a second to be taken.
    const auto start = s.bus.clock().now();
    switch (GetParam()) {
        case Drop::Close: EXPECT_TRUE(s.slot->close().ok()); break;
        case Drop::LastOwner: s.slot->drop_unlocked(); break;
        case Drop::Destructor: s.slot.reset(); break;
    }
    EXPECT_EQ(s.releases(), 1);
    EXPECT_LT(s.bus.clock().now() - start, std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(EveryWay, SlotDrop, testing::Values(Drop::Close, Drop::LastOwner, Drop::Destructor),
                         [](const testing::TestParamInfo<Drop>& drop) {
                             switch (drop.param) {
                                 case Drop::Close: return "Close";
                                 case Drop::LastOwner: return "LastOwner";
                                 case Drop::Destructor: return "Destructor";
                             }
                             return "";
                         });

}  // namespace
}  // namespace kestro::py
