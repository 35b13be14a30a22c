// UsbTransport: the Transport of the units that attach over USB. Command
// blocks go over a pair of bulk endpoints with the units' phase protocol:
// the command block on OUT, a one-byte phase query (0xD0) answered on IN,
// the data phase in the direction the unit names, and an 8-byte status block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "transport/transport.h"
#include "transport/usb/usb_access.h"
#include "util/clock.h"
#include "util/result.h"

namespace kestro {

class UsbTransport final : public Transport {
public:
    static constexpr std::size_t kMaxTransfer = 131072;
    static constexpr uint8_t kEndpointOut = 0x01;
    static constexpr uint8_t kEndpointIn = 0x82;
    static constexpr int kInterface = 0;

    // Opens a listed device, claims interface 0 and opens both endpoints.
    static Result<std::unique_ptr<UsbTransport>, IoError> open(usb::UsbAccess& access,
                                                               const usb::UsbDeviceEntry& entry);

    // Releases the endpoints, then the interface, then closes the device.
    ~UsbTransport() override;
    UsbTransport(const UsbTransport&) = delete;
    UsbTransport& operator=(const UsbTransport&) = delete;

    std::size_t max_transfer() const override { return kMaxTransfer; }
    // The device's clock (usb::UsbDevice::clock).
    Clock& clock() const override { return clock_; }
    Result<CommandOutcome, LinkError> execute(std::span<const uint8_t> cdb, DataPhase data, Duration timeout) override;

private:
    struct Attempt;
    struct Query;

    explicit UsbTransport(std::unique_ptr<usb::UsbDevice> device);

    // One pass through the command cycle from the command block on.
    Attempt attempt(std::span<const uint8_t> cdb, const DataPhase& data, TimePoint deadline, Duration timeout);
    // The phase query: 0xD0 out, one byte back, each bounded by `cap`.
    Query query(TimePoint deadline, Duration timeout, Duration cap);
    Result<std::size_t, LinkError> read_data(std::span<uint8_t> buffer, TimePoint deadline, Duration timeout);
    Result<CommandOutcome, LinkError> read_status(std::size_t transferred, TimePoint deadline, Duration timeout);

    // The time left before `deadline`, or the whole limit's Timeout when none.
    Result<Duration, LinkError> remaining(TimePoint deadline, Duration timeout);
    Result<void, LinkError> sleep(Duration pause, TimePoint deadline, Duration timeout);

    Result<void, LinkError> bulk_write(std::span<const uint8_t> bytes, Duration limit);
    // One bulk IN transfer of max(n, 1) rounded up to whole IN packets, n
    // being the destination's size; min(n, received) bytes land in `dst`.
    // Answers the count received, which may exceed n.
    Result<std::size_t, LinkError> bulk_read(std::span<uint8_t> dst, Duration limit);
    // bulk_read that drops (and traces) whatever came past the destination.
    Result<std::size_t, LinkError> read_exact_into(std::span<uint8_t> dst, Duration limit);
    LinkError transfer_failure(const usb::UsbError& e, uint8_t endpoint, Duration limit);
    // Reads off whatever the unit still holds, up to 1 MiB. False when the
    // calling thread's interrupt cut it short: the call then sends nothing.
    bool drain();

    std::unique_ptr<usb::UsbDevice> device_;
    Clock& clock_;
    bool interface_claimed_ = false;
    bool out_open_ = false;
    bool in_open_ = false;
    std::size_t in_packet_ = 0;
    // Set while a command is between its command block and its status block.
    bool out_of_step_ = false;
    // Landing space for IN transfers whose size is not whole packets.
    std::vector<uint8_t> scratch_;
};

}  // namespace kestro
