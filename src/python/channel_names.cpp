/*
 * Maps channel codes to table names and back, falling back where the table lacks an entry.
 */
#include "python/channel_names.h"

#include <fmt/format.h>

namespace kestro::py {

std::string channel_key_name(uint8_t code) {
    for (const ChannelName& c : kChannelNames)
        if (c.code == code) return std::string(c.name);
    return fmt::format("other({})", code);
}

Channel channel_of_key(std::string_view lowered) {
    for (const ChannelName& c : kChannelNames)
        if (c.name == lowered) return Channel::from_code(c.code);
    // A name not in the table selects the default channel; nothing fails.
    return Channel::from_code(channel_code::kDefault);
}

}  // namespace kestro::py
