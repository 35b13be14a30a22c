// The emulated unit behind the still-image driver: what the driver does with
// an IOCTL_SCSISCAN_CMD. It reads the 56-byte command record (its own reading
// of the published layout), runs the command block on the Unit, moves the data
// phase through the output buffer, and writes the SRB status byte and the
// 32-byte fixed-format autosense through the record's pointers. A fault script
// replaces what the driver reports, one I/O control at a time.
//
// The port runs on its unit's clock: the pass-through's retry pauses and the
// driver's time-out pass on it, so a unit on a VirtualClock costs no real
// time and a unit on the steady clock is slow in real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "emulator/bounded_log.h"
#include "emulator/unit.h"
#include "transport/windows/still_image.h"

namespace kestro::emulator::still_image {

using kestro::still_image::IoControlAnswer;

// Driver-side constants, as the driver's interface publishes them.
inline constexpr uint32_t kScsiscanCmdCode = 0x190012;
inline constexpr uint32_t kSystemErrorInvalidFunction = 1;
inline constexpr uint32_t kSystemErrorSharingViolation = 32;
inline constexpr uint32_t kSystemErrorGenFailure = 31;
inline constexpr uint32_t kSystemErrorInvalidParameter = 87;
inline constexpr uint32_t kSystemErrorSemTimeout = 121;
inline constexpr uint32_t kSystemErrorWorkingSetQuota = 1453;

// How long the driver waits for a command the unit does not complete before
// it fails the I/O control with kSystemErrorSemTimeout (the SRB timed out).
inline constexpr Duration kDriverTimeOut = std::chrono::seconds(10);

// One step of the fault script, applied to the next `times` I/O controls.
struct Fault {
    // The I/O control fails with this system error; the command does not
    // reach the unit.
    std::optional<uint32_t> error;
    // Otherwise the command runs on the unit and then these replace what the
    // driver reports: the whole SRB status byte, the autosense buffer's bytes
    // (zero-filled to 32), the returned byte count.
    std::optional<uint8_t> srb_status;
    std::optional<std::vector<uint8_t>> sense;
    std::optional<uint32_t> returned;
    unsigned times = 1;

    static Fault fail(uint32_t error, unsigned times = 1);
    static Fault status(uint8_t srb_status, std::optional<std::vector<uint8_t>> sense = std::nullopt);
    static Fault count(uint32_t returned);
};

// One DeviceIoControl as the port received it.
struct IoControlCall {
    uint32_t code = 0;
    std::vector<uint8_t> input;   // the input buffer (the command record)
    uint32_t output_length = 0;
    std::vector<uint8_t> output;  // the output buffer's bytes when it was handed over
};

class ScsiPort {
public:
    explicit ScsiPort(std::shared_ptr<Unit> unit);

    Unit& unit() { return *unit_; }

    void push_fault(Fault fault);
    // A silent port opens but never completes a command: every I/O control
    // ends with the driver's own time-out error once kDriverTimeOut has
    // passed. A unit that stops answering in the middle of one command
    // (Reply::silent) ends that I/O control the same way.
    void set_silent(bool silent);

    // Opening the port fails with this system error (nothing: it opens).
    void set_open_error(std::optional<uint32_t> error);
    // An exclusive port admits one open handle at a time, as a driver that
    // keeps its device to one opener does: opening it while a handle is open
    // fails with kSystemErrorSharingViolation. Ports are shared by default.
    void set_exclusive(bool exclusive);

    std::vector<IoControlCall> calls() const;
    int open_handles() const;
    // The clock the port's handles run on: its unit's.
    Clock& clock() { return unit_->clock(); }

    // One DeviceIoControl on an open handle of this port.
    IoControlAnswer io_control(uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length);
    // Opens a handle of this port: nothing when it opened (it counts as open
    // until closed()), else the system error the open fails with.
    std::optional<uint32_t> open();
    // A handle of this port was closed.
    void closed();

private:
    std::optional<Fault> next_fault();
    // The driver gives up on a command the unit never completed, its time-out
    // counted from when the I/O control was `made` (a unit that took the
    // command late and then went quiet included).
    IoControlAnswer timed_out(TimePoint made);

    std::shared_ptr<Unit> unit_;
    mutable std::mutex mutex_;
    std::deque<Fault> faults_;
    bool silent_ = false;
    std::optional<uint32_t> open_error_;
    bool exclusive_ = false;
    int open_handles_ = 0;
    BoundedLog<IoControlCall> calls_;
};

}  // namespace kestro::emulator::still_image
