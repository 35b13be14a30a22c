// A session against a unit whose answers the input bends: an emulated unit
// of the model the first byte names runs every command, and for each command
// the input may keep its answer, replace or cut or flip its data, replace
// its status and sense, fail the link, or make the command take time. When
// the input runs out the unit answers on its own. The session opens, checks
// the media, stages, reads the lens and the windows, and is dropped; every
// bad answer must end in an error, never a crash, a hang or a sanitizer
// report, and the session must keep to the transport's contract.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "emulator/unit.h"
#include "emulator/virtual_clock.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scripted_input.h"
#include "fuzz/unit_link.h"
#include "fuzz/unit_side.h"
#include "log/log.h"
#include "session/session.h"

namespace kestro::fuzz {
namespace {

using namespace std::chrono_literals;

// The longest time limit any command of a session carries.
constexpr Duration kLongestLimit = 1800s;
constexpr std::size_t kMaxTransfer = 131072;
constexpr std::size_t kMaxCommandBlock = 16;
// A data-type page is read whole, in one READ(10) whose transfer length has
// 24 bits, even past the transport's usual largest transfer.
constexpr std::size_t kMaxDataPhase = 0xFFFFFF;

// What the input does to one command's answer (the low three bits of its
// control byte).
enum Bend : uint8_t {
    Keep = 0,         // the unit's answer
    ReplaceData = 1,  // u16 length, then that many data bytes
    CutData = 2,      // u16: the data cut to this many bytes
    FlipData = 3,     // count, then (u16 position, xor byte) pairs
    StatusBlock = 4,  // 8 bytes read as a status block: status, key, ASC, ASCQ, SKS, ...
    LinkFails = 5,    // the link fails: a time-out of the whole limit, or an I/O error
    TakesTime = 6,    // u16 milliseconds pass, then the unit's answer
    Garbage = 7,      // GOOD with u8 length bytes of data
};

class BentTransport final : public Transport {
public:
    BentTransport(emulator::Unit& unit, emulator::VirtualClock& clock, Script& input)
        : unit_(unit), clock_(clock), input_(input) {}

    std::size_t max_transfer() const override { return kMaxTransfer; }
    Clock& clock() const override { return clock_; }

    Result<CommandOutcome, LinkError> execute(std::span<const uint8_t> cdb, DataPhase data, Duration timeout) override {
        // The session's side of the contract.
        if (cdb.empty() || cdb.size() > kMaxCommandBlock || data.size() > kMaxDataPhase) std::abort();
        if (timeout <= Duration::zero() || timeout > kLongestLimit) std::abort();

        const std::span<const uint8_t> out = data.is_out() ? data.out_bytes() : std::span<const uint8_t>();
        emulator::Reply reply = unit_.execute(cdb, out);
        const uint8_t control = input_.empty() ? uint8_t{Keep} : input_.u8();
        std::vector<uint8_t> block = status_block(reply);
        switch (static_cast<Bend>(control & 7)) {
            case Keep: break;
            case ReplaceData: reply.data = input_.take(input_.u16()); break;
            case CutData: reply.data.resize(std::min<std::size_t>(reply.data.size(), input_.u16())); break;
            case FlipData: {
                const unsigned flips = input_.u8() % 8;
                for (unsigned i = 0; i < flips; ++i) {
                    const uint16_t at = input_.u16();
                    const uint8_t mask = input_.u8();
                    if (!reply.data.empty()) reply.data[at % reply.data.size()] ^= mask;
                }
                break;
            }
            case StatusBlock: {
                auto bytes = input_.take(8);
                bytes.resize(8, 0);
                block = bytes;
                break;
            }
            case LinkFails:
                if (control & 0x08) {
                    clock_.advance(timeout);
                    return err(LinkError::timeout(timeout));
                }
                return err(LinkError::io(static_cast<IoErrorKind>((control >> 4) % 8), "the link failed"));
            case TakesTime: clock_.advance(std::chrono::milliseconds(input_.u16())); break;
            case Garbage:
                block.assign(8, 0);
                reply.data = input_.take(input_.u8());
                break;
        }
        // A unit that stopped answering: the link's time-out.
        if (reply.silent && (control & 7) == Keep) {
            clock_.advance(timeout);
            return err(LinkError::timeout(timeout));
        }

        return outcome_of(block, reply.data, data);
    }

private:
    emulator::Unit& unit_;
    emulator::VirtualClock& clock_;
    Script& input_;
};

// An error's printed forms must always be there.
void print(const ScannerError& e) {
    if (display_string(e).empty()) std::abort();
}

}  // namespace
}  // namespace kestro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    using namespace kestro::fuzz;
    UnitRun run(data, size);
    auto opened = Session::open(std::make_unique<BentTransport>(run.unit, run.clock, run.script));
    if (!opened) {
        print(opened.error());
        return 0;
    }
    Session& session = *opened;
    if (auto loaded = session.media_loaded(); !loaded) print(loaded.error());
    if (auto staged = session.stage(); !staged) print(staged.error());
    if (auto at = session.focus_position(); !at) print(at.error());
    if (auto windows = session.read_windows(); !windows) print(windows.error());
    return 0;  // dropping the session releases the unit
}
