/*
 * Tests the pool's parallel helpers. fold must give a bit-identical double for any thread count,
 * with the count capped by tbb::global_control. for_chunks, for_rows and filter_ascending must
 * each visit every index exactly once. Chunks must be no longer than CHUNK, and kept indices must
 * come back ascending.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "dust/pool.h"

namespace kestro::dust {
namespace {

// A sum whose double result depends on the order of the additions.
double order_sensitive_sum() {
    // 2^22 terms, 4194304, so the work spans many index ranges.
    const std::size_t n = std::size_t{1} << 22;
    return fold(
        n, CHUNK, 0.0,
        [](std::size_t begin, std::size_t end, double acc) {
            // Terms near 1e12 mixed with terms near 1e-3 make the rounding depend on how partial
            // sums are grouped, so any grouping that varies with the schedule would change the
            // result bits.
            for (std::size_t i = begin; i < end; ++i) acc += (i % 7 == 0 ? 1e12 : 1e-3) * std::sin(double(i));
            return acc;
        },
        [](double a, double b) { return a + b; });
}

TEST(Pool, FoldIsTheSameForAnyNumberOfThreads) {
    const double all = order_sensitive_sum();
    EXPECT_EQ(order_sensitive_sum(), all);
    double one = 0;
    {
        // A parallelism cap of 1 runs the fold on one thread; the cap lasts only until this block
        // ends.
        tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        one = order_sensitive_sum();
    }
    {
        tbb::global_control three(tbb::global_control::max_allowed_parallelism, 3);
        EXPECT_EQ(order_sensitive_sum(), all);
    }
    EXPECT_EQ(one, all);
    // An empty range is expected to return the initial 5.0 without either lambda's value taking
    // part.
    EXPECT_EQ(
        fold(0, 1, 5.0, [](std::size_t, std::size_t, double) { return 1.0; }, [](double, double) { return 2.0; }), 5.0);
}

TEST(Pool, LoopsCoverEveryIndexOnce) {
    // Sizes cover empty, one, just below, exactly at and past a multiple of CHUNK, so a short last
    // chunk is exercised.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, CHUNK - 1, CHUNK, 3 * CHUNK + 17}) {
        std::vector<uint8_t> seen(n, 0);
        for_chunks(n, [&](std::size_t begin, std::size_t end) {
            ASSERT_LE(end - begin, CHUNK);
            for (std::size_t i = begin; i < end; ++i) ++seen[i];
        });
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n)) << n;

        std::vector<uint8_t> rows(n, 0);
        for_rows(n, [&](std::size_t r) { ++rows[r]; });
        EXPECT_EQ(std::count(rows.begin(), rows.end(), 1), static_cast<std::ptrdiff_t>(n)) << n;

        // Kept indices come back in ascending order, as a sequential filter gives them.
        auto keep = [](std::size_t i) { return (i * 2654435761u) % 11 < 3; };
        std::vector<uint32_t> expected;
        for (std::size_t i = 0; i < n; ++i)
            if (keep(i)) expected.push_back(static_cast<uint32_t>(i));
        EXPECT_EQ(filter_ascending(n, keep), expected) << n;
    }
}

}  // namespace
}  // namespace kestro::dust
