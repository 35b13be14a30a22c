// The names Python knows channels by: the keys of the planes and exposures a
// result holds, and the keys of the `exposures` a scan is asked for. One
// table serves both ways, so that a name read is always a name written.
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
    {channel_code::kDefault, "default"}, {channel_code::kRed, "red"},
    {channel_code::kGreen, "green"},     {channel_code::kBlue, "blue"},
    {channel_code::kNeutralGray, "neutralgray"}, {channel_code::kInfrared, "infrared"},
};

// The name of a channel: its name in the table, "other(7)" for a code that
// has none.
std::string channel_key_name(uint8_t code);

// The channel a name (lower case) stands for: the table's, and the default
// channel for any name that is not there.
Channel channel_of_key(std::string_view lowered);

}  // namespace kestro::py
