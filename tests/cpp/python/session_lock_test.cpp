// The session lock on its own: waits that could never end are refused at
// once (re-entry, and a cycle of holders each waiting for the next one's
// lock), while waits that end are left to run; and a wait given up on
// request. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "python/session_lock.h"

namespace kestro::py {
namespace {

// N threads each take lock i, meet, then ask for lock (i + 1) mod N: a cycle.
// Exactly one of them, the one whose wait would close it, is refused; it
// keeps its own lock until it lets go, and only then does the thread waiting
// for that lock get it. Everything is free again at the end.
void run_cycle(std::size_t n) {
    std::vector<std::unique_ptr<SessionLock>> locks;
    for (std::size_t i = 0; i < n; ++i) locks.push_back(std::make_unique<SessionLock>());
    // The threads meet on a counter they spin on: std::barrier sleeps in an
    // atomic wait, which the Windows toolchain's library can fail to wake.
    std::atomic<std::size_t> arrived{0};
    std::atomic<int> clock{0};
    std::vector<LockAttempt> second(n, LockAttempt::Taken);
    std::vector<int> let_go_at(n, -1), taken_at(n, -1);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                ASSERT_EQ(locks[i]->lock(), LockAttempt::Taken);
                arrived.fetch_add(1);
                while (arrived.load() < n) std::this_thread::yield();
                SessionLock& next = *locks[(i + 1) % n];
                second[i] = next.lock();
                if (second[i] == LockAttempt::Taken) {
                    taken_at[i] = clock.fetch_add(1);
                    next.unlock();
                } else {
                    // Still the holder of its own lock: the thread waiting for
                    // it must not have it yet.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                let_go_at[i] = clock.fetch_add(1);
                locks[i]->unlock();
            });
        }
    }
    std::size_t refused = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (second[i] == LockAttempt::Deadlock) {
            ++refused;
            // The thread that waits for the refused thread's lock got it only
            // after the refused thread let it go.
            const std::size_t waiter = (i + n - 1) % n;
            EXPECT_GT(taken_at[waiter], let_go_at[i]);
        } else {
            EXPECT_EQ(second[i], LockAttempt::Taken);
        }
    }
    EXPECT_EQ(refused, 1u);
    for (auto& lock : locks) {
        ASSERT_EQ(lock->lock(), LockAttempt::Taken);
        lock->unlock();
    }
}

TEST(SessionLockCycle, TwoHoldersWaitingForEachOther) { run_cycle(2); }

TEST(SessionLockCycle, ThreeHoldersInARing) { run_cycle(3); }

// A chain that does not come back to the asking thread is an ordinary wait:
// C holds c and waits for a, whose holder A waits for b, held by B, which is
// running. Nobody is refused, and all of them get through once B lets go.
TEST(SessionLockCycle, AChainWithoutACycleWaits) {
    SessionLock a, b, c;
    std::atomic<bool> b_free{false};
    ASSERT_EQ(b.lock(), LockAttempt::Taken);  // this thread is B
    std::atomic<int> waiting{0};
    LockAttempt a_wants_b = LockAttempt::Deadlock, c_wants_a = LockAttempt::Deadlock;
    std::jthread thread_a([&] {
        ASSERT_EQ(a.lock(), LockAttempt::Taken);
        waiting.fetch_add(1);
        a_wants_b = b.lock();
        EXPECT_TRUE(b_free.load());
        if (a_wants_b == LockAttempt::Taken) b.unlock();
        a.unlock();
    });
    std::jthread thread_c([&] {
        ASSERT_EQ(c.lock(), LockAttempt::Taken);
        while (waiting.load() == 0) std::this_thread::yield();
        c_wants_a = a.lock();
        if (c_wants_a == LockAttempt::Taken) a.unlock();
        c.unlock();
    });
    // Give A and C time to start their waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    b_free = true;
    b.unlock();
    thread_a.join();
    thread_c.join();
    EXPECT_EQ(a_wants_b, LockAttempt::Taken);
    EXPECT_EQ(c_wants_a, LockAttempt::Taken);
}

// Many threads take two locks each, nested, from a small set in random order.
// Whatever the interleaving, no run hangs (every cycle is refused), two
// threads never hold one lock together, and a refused thread lets go of its
// first lock and goes on.
TEST(SessionLockCycle, NestedTakingFromManyThreadsNeverHangs) {
    constexpr std::size_t kLocks = 4, kThreads = 6;
    constexpr int kRounds = 400;
    std::vector<std::unique_ptr<SessionLock>> locks;
    std::vector<std::unique_ptr<std::atomic<int>>> inside;
    for (std::size_t i = 0; i < kLocks; ++i) {
        locks.push_back(std::make_unique<SessionLock>());
        inside.push_back(std::make_unique<std::atomic<int>>(0));
    }
    std::atomic<int> overlaps{0};
    auto enter = [&](std::size_t k) {
        if (inside[k]->fetch_add(1) != 0) overlaps.fetch_add(1);
    };
    auto leave = [&](std::size_t k) { inside[k]->fetch_sub(1); };
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(t) + 1);
                for (int r = 0; r < kRounds; ++r) {
                    const std::size_t first = random() % kLocks;
                    const std::size_t second = (first + 1 + random() % (kLocks - 1)) % kLocks;
                    ASSERT_EQ(locks[first]->lock(), LockAttempt::Taken);
                    enter(first);
                    const LockAttempt got = locks[second]->lock();
                    if (got == LockAttempt::Taken) {
                        enter(second);
                        leave(second);
                        locks[second]->unlock();
                    } else {
                        EXPECT_EQ(got, LockAttempt::Deadlock);
                    }
                    leave(first);
                    locks[first]->unlock();
                }
            });
        }
    }
    EXPECT_EQ(overlaps.load(), 0);
    for (auto& lock : locks) {
        ASSERT_EQ(lock->lock(), LockAttempt::Taken);
        lock->unlock();
    }
}

// A wait given up on request: `stop` is asked only while the thread waits
// (not for a free lock), a poll apart at least, and the thread leaves
// without the lock; another thread waiting beside it still gets the lock
// when the holder lets go.
TEST(SessionLockStop, AWaitGivenUpTakesNothing) {
    using std::chrono::steady_clock;
    SessionLock lock;
    std::atomic<int> asked{0};
    ASSERT_EQ(lock.lock([&] { return ++asked > 0; }), LockAttempt::Taken);
    EXPECT_EQ(asked.load(), 0);

    std::atomic<bool> waiter_took{false};
    std::jthread waiter([&] {
        ASSERT_EQ(lock.lock(), LockAttempt::Taken);
        waiter_took = true;
        lock.unlock();
    });
    LockAttempt quitter_got = LockAttempt::Taken;
    steady_clock::duration quitter_waited{};
    std::jthread quitter([&] {
        const auto start = steady_clock::now();
        quitter_got = lock.lock([&] { return ++asked == 3; });
        quitter_waited = steady_clock::now() - start;
    });
    quitter.join();
    EXPECT_EQ(quitter_got, LockAttempt::Stopped);
    EXPECT_EQ(asked.load(), 3);
    EXPECT_GE(quitter_waited, 3 * SessionLock::kStopPoll);
    EXPECT_FALSE(waiter_took.load());
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(waiter_took.load());
    ASSERT_EQ(lock.lock(), LockAttempt::Taken);
    lock.unlock();
}

// Gives a wait for `lock` up at the first ask, from deep in the stack: the
// note of the wait lived in the frames below the buffer, which the shallower
// calls that follow do not reach, so a note left behind would stay readable.
[[gnu::noinline]] LockAttempt give_up_deep(SessionLock& lock) {
    volatile char depth[16384];
    depth[0] = 0;
    const LockAttempt got = lock.lock([] { return true; });
    depth[sizeof depth - 1] = 0;
    return got;
}

// A thread that gave a wait up no longer counts as waiting for that lock:
// when it goes on to hold another lock, a wait for that one by the holder of
// the first is an ordinary wait, not a cycle through the abandoned wait.
TEST(SessionLockStop, AWaitGivenUpLeavesNoTrace) {
    SessionLock first, second;
    ASSERT_EQ(first.lock(), LockAttempt::Taken);  // this thread holds the first
    std::atomic<bool> holds_second{false};
    std::jthread quitter([&] {
        EXPECT_EQ(give_up_deep(first), LockAttempt::Stopped);
        ASSERT_EQ(second.lock(), LockAttempt::Taken);
        holds_second = true;
        // Long enough for this thread's wait below to begin.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        second.unlock();
    });
    while (!holds_second.load()) std::this_thread::yield();
    EXPECT_EQ(second.lock(), LockAttempt::Taken);
    second.unlock();
    first.unlock();
}

}  // namespace
}  // namespace kestro::py
