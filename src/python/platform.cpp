#include "python/platform.h"

#include <mutex>

#include "transport/usb/libusb/usb_access.h"

namespace kestro::py {

namespace {

struct Access {
    std::mutex mutex;
    std::shared_ptr<usb::UsbAccess> platform;  // made on first use, kept
    std::shared_ptr<usb::UsbAccess> override;
};

// Never destroyed: at exit a daemon thread may still be opening or listing
// units, which asks for the access object without the interpreter lock.
Access& access() {
    static Access* const a = new Access;
    return *a;
}

}  // namespace

std::shared_ptr<usb::UsbAccess> module_usb_access() {
    Access& a = access();
    std::lock_guard lock(a.mutex);
    if (a.override) return a.override;
    if (!a.platform) a.platform = make_libusb_access();
    return a.platform;
}

void set_usb_access_override(std::shared_ptr<usb::UsbAccess> access_override) {
    Access& a = access();
    std::lock_guard lock(a.mutex);
    a.override = std::move(access_override);
}

}  // namespace kestro::py
