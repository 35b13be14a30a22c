// The names Python knows channels by: the keys of the planes and exposures a
// result holds, and the keys of the `exposures` a scan is asked for. One
// table serves both ways, so that a name read is always a name written. No
// Python here: the names are plain text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/codes.h"

namespace kestro::py {

struct ChannelName {
    uint8_t code;
    std::string_view name;
};

inline constexpr ChannelName kChannelNames[] = {
    {channel_code::kDefault, "default"},
    {channel_code::kRed, "red"},
    {channel_code::kGreen, "green"},
    {channel_code::kBlue, "blue"},
    {channel_code::kNeutralGray, "neutralgray"},
    {channel_code::kInfrared, "infrared"},
};

// The name of a channel: its name in the table, "other(7)" for a code that
// has none.
inline std::string channel_key_name(uint8_t code) {
    for (const ChannelName& c : kChannelNames)
        if (c.code == code) return std::string(c.name);
    return "other(" + std::to_string(code) + ")";
}

// The channel a name (lower case) stands for: the table's, and the default
// channel for any name that is not there.
inline Channel channel_of_key(std::string_view lowered) {
    for (const ChannelName& c : kChannelNames)
        if (c.name == lowered) return Channel::from_code(c.code);
    return Channel::from_code(channel_code::kDefault);
}

}  // namespace kestro::py
