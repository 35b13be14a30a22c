// The USB access layer on libusb-1.0. One libusb context serves every call of
// the access object; it is made at the first call that needs it, with
// libusb's own messages carried into our logging under the target "libusb".
// Where libusb cannot start (no USB subsystem) the listing is empty.
#pragma once

#include <memory>

#include "transport/usb/usb_access.h"

namespace kestro {

std::shared_ptr<usb::UsbAccess> make_libusb_access();

namespace usb {
// The access layer's error for a libusb error code. A refused access says
// what the user lacks, so that it does not read like a fault of the link.
UsbError libusb_error(int code);
}  // namespace usb

}  // namespace kestro
