#include "python/platform.h"

#include <mutex>

#include "transport/usb/libusb/usb_access.h"

namespace kestro::py {

namespace {

std::mutex g_mutex;
std::shared_ptr<usb::UsbAccess> g_platform;  // made on first use, kept
std::shared_ptr<usb::UsbAccess> g_override;

}  // namespace

std::shared_ptr<usb::UsbAccess> module_usb_access() {
    std::lock_guard lock(g_mutex);
    if (g_override) return g_override;
    if (!g_platform) g_platform = make_libusb_access();
    return g_platform;
}

void set_usb_access_override(std::shared_ptr<usb::UsbAccess> access) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(access);
}

}  // namespace kestro::py
