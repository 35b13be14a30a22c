// Which USB access layer the module's discovery and sessions use: the
// platform's (libusb-1.0) unless a test build attached emulated units.
#pragma once

#include <memory>

#include "transport/usb/usb_access.h"

namespace kestro::py {

// The access layer to list and open USB units with; null when the machine
// has no USB subsystem. Made on first use.
std::shared_ptr<usb::UsbAccess> module_usb_access();

// Test builds: route USB discovery and opening to this layer instead (null
// goes back to the platform's).
void set_usb_access_override(std::shared_ptr<usb::UsbAccess> access);

}  // namespace kestro::py
