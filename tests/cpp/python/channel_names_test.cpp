#include "python/channel_names.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::py {
namespace {

TEST(ChannelNames, NameEachCodeAsPythonKeysIt) {
    struct Case {
        uint8_t code;
        const char* name;
    };
    const Case cases[] = {
        // clang-format off
        {0, "default"},     {1, "red"},      {2, "green"},    {3, "blue"},      {4, "neutralgray"},
        {9, "infrared"},    {5, "other(5)"}, {8, "other(8)"}, {10, "other(10)"}, {255, "other(255)"},
        // clang-format on
    };
    for (const Case& c : cases) EXPECT_EQ(channel_key_name(c.code), c.name) << int(c.code);
}

TEST(ChannelNames, ReadExposureKeysBackAsTheirChannels) {
    struct Case {
        const char* key;
        uint8_t code;
    };
    // Any text outside the five colour names, "default" and the names of
    // other codes included, is the default channel.
    const Case cases[] = {
        // clang-format off
        {"red", 1},     {"green", 2},    {"blue", 3},         {"neutralgray", 4}, {"infrared", 9},
        {"default", 0}, {"other(5)", 0}, {"neutral gray", 0}, {"", 0},            {"reds", 0},
        // clang-format on
    };
    for (const Case& c : cases) EXPECT_EQ(channel_of_key(c.key), Channel::from_code(c.code)) << c.key;
}

TEST(ChannelNames, EveryNamedChannelReadsBackFromItsName) {
    for (unsigned code = 0; code <= 255; ++code) {
        const std::string name = channel_key_name(static_cast<uint8_t>(code));
        if (name.starts_with("other(")) continue;
        EXPECT_EQ(channel_of_key(name), Channel::from_code(static_cast<uint8_t>(code))) << name;
    }
}

}  // namespace
}  // namespace kestro::py
