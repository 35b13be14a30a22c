/*
 * Gives the access layer's statuses their names and turns its errors into log text and into the
 * I/O errors that opening a device reports, one kind for each status.
 */
#include "transport/usb/usb_access.h"

#include <fmt/format.h>

namespace kestro::usb {

const char* to_string(UsbStatus status) {
    switch (status) {
        case UsbStatus::TimedOut: return "TimedOut";
        case UsbStatus::Stall: return "Stall";
        case UsbStatus::NoDevice: return "NoDevice";
        case UsbStatus::InvalidArgument: return "InvalidArgument";
        case UsbStatus::AccessDenied: return "AccessDenied";
        case UsbStatus::NotFound: return "NotFound";
        case UsbStatus::Interrupted: return "Interrupted";
        case UsbStatus::Other: return "Other";
    }
    // Each enumerator returns above, so this is reached only by a status value outside the
    // enumeration, which reads as "Other".
    return "Other";
}

std::string debug_string(const UsbError& e) { return fmt::format("{}: {}", to_string(e.status), e.message); }

IoError to_io_error(const UsbError& e) {
    // Starting at Other means a status value outside the enumeration still yields an error kind.
    IoErrorKind kind = IoErrorKind::Other;
    switch (e.status) {
        case UsbStatus::TimedOut: kind = IoErrorKind::TimedOut; break;
        // A halted endpoint is reported as a broken pipe.
        case UsbStatus::Stall: kind = IoErrorKind::BrokenPipe; break;
        case UsbStatus::NoDevice: kind = IoErrorKind::NotConnected; break;
        case UsbStatus::InvalidArgument: kind = IoErrorKind::InvalidInput; break;
        case UsbStatus::AccessDenied: kind = IoErrorKind::PermissionDenied; break;
        case UsbStatus::NotFound: kind = IoErrorKind::NotFound; break;
        case UsbStatus::Interrupted: kind = IoErrorKind::Interrupted; break;
        case UsbStatus::Other: kind = IoErrorKind::Other; break;
    }
    return IoError::make(kind, e.message);
}

}  // namespace kestro::usb
