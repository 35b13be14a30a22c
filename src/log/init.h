// init_logging: installs the process's stderr subscriber once.
#pragma once

#include <string_view>

namespace kestro::log {

// The environment variable that overrides the filter.
inline constexpr const char* kFilterVariable = "KESTRO_LOG";
// The target prefix under which the USB access layer's own messages arrive.
inline constexpr const char* kUsbLayerTarget = "libusb";

// Builds the filter (the variable when it is set and valid, else `level`
// with the USB layer held at warn), the formatter and the stderr writer, and
// installs them unless a subscriber exists already. Bad directives of the
// default string are reported on stderr as "ignoring `{}`: {}".
void init_logging(std::string_view level);

}  // namespace kestro::log
