// The image reader and strip_block over a scripted unit. A session opens on
// an emulated unit of the model the first byte names; the input then
// describes a pass (its windows: channels, resolution, size, sample width,
// readings, one row or all rows at once; a truncation report with its
// margins and extra lines; whether the unit asked for multi-line
// registration), and the layout is built from it as SCAN would. The unit's
// image READs are the input's from then on: whole or short data, an ILI
// answer with its information field, the end of the stream, BUSY, a failed
// link; every other command (ABORT, the ready wait after it) is the
// emulated unit's. The pass is read with fill until it ends, and finished.
//
// Checked besides crashes, hangs and sanitizer reports: every READ asks for
// whole records of the layout and at most one chunk, receives no more than
// it asked, and the bytes owed only go down; stripping the pass as it
// arrived gives the same bytes as stripping all of it at once, never more
// than arrived; after finish the reader is closed.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "emulator/unit.h"
#include "emulator/virtual_clock.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scripted_input.h"
#include "fuzz/unit_link.h"
#include "fuzz/unit_side.h"
#include "protocol/layout.h"
#include "protocol/window.h"
#include "session/reader.h"
#include "session/session.h"

namespace kestro::fuzz {
namespace {

using namespace std::chrono_literals;

// What the input makes of one image READ (the low three bits).
enum ReadAnswer : uint8_t {
    Data = 0,        // u24 count of input bytes (at most the READ), GOOD
    Whole = 1,       // as many bytes as asked, from the input (zeros past its end), GOOD
    Ili = 2,         // CHECK CONDITION with ILI and a u32 information field, key from the input
    EndOfStream = 3, // rejected out of sequence
    Busy = 4,
    LinkTimeout = 5,
    Surplus = 6,     // as Whole: a unit that keeps handing data back
    Garbage = 7,     // a status and sense from the input, no data
};

class ImageUnitTransport final : public Transport {
public:
    ImageUnitTransport(emulator::Unit& unit, emulator::VirtualClock& clock, Script& script)
        : unit_(unit), clock_(clock), script_(script) {}

    std::size_t max_transfer() const override { return 131072; }
    Clock& clock() const override { return clock_; }
    void start_script() { scripting_ = true; }
    uint64_t reads = 0;

    Result<CommandOutcome, LinkError> execute(std::span<const uint8_t> cdb, DataPhase data, Duration timeout) override {
        const bool image_read = cdb.size() == 10 && cdb[0] == 0x28 && cdb[2] == 0x00;
        if (!scripting_ || !image_read) return unit_outcome(unit_, clock_, cdb, data, timeout);
        ++reads;
        // Past the input the stream has ended.
        const uint8_t control = script_.empty() ? uint8_t{EndOfStream} : script_.u8();
        CommandOutcome outcome;
        outcome.sense = SenseData{};
        outcome.sense->raw.assign(18, 0);
        const std::span<uint8_t> in = data.is_in() ? data.in_buffer() : std::span<uint8_t>();
        switch (static_cast<ReadAnswer>(control & 7)) {
            case Data: {
                const uint32_t n = (uint32_t{script_.u8()} << 16) | script_.u16();
                const auto bytes = script_.take(std::min<std::size_t>(n, in.size()));
                std::copy(bytes.begin(), bytes.end(), in.begin());
                outcome.transferred = bytes.size();
                break;
            }
            case Whole:
            case Surplus: {
                const auto bytes = script_.take(in.size());
                std::fill(std::copy(bytes.begin(), bytes.end(), in.begin()), in.end(), uint8_t{0});
                outcome.transferred = in.size();
                break;
            }
            case Ili:
                outcome.status = ScsiStatus::check_condition();
                outcome.sense->key = static_cast<uint8_t>(script_.u8() & 0x0F);
                outcome.sense->ili = true;
                outcome.sense->information = script_.u32();
                break;
            case EndOfStream:
                outcome.status = ScsiStatus::check_condition();
                outcome.sense->key = 0x5;
                outcome.sense->asc = 0x2C;
                break;
            case Busy: outcome.status = ScsiStatus::busy(); break;
            case LinkTimeout: emulator::let_time_pass(clock_, timeout); return err(LinkError::timeout(timeout));
            case Garbage:
                outcome.status = ScsiStatus::from_byte(script_.u8());
                outcome.sense->key = static_cast<uint8_t>(script_.u8() & 0x0F);
                outcome.sense->asc = script_.u8();
                outcome.sense->ascq = script_.u8();
                break;
        }
        return outcome;
    }

private:
    emulator::Unit& unit_;
    emulator::VirtualClock& clock_;
    Script& script_;
    bool scripting_ = false;
};

// The windows of the pass the input describes, from the unit's own offer.
std::vector<Window> pass_windows(Script& in, const Session& session) {
    const UnitCapabilities& caps = session.caps();
    // Bits 0-2 the channels, 4-5 the readings less one, 6 all rows at once,
    // 7 eight bits a sample (else sixteen).
    static constexpr uint8_t kChannelSets[][4] = {{1, 2, 3, 0}, {1, 2, 3, 9}, {2, 0, 0, 0}, {9, 1, 0, 0}, {0, 0, 0, 0}};
    const uint8_t shape = in.u8();
    const auto& ids = kChannelSets[(shape & 7) % 5];
    Window w;
    const uint16_t optical = std::max<uint16_t>(caps.mechanics.x.optical_dpi, 1);
    w.resolution.x = w.resolution.y = static_cast<uint16_t>(optical / (1 + in.u8() % 32));
    w.origin = {caps.mechanics.x.first_origin, caps.mechanics.y.first_origin};
    // Small passes: at most a few hundred pixels and lines.
    const uint32_t divisor = std::max<uint16_t>(session.divisor(), 1);
    w.size = {divisor * (1 + in.u8() % 64) / 512, divisor * (1 + in.u8() % 64) / 512};
    w.composition = ids[1] == 2 ? ImageComposition::MultilevelRGB : ImageComposition::MultilevelBW;
    w.bits_per_pixel = (shape & 0x80) ? 8 : 16;
    w.scan_kind = ScanKind::IMAGE;
    w.scan_mode = ScanMode::NORMAL_QUALITY;
    w.interleaving =
        (shape & 0x40) ? ColorInterleaving::MULTILINE_SIMULTANEOUS : ColorInterleaving::LINE_WITHOUT_DISTANCE;
    w.readings_minus_one = static_cast<uint8_t>((shape >> 4) & 3);
    std::vector<Window> windows;
    for (uint8_t id : ids) {
        if (id == 0 && !windows.empty()) break;
        w.id = id;
        windows.push_back(w);
        if (id == 0) break;
    }
    return windows;
}

std::optional<Truncation> truncation(Script& in) {
    const uint8_t flags = in.u8();
    if ((flags & 1) == 0) return std::nullopt;
    Truncation t;
    t.position = Position(static_cast<uint16_t>(in.u16() & 0x3FF));
    const auto edges = [&] { return Edges{static_cast<uint16_t>(in.u8() % 40), static_cast<uint16_t>(in.u8() % 40)}; };
    t.per_color = edges();
    t.all_colors = edges();
    t.infrared_reading = edges();
    t.lines = Edges{static_cast<uint16_t>(in.u8() % 8), static_cast<uint16_t>(in.u8() % 8)};
    return t;
}

bool whole_records(const ImageLayout& l, uint64_t at, uint64_t length) {
    if (l.first_record == l.later_record) return length % l.first_record == 0;
    uint64_t position = at % l.record_cycle, taken = 0;
    while (taken < length) {
        const uint64_t r = position == 0 ? l.first_record : l.later_record;
        taken += r;
        position = (position + r) % l.record_cycle;
    }
    return taken == length;
}

}  // namespace
}  // namespace kestro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kestro;
    using namespace kestro::fuzz;
    UnitRun run(data, size);
    Script& script = run.script;
    auto link = std::make_unique<ImageUnitTransport>(run.unit, run.clock, script);
    ImageUnitTransport& transport = *link;
    auto opened = Session::open(std::move(link));
    if (!opened) std::abort();  // the emulated unit opens as it is
    Session& session = *opened;

    const std::vector<Window> windows = pass_windows(script, session);
    auto built = build_image_layout(session.caps(), windows, session.divisor(), truncation(script));
    if (!built) return 0;
    ImageLayout layout = *built;
    layout.multi_line_registration = (script.u8() & 1) != 0;

    auto made = ImageReader::make(session, layout);
    if (!made) return 0;
    ImageReader& reader = *made;
    transport.start_script();

    std::vector<uint8_t> buffer, stripped, arrived;
    StripCursor cursor;
    for (;;) {
        const uint64_t owed = reader.remaining();
        // The READ fill is about to issue: whole records, at most a chunk.
        const uint64_t asked = owed > 0 ? reader.read_size(owed) : 0;
        if (asked > reader.chunk() || !whole_records(layout, reader.cycle_position(), asked)) std::abort();
        buffer.assign(reader.chunk(), 0);
        auto got = reader.fill(buffer);
        if (!got || !*got) break;
        const uint64_t n = **got;
        if (n == 0 || n != buffer.size() || n > asked || reader.remaining() > owed) std::abort();
        if (reader.remaining() != owed - std::min(owed, n)) std::abort();
        arrived.insert(arrived.end(), buffer.begin(), buffer.end());
        strip_block(buffer, cursor, layout);
        if (buffer.size() > n) std::abort();
        stripped.insert(stripped.end(), buffer.begin(), buffer.end());
    }
    reader.finish();
    if (!reader.closed() || !reader.finished()) std::abort();

    // Stripping is the same however the stream was cut into blocks.
    StripCursor whole;
    strip_block(arrived, whole, layout);
    if (arrived != stripped) std::abort();
    return 0;
}
