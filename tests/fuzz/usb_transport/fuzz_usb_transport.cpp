// The USB bulk-phase transport over a scripted access layer: the input
// plays the unit's side of the wire. Every IN transfer (phase answers, data,
// status blocks, drained packets) delivers bytes the input names, short,
// padded out to whole packets or failing; every OUT transfer may take its
// bytes, fail or run out its limit; the IN packet size is the input's. A few
// commands of each data direction run one after another on one transport,
// so a pipe left out of step is drained by the next. Time is virtual.
//
// Whatever the unit sends, execute must answer an outcome that keeps to the
// contract (a status block of 8 bytes, no more moved than the data phase
// holds) or a link error, and never crash, hang or read out of bounds.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "emulator/virtual_clock.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scripted_input.h"
#include "fuzz/unit_side.h"
#include "transport/usb/usb_transport.h"

namespace kestro::fuzz {
namespace {

using namespace std::chrono_literals;

// How one transfer ends (the low three bits of its control byte).
enum Outcome : uint8_t {
    Takes = 0,     // OUT: all bytes taken; IN: u16 count of input bytes, at most the transfer
    Whole = 1,     // IN: the transfer filled from the input (zeros past its end)
    TimedOut = 2,  // the limit runs out
    Stall = 3,     // the endpoint halts (the next byte says whether clearing works)
    Gone = 4,      // the device went away
    Other = 5,
    Empty = 6,     // IN: a zero-length packet
    Short = 7,     // OUT: fewer bytes taken than given
};

class ScriptedDevice final : public usb::UsbDevice {
public:
    ScriptedDevice(Script& script, emulator::VirtualClock& clock) : script_(script), clock_(clock) {}

    std::string description() const override { return "scripted unit"; }
    Result<std::optional<int>, usb::UsbError> active_configuration() override { return std::optional<int>(1); }
    Result<void, usb::UsbError> set_configuration(int) override { return {}; }
    Result<void, usb::UsbError> claim_interface(int) override { return {}; }
    void release_interface(int) override {}
    Result<uint16_t, usb::UsbError> open_bulk_endpoint(uint8_t address) override {
        if (address == UsbTransport::kEndpointOut) return uint16_t{512};
        // Full speed, high speed, or an odd size the layer might report.
        static constexpr std::array<uint16_t, 4> kSizes = {64, 512, 8, 1023};
        return kSizes[script_.u8() % kSizes.size()];
    }
    void close_bulk_endpoint(uint8_t) override {}

    Result<std::size_t, usb::UsbError> bulk_out(uint8_t, std::span<const uint8_t> bytes, Duration limit) override {
        if (script_.empty()) return bytes.size();
        const uint8_t control = script_.u8();
        switch (control & 7) {
            case TimedOut: return fail(usb::UsbStatus::TimedOut, limit);
            case Stall: return fail(usb::UsbStatus::Stall, limit);
            case Gone: return fail(usb::UsbStatus::NoDevice, limit);
            case Other: return fail(usb::UsbStatus::Other, limit);
            case Short: return bytes.empty() ? 0 : script_.u16() % bytes.size();
            default: return bytes.size();
        }
    }

    Result<std::size_t, usb::UsbError> bulk_in(uint8_t, std::span<uint8_t> buffer, Duration limit) override {
        // A unit with nothing more to say lets every IN transfer run out.
        if (script_.empty()) return fail(usb::UsbStatus::TimedOut, limit);
        const uint8_t control = script_.u8();
        switch (control & 7) {
            case Takes: {
                const std::size_t n = std::min<std::size_t>(script_.u16(), buffer.size());
                const auto bytes = script_.take(n);
                std::copy(bytes.begin(), bytes.end(), buffer.begin());
                return bytes.size();
            }
            case Whole: {
                const auto bytes = script_.take(buffer.size());
                std::fill(std::copy(bytes.begin(), bytes.end(), buffer.begin()), buffer.end(), uint8_t{0});
                return buffer.size();
            }
            case TimedOut: return fail(usb::UsbStatus::TimedOut, limit);
            case Stall: return fail(usb::UsbStatus::Stall, limit);
            case Gone: return fail(usb::UsbStatus::NoDevice, limit);
            case Other: return fail(usb::UsbStatus::Other, limit);
            default: return 0;
        }
    }

    Result<void, usb::UsbError> clear_halt(uint8_t) override {
        if (script_.u8() & 1) return err(usb::UsbError{usb::UsbStatus::Other, "would not clear"});
        return {};
    }
    Clock& clock() override { return clock_; }

private:
    Result<std::size_t, usb::UsbError> fail(usb::UsbStatus status, Duration limit) {
        if (status == usb::UsbStatus::TimedOut) emulator::let_time_pass(clock_, limit);
        return err(usb::UsbError{status, "scripted"});
    }

    Script& script_;
    emulator::VirtualClock& clock_;
};

class ScriptedAccess final : public usb::UsbAccess {
public:
    ScriptedAccess(Script& script, emulator::VirtualClock& clock) : script_(script), clock_(clock) {}
    std::vector<usb::UsbDeviceEntry> list_devices() override { return {usb::UsbDeviceEntry{}}; }
    Result<std::unique_ptr<usb::UsbDevice>, usb::UsbError> open(const usb::UsbDeviceEntry&) override {
        return std::unique_ptr<usb::UsbDevice>(std::make_unique<ScriptedDevice>(script_, clock_));
    }

private:
    Script& script_;
    emulator::VirtualClock& clock_;
};

// The commands a session sends, one of each data direction, and their limits
// (a zero limit included).
constexpr std::array<uint8_t, 6> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 6> kInquiry = {0x12, 0, 0, 0, 36, 0};
constexpr std::array<uint8_t, 6> kModeSelect = {0x15, 0x10, 0, 0, 4, 0};
constexpr std::array<Duration, 4> kLimits = {30s, 180s, 0s, 1s};

void check(const Result<CommandOutcome, LinkError>& r, std::size_t data_size) {
    if (!r) {
        if (debug_string(r.error()).empty()) std::abort();
        return;
    }
    if (r->transferred > data_size) std::abort();
    if (!r->sense || r->sense->raw.size() != 8 || r->sense->key > 0x0F || r->sense->ili || r->sense->information)
        std::abort();
}

}  // namespace
}  // namespace kestro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    using namespace kestro::fuzz;
    ScriptedRun run(data, size);
    Script& script = run.script;
    ScriptedAccess access(script, run.clock);
    auto opened = UsbTransport::open(access, usb::UsbDeviceEntry{});
    if (!opened) std::abort();
    UsbTransport& transport = **opened;

    for (int command = 0; command < 4 && !script.empty(); ++command) {
        const uint8_t choice = script.u8();
        const Duration limit = kLimits[(choice >> 2) % kLimits.size()];
        switch (choice & 3) {
            case 0: check(transport.execute(kTestUnitReady, DataPhase::none(), limit), 0); break;
            case 1: {
                std::vector<uint8_t> in(36);
                check(transport.execute(kInquiry, DataPhase::in(in), limit), in.size());
                break;
            }
            case 2: {
                const std::array<uint8_t, 4> out = {0, 0, 0, 8};
                check(transport.execute(kModeSelect, DataPhase::out(out), limit), out.size());
                break;
            }
            default: {
                // An image READ of up to the largest transfer.
                const std::size_t n = std::min<std::size_t>(script.u16() * 4u, UsbTransport::kMaxTransfer);
                std::vector<uint8_t> in(n);
                const std::array<uint8_t, 10> read = {0x28,
                                                      0,
                                                      0,
                                                      0,
                                                      0,
                                                      0,
                                                      static_cast<uint8_t>(n >> 16),
                                                      static_cast<uint8_t>(n >> 8),
                                                      static_cast<uint8_t>(n),
                                                      0x80};
                check(transport.execute(read, DataPhase::in(in), limit), in.size());
                break;
            }
        }
    }
    return 0;
}
