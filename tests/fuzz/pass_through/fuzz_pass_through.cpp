// The still-image pass-through transport over a scripted device: for every
// I/O control the input names how it ends (a system error, the working-set
// quota the transport retries, or success with a returned count), the SRB
// status byte the driver writes, and the 32-byte autosense buffer, in any
// format. Time is virtual, so the quota retries cost nothing.
//
// execute must answer an outcome that keeps to the contract (no more moved
// than the data phase holds, a sense of the whole buffer exactly when the
// driver flagged one) or a link error, and never crash or read out of
// bounds.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "emulator/virtual_clock.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scripted_input.h"
#include "fuzz/unit_side.h"
#include "transport/windows/pass_through.h"
#include "transport/windows/scsiscan_cmd.h"

namespace kestro::fuzz {
namespace {

using namespace std::chrono_literals;
namespace si = still_image;

class ScriptedDevice final : public si::Device {
public:
    ScriptedDevice(Script& script, emulator::VirtualClock& clock) : script_(script), clock_(clock) {}

    si::IoControlAnswer io_control(uint32_t code, const void* in, uint32_t in_length, void* out,
                                   uint32_t out_length) override {
        if (code != si::kIoctlScsiscanCmd || in_length != sizeof(si::ScsiscanCmd)) std::abort();
        si::ScsiscanCmd cmd;
        std::memcpy(&cmd, in, sizeof cmd);
        if (cmd.transfer_length != out_length || cmd.sense_length != si::kSenseLength) std::abort();
        const uint8_t control = script_.u8();
        // Bit 0: the call fails; bit 1 then: with the working-set quota.
        if (control & 1) {
            if (control & 2) return si::IoControlAnswer::failure(si::kErrorWorkingSetQuota);
            return si::IoControlAnswer::failure(script_.u16());
        }
        *cmd.p_srb_status = script_.u8();
        const auto sense = script_.take(si::kSenseLength);
        std::copy(sense.begin(), sense.end(), cmd.p_sense_buffer);
        const auto bytes = script_.take(std::min<uint32_t>(out_length, script_.u16()));
        if (out != nullptr && (cmd.srb_flags & si::kSrbFlagsDataIn))
            std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(out));
        // The count the driver returns, possibly past the data phase.
        const uint32_t returned = (control & 2) ? script_.u32() : static_cast<uint32_t>(bytes.size());
        return si::IoControlAnswer::success(returned);
    }
    Clock& clock() override { return clock_; }


private:
    Script& script_;
    emulator::VirtualClock& clock_;
};

constexpr std::array<uint8_t, 6> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 6> kRequestSense = {0x03, 0, 0, 0, 18, 0};
constexpr std::array<uint8_t, 6> kModeSelect = {0x15, 0x10, 0, 0, 4, 0};

void check(const Result<CommandOutcome, LinkError>& r, std::size_t data_size) {
    if (!r) {
        if (debug_string(r.error()).empty()) std::abort();
        return;
    }
    if (r->transferred > data_size) std::abort();
    if (r->sense) {
        const SenseData& s = *r->sense;
        if (s.raw.size() != si::kSenseLength || s.key > 0x0F || s.asc != s.raw[12] || s.ascq != s.raw[13]) std::abort();
        if (s.information.has_value() != ((s.raw[0] & 0x80) != 0)) std::abort();
    }
}

}  // namespace
}  // namespace kestro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    using namespace kestro::fuzz;
    ScriptedRun run(data, size);
    Script& script = run.script;
    PassThroughTransport transport{still_image::Handle(std::make_unique<ScriptedDevice>(script, run.clock))};
    for (int command = 0; command < 8 && !script.empty(); ++command) {
        switch (script.u8() % 3) {
            case 0: check(transport.execute(kTestUnitReady, DataPhase::none(), 30s), 0); break;
            case 1: {
                std::vector<uint8_t> in(18);
                check(transport.execute(kRequestSense, DataPhase::in(in), 30s), in.size());
                break;
            }
            default: {
                const std::array<uint8_t, 4> out = {0, 0, 0, 8};
                check(transport.execute(kModeSelect, DataPhase::out(out), 30s), out.size());
                break;
            }
        }
    }
    return 0;
}
