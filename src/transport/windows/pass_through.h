// PassThroughTransport: the Transport of a unit the Windows still-image driver
// presents as "\\.\Scanner{n}". Each command is one IOCTL_SCSISCAN_CMD device
// I/O control; the SRB status and the autosense buffer become the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "transport/transport.h"
#include "transport/windows/still_image.h"
#include "util/clock.h"
#include "util/result.h"

namespace kestro {

class PassThroughTransport final : public Transport {
public:
    // The largest data phase of one command.
    static constexpr std::size_t kMaxTransfer = 131072;
    // How often, and how far apart, a command is retried while the system
    // reports its working-set quota exhausted.
    static constexpr int kQuotaRetries = 200;
    static constexpr std::chrono::milliseconds kQuotaRetryDelay{50};

    explicit PassThroughTransport(still_image::Handle handle);

    std::size_t max_transfer() const override { return kMaxTransfer; }
    // The open device's clock (still_image::Device::clock); the pauses
    // between quota retries are slept on it.
    Clock& clock() const override { return handle_.clock(); }
    // The time limit is not used: the call blocks in the driver until the
    // driver completes it (the driver has its own time-out).
    Result<CommandOutcome, LinkError> execute(std::span<const uint8_t> cdb, DataPhase data, Duration timeout) override;

private:
    still_image::Handle handle_;
};

// Opens a device path (UTF-8) for pass-through commands. A failure is the
// system's error for the open.
Result<std::unique_ptr<PassThroughTransport>, IoError> open_pass_through(const std::string& path);

// A UTF-8 path as UTF-16 for the system (the string's own terminator is the
// terminating NUL). Text that is not UTF-8, or holds a NUL, is refused:
// the system would open some other path.
Result<std::u16string, IoError> utf16_path(const std::string& path);

// A system error code as an I/O error with the system's description.
IoError io_error_from_os(uint32_t code);

}  // namespace kestro
