/*
 * Checks the byte-formatting helpers: per-byte hex and decimal strings, bracketed comma-separated
 * lists in upper or lower hex, and joining with a separator, each also on empty input.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro {
namespace {

// Hex keeps two digits with a leading zero (0x00 gives "00"); decimal drops it (0x0A gives "10").
TEST(Text, ByteStrings) {
    const uint8_t b[] = {0x12, 0x00, 0x24, 0x0A};
    EXPECT_EQ(hex_strings(b), (std::vector<std::string>{"12", "00", "24", "0A"}));
    EXPECT_EQ(decimal_strings(b), (std::vector<std::string>{"18", "0", "36", "10"}));
}

TEST(Text, ListsAndJoin) {
    const uint8_t b[] = {0x12, 0x00, 0x0A, 0xFF};
    EXPECT_EQ(hex_list(b), "[12, 00, 0A, FF]");
    EXPECT_EQ(decimal_list(b), "[18, 0, 10, 255]");
    EXPECT_EQ(hex_list({}), "[]");
    EXPECT_EQ(lower_hex_list(b), "[12, 00, 0a, ff]");
    EXPECT_EQ(lower_hex_list({}), "[]");
    EXPECT_EQ(join({"1", "2", "3"}, "."), "1.2.3");
    EXPECT_EQ(join({"only"}, ", "), "only");
    EXPECT_EQ(join({}, ", "), "");
}

}  // namespace
}  // namespace kestro
