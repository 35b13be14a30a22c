/*
 * Checks the shared log table, which maps each 16-bit sample v to log2(v + 1) times 4095.9375. The
 * table is built once even when eight threads ask for it together, and it can be built over a
 * partial range. It inverts back to samples with clamping and converts whole planes both ways.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "dust/log_table.h"

namespace kestro {
namespace {

TEST(LogTable, EndsAndFormula) {
    const LogTable& t = init_log_table();
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_EQ(t[65535], 65535.0f);
    // Since log2(2) is 1, t[1] equals the scale. Since log2(65536) is 16, t[65535] is 16 ×
    // 4095.9375, which is 65535.
    EXPECT_EQ(t[1], 4095.9375f);
    for (uint32_t v = 0; v < 65536; v += 97) ASSERT_EQ(t[v], std::log2(float(v + 1)) * 4095.9375f) << v;
    // Only the given range is written. Entries 999 and 1003 keep the zero from
    // brace-initialization.
    LogTable part{};
    build_log_table(part, 1000, 1002);
    EXPECT_EQ(part[999], 0.0f);
    EXPECT_EQ(part[1001], t[1001]);
    EXPECT_EQ(part[1003], 0.0f);
}

TEST(LogTable, ConcurrentFirstUseBuildsOneTable) {
    // Every thread must see the same address, so all eight calls share one table.
    std::vector<const LogTable*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &init_log_table(); });
    for (auto& t : threads) t.join();
    for (const LogTable* s : seen) {
        EXPECT_EQ(s, seen[0]);
        EXPECT_EQ((*s)[65535], 65535.0f);
    }
}

TEST(LogTable, InverseRoundTripsEverySampleAndClamps) {
    const LogTable& t = init_log_table();
    // Every one of the 65536 samples must invert to exactly itself, not to a neighbour.
    for (uint32_t v = 0; v < 65536; ++v) ASSERT_EQ(sample_from_log(t[v]), v) << v;
    // Values below the table clamp to 0, and values above it, +infinity included, clamp to 65535.
    // NaN gives 0.
    EXPECT_EQ(sample_from_log(-500.0f), 0);
    EXPECT_EQ(sample_from_log(70000.0f), 65535);
    EXPECT_EQ(sample_from_log(std::numeric_limits<float>::infinity()), 65535);
    EXPECT_EQ(sample_from_log(std::numeric_limits<float>::quiet_NaN()), 0);
    // Nearest integer: halfway between L(100) and L(101) in the sample domain.
    EXPECT_EQ(sample_from_log(std::log2(100.4f + 1.0f) * 4095.9375f), 100);
    EXPECT_EQ(sample_from_log(std::log2(100.6f + 1.0f) * 4095.9375f), 101);
}

TEST(LogTable, PlaneConversionCoversEveryChunk) {
    // Two full runs of 65536 leave a tail of 5. The value i × 7919, wrapped to 16 bits, spreads
    // samples over the range: i = 9 gives 71271, which is stored as 5735.
    std::vector<uint16_t> plane(2 * 65536 + 5);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint16_t>(i * 7919);
    const auto log = log_plane_from_u16(plane);
    ASSERT_EQ(log.size(), plane.size());
    const LogTable& t = init_log_table();
    for (std::size_t i = 0; i < plane.size(); ++i) ASSERT_EQ(log[i], t[plane[i]]) << i;
    EXPECT_TRUE(log_plane_from_u16({}).empty());

    std::vector<uint16_t> back(plane.size());
    // The round trip is exact because each sample inverts exactly.
    u16_row_from_log(log, back);
    EXPECT_EQ(back, plane);
}

}  // namespace
}  // namespace kestro
