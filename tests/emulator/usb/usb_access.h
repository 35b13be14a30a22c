// The emulated USB access layer: a bus to which tests attach emulated units.
// Each attached device plays the scanner's side of the bulk-phase protocol
// over its two bulk endpoints (OUT 0x01, IN 0x82): it takes a command block,
// answers the phase query 0xD0 with a phase byte (1 status, 2 data to the
// unit, 3 data from the unit, 4 busy), runs the data phase, and sends the
// 8-byte status block of what the Unit replied. A fault script per device
// makes it misbehave in every way the host must survive. All devices run on
// the bus's clock: a VirtualClock of its own, or the clock it was made with
// (the steady clock where units must be slow in real time); units attached
// to it should read the same clock. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/unit.h"
#include "emulator/virtual_clock.h"
#include "transport/usb/usb_access.h"

namespace kestro::emulator {

using UsbDeviceId = uint32_t;

inline constexpr uint16_t kNikonVendorId = 0x04B0;

// Which transfer of the protocol the device takes a transfer for. Faults are
// aimed at steps.
enum class UsbStep : uint8_t {
    Command,      // OUT: a command block
    Query,        // OUT: the phase query byte
    DataOut,      // OUT: the data of a phase-2 command
    PhaseAnswer,  // IN: the phase byte
    DataIn,       // IN: data of a phase-3 command
    Status,       // IN: the status block
    Idle,         // IN: nothing to answer (a drain's read), or filler
};

const char* to_string(UsbStep step);

enum class UsbFault : uint8_t {
    TimeOut,     // the transfer runs out its limit; nothing moves
    Silent,      // the device takes the OUT bytes and does nothing with them
                 // (on IN the same as TimeOut)
    Stall,       // the endpoint halts; clearing it works
    StuckStall,  // the endpoint halts and will not clear
    Disconnect,  // the device goes away
    Fail,        // the transfer fails for some other reason
};

// One bulk transfer as the device saw it.
// How many delivered bytes an IN transfer's record keeps.
inline constexpr std::size_t kRecordedInBytes = 64;

struct UsbTransferRecord {
    uint8_t endpoint = 0;
    UsbStep step = UsbStep::Idle;
    std::size_t asked = 0;                    // the host's transfer size
    std::size_t moved = 0;                    // bytes taken (OUT) or delivered (IN)
    // OUT: every byte taken; IN: the first kRecordedInBytes delivered, so
    // that recording a long image pass keeps little of it.
    std::vector<uint8_t> bytes;
    std::optional<usb::UsbStatus> failure;    // how it failed, if it did
};

struct UsbDeviceState;

// A device's fault script. Unless said otherwise a fault acts once, on the
// next command or transfer it names.
class UsbFaultScript {
public:
    explicit UsbFaultScript(std::shared_ptr<UsbDeviceState> device) : device_(std::move(device)) {}

    // The transfer at `step`, after `skip` of them went normally, fails with
    // `fault`; `times` such transfers in a row do.
    void at(UsbStep step, UsbFault fault, unsigned skip = 0, unsigned times = 1);
    // The next command answers busy (4) from its first phase query until
    // this much time has passed.
    void busy_for(Duration d);
    // The next phase queries get these answers instead, one per query (empty
    // or several bytes too). After an answer other than a lone 4 the device
    // drops the command without running it.
    void phase_answers(std::vector<std::vector<uint8_t>> answers);
    // The next data-in phase carries n bytes: the Unit's data cut to n, or
    // padded to n with filler.
    void data_length(std::size_t n);
    // The next data-in phase goes out in pieces of these sizes, each ending
    // its transfer; the last size repeats. A 0 is a zero-length packet that
    // ends the data there (the rest is dropped).
    void data_pieces(std::vector<std::size_t> sizes);
    // The next data-in phase's first bytes come this long after the unit
    // named the phase: a read waits for them (a wait the host may cut
    // short), or runs out its limit first and moves nothing. The rest comes
    // as usual.
    void data_late(Duration by);
    // The next status block is exactly these bytes.
    void status_block(std::vector<uint8_t> bytes);
    // The IN pipe holds this many filler bytes ahead of everything else
    // (SIZE_MAX: it never runs dry).
    void endless(std::size_t bytes);
    // The maximum packet size the IN endpoint reports (default 512; 0 too).
    void in_packet_size(uint16_t size);
    // The device comes up with no active configuration; selecting one works
    // unless `set_fails`.
    void no_configuration(bool set_fails = false);

private:
    std::shared_ptr<UsbDeviceState> device_;
};

class EmulatedUsbBus final : public usb::UsbAccess {
public:
    // A bus on a VirtualClock of its own.
    EmulatedUsbBus();
    // A bus on `clock`, which must outlive it and every handle opened on it.
    explicit EmulatedUsbBus(Clock& clock);
    ~EmulatedUsbBus() override;

    // Plugs a unit in; a device with `opens` false refuses to be opened (as
    // when another program holds it).
    UsbDeviceId attach(std::shared_ptr<Unit> unit, std::string bus_id, std::vector<uint8_t> ports, uint16_t product_id,
                       bool opens = true);
    // Unplugs a device: it leaves the listing and every open handle on it
    // fails with NoDevice from then on.
    void detach(UsbDeviceId id);
    void detach_all();

    UsbFaultScript faults(UsbDeviceId id);
    // Every bulk transfer so far, in order.
    std::vector<UsbTransferRecord> transfers(UsbDeviceId id) const;
    void clear_transfers(UsbDeviceId id);
    // The device calls other than transfers ("open", "claim 0", "open
    // endpoint 82", "close endpoint 01", "release 0", "clear halt 82",
    // "close", ...), in order.
    std::vector<std::string> calls(UsbDeviceId id) const;

    // The clock the devices run on: what their transfers time out on and
    // what the transports' sleeps go to.
    Clock& clock() { return *clock_; }
    // The same clock as a VirtualClock; throws std::logic_error when the bus
    // runs on a clock of another kind.
    VirtualClock& virtual_clock();

    std::vector<usb::UsbDeviceEntry> list_devices() override;
    Result<std::unique_ptr<usb::UsbDevice>, usb::UsbError> open(const usb::UsbDeviceEntry& entry) override;

private:
    std::shared_ptr<UsbDeviceState> find(UsbDeviceId id) const;

    // Shared with the devices, whose open handles may outlive the bus; a
    // clock that was given is not owned.
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    UsbDeviceId next_id_ = 1;
    std::vector<UsbDeviceId> attached_;  // listing order
    std::map<UsbDeviceId, std::shared_ptr<UsbDeviceState>> devices_;  // detached ones too
};

}  // namespace kestro::emulator
