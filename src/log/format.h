// The line format of the stderr subscriber:
// "2026-12-14T14:25:45.123456Z  INFO execute{cdb=[18, 0] data=None}: message field=value"
#pragma once

#include <string>

#include "log/log.h"

namespace kestro::log {

std::string format_line(const Event& event, bool color);

}  // namespace kestro::log
