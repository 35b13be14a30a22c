// The libusb backend on whatever this machine has (usually no USB at all).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <libusb.h>

#include "support/log_capture.h"
#include "transport/usb/libusb/usb_access.h"

namespace kestro::usb {
namespace {

TEST(LibusbAccess, ListingNeverFails) {
    auto access = make_libusb_access();
    for (int round = 0; round < 2; ++round) {
        const auto entries = access->list_devices();
        for (const auto& e : entries) {
            EXPECT_TRUE(e.handle);
            EXPECT_FALSE(e.bus_id.empty());
            EXPECT_TRUE(std::all_of(e.bus_id.begin(), e.bus_id.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            })) << e.bus_id;
        }
        if (!std::filesystem::exists("/sys/bus/usb/devices")) {
            EXPECT_TRUE(entries.empty());
        }
    }
    // An entry that names no device is refused, not followed.
    auto opened = access->open(UsbDeviceEntry{0x04B0, 0x4001, "1", {1}, nullptr});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().status, UsbStatus::InvalidArgument);
}

TEST(LibusbAccess, MessagesGoThroughOurLogging) {
    // Nobody listening: libusb is told to keep quiet and writes nothing itself.
    testing::internal::CaptureStderr();
    make_libusb_access()->list_devices();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Listening at debug: libusb's own messages arrive under "libusb", one
    // event per line without its line end.
    log::Capture capture(log::Level::Debug);
    testing::internal::CaptureStderr();
    make_libusb_access()->list_devices();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto events = capture.events();
    std::size_t debug = 0;
    for (const auto& e : events) {
        if (e.target != "libusb") continue;
        if (e.level == log::Level::Debug) ++debug;
        EXPECT_NE(e.level, log::Level::Trace) << e.message;
        EXPECT_TRUE(e.message.empty() || e.message.back() != '\n') << e.message;
    }
    EXPECT_GT(debug, 0u);
}

TEST(LibusbAccess, ErrorCodesKeepTheirKindAndARefusalSaysWhatIsMissing) {
    struct Case {
        int code;
        UsbStatus status;
        const char* name;
    };
    const Case cases[] = {
        {LIBUSB_ERROR_ACCESS, UsbStatus::AccessDenied, "LIBUSB_ERROR_ACCESS"},
        {LIBUSB_ERROR_BUSY, UsbStatus::AccessDenied, "LIBUSB_ERROR_BUSY"},
        {LIBUSB_ERROR_TIMEOUT, UsbStatus::TimedOut, "LIBUSB_ERROR_TIMEOUT"},
        {LIBUSB_ERROR_PIPE, UsbStatus::Stall, "LIBUSB_ERROR_PIPE"},
        {LIBUSB_ERROR_NO_DEVICE, UsbStatus::NoDevice, "LIBUSB_ERROR_NO_DEVICE"},
        {LIBUSB_ERROR_IO, UsbStatus::Other, "LIBUSB_ERROR_IO"},
    };
    for (const auto& c : cases) {
        const UsbError e = libusb_error(c.code);
        EXPECT_EQ(e.status, c.status) << c.name;
        EXPECT_NE(e.message.find(c.name), std::string::npos) << e.message;
    }
    // A refusal names the permission and, here, the udev rule that grants
    // it; it also reaches the caller as a refused permission.
    const UsbError refused = libusb_error(LIBUSB_ERROR_ACCESS);
    EXPECT_NE(refused.message.find("access to the device was refused"), std::string::npos) << refused.message;
#if !defined(_WIN32)
    EXPECT_NE(refused.message.find("udev rule"), std::string::npos) << refused.message;
#endif
    EXPECT_EQ(to_io_error(refused).kind, IoErrorKind::PermissionDenied);
    EXPECT_EQ(libusb_error(LIBUSB_ERROR_BUSY).message.find("udev"), std::string::npos);
}

}  // namespace
}  // namespace kestro::usb
