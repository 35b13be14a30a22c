/*
 * Checks the text forms that to_string, debug_string and display_string give for data phases,
 * sense data, SCSI status and link errors.
 */
#include <gtest/gtest.h>

#include "transport/transport.h"

namespace kestro {
namespace {

TEST(Records, DataPhaseForms) {
    uint8_t buf[36];
    EXPECT_EQ(to_string(DataPhase::in(buf)), "In(36 bytes)");
    EXPECT_EQ(to_string(DataPhase::out({})), "Out(0 bytes)");
    EXPECT_EQ(to_string(DataPhase::none()), "None");
}

TEST(Records, SenseForms) {
    SenseData s;
    s.key = 5;
    s.asc = 0x24;
    s.sense_key_specific = 0x80;
    s.raw = {0x05, 0x24};
    EXPECT_EQ(debug_string(s), "05h-24h-00h-80h raw=[05, 24]");
    s.ili = true;
    s.sense_key_specific.reset();
    EXPECT_EQ(debug_string(s), "05h-24h-00h ILI-?? raw=[05, 24]");
    s.information = 256;
    EXPECT_EQ(debug_string(s), "05h-24h-00h ILI(256)-?? raw=[05, 24]");
    EXPECT_EQ(debug_string(std::optional<SenseData>()), "None");
}

// 0x30 is no named status, so it prints as Other with the byte in decimal.
TEST(Records, StatusForms) { EXPECT_EQ(debug_string(ScsiStatus::from_byte(0x30)), "Other(48)"); }

TEST(Records, LinkErrorForms) {
    using namespace std::chrono;
    const struct {
        Duration d;
        const char* text;
    } cases[] = {
        // clang-format off
        {seconds(5), "timed out after 5s"},          {milliseconds(200), "timed out after 200ms"},
        {milliseconds(1500), "timed out after 1.5s"}, {microseconds(12), "timed out after 12\xC2\xB5s"},
        {nanoseconds(0), "timed out after 0ns"},
        // clang-format on
    };
    // Each duration prints in its own unit, 1500 ms as 1.5s, microseconds with a UTF-8 micro sign,
    // and zero as 0ns.
    for (const auto& c : cases) EXPECT_EQ(display_string(LinkError::timeout(c.d)), c.text);
    EXPECT_EQ(display_string(LinkError::io(IoErrorKind::InvalidData, "no phase after the command")),
              "io error: no phase after the command");
}

}  // namespace
}  // namespace kestro
