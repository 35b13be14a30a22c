// The still-image layer of a host without the still-image driver (every host
// but Windows): no device path opens, as none exists; the last error is kept
// per thread as the system keeps it.
#include "transport/windows/still_image.h"

#include <fmt/format.h>

namespace kestro::still_image {

namespace {

thread_local uint32_t t_last_error = 0;

}  // namespace

std::unique_ptr<Device> host::open_device(const char16_t*) {
    t_last_error = kErrorFileNotFound;
    return nullptr;
}

void host::set_last_error(uint32_t code) noexcept { t_last_error = code; }

uint32_t last_error() noexcept { return t_last_error; }

std::string describe_error(uint32_t code) {
    switch (code) {
        case kErrorInvalidFunction: return "Incorrect function.";
        case kErrorFileNotFound: return "The system cannot find the file specified.";
        case kErrorPathNotFound: return "The system cannot find the path specified.";
        case kErrorAccessDenied: return "Access is denied.";
        case kErrorInvalidHandle: return "The handle is invalid.";
        case kErrorGenFailure: return "A device attached to the system is not functioning.";
        case kErrorSharingViolation:
            return "The process cannot access the file because it is being used by another process.";
        case kErrorInvalidParameter: return "The parameter is incorrect.";
        case kErrorSemTimeout: return "The semaphore timeout period has expired.";
        case kErrorDeviceNotConnected: return "The device is not connected.";
        case kErrorWorkingSetQuota: return "Insufficient quota to complete the requested service.";
        default: return fmt::format("Unknown error {}", code);
    }
}

}  // namespace kestro::still_image
