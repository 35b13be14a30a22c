// One image pass through the whole pipeline, in real time: a 4000-dpi 35 mm
// frame (3946 pixels across the strip, 5782 lines along it) with red, green,
// blue and infrared windows of 16-bit samples, scanned with scan_pass from
// an emulated LS-50 (or LS-5000) on the emulated USB bus. Unit, link and
// session run on the steady clock; the unit's link hands out image data at
// 40 MB/s plus 0.25 ms of turnaround per READ. Run by hand
// (bench/pipeline/run.sh also runs the same pass from Python).
//
//   pipeline_bench [model] [passes]   model: LS-50 (default) or LS-5000;
//                                     passes: timed passes of each of the three kinds after one
//                                             warm-up (default 5)
//
// Per pass, and the median of each figure over the passes:
//   wall      scan_pass from call to return (SET WINDOW, SCAN, every READ, decoding);
//   link      what the emulated link itself needs for the pass: bytes / rate
//             plus one turnaround per image READ;
//   tail      from the return of the READ that delivered the pass's last byte
//             to scan_pass returning with the planes filled;
//   ready_to_read
//             from the unit's ready answer (the return of the last command
//             before the first image READ: the TEST UNIT READY that found the
//             scan ready) to that first image READ: the decoder and the
//             planes made, the reader thread started;
//   scale     the passes alternate: every other one has its samples stretched
//             to the full 16-bit range while they are decoded (as a frame scan
//             takes them), the others are read as they come and stretched with
//             scale_planes_to_full_range after the pass (this figure, not in
//             the wall time); a third kind is stretched while decoded into
//             planes on huge pages (asked for with MADV_HUGEPAGE);
//             the kinds take turns, and the targets judge the first;
//   in_reads, setup, gaps
//             where the wall time went: inside the image READs (the emulated
//             link), before the first of them, between them;
//   cpu       process CPU time over the pass (only the calling thread, which
//             strips and decodes, and the pass's reader thread run then) less
//             the CPU time spent inside the transport's image READs, which is
//             the emulator's (measured with the reader thread's CPU clock
//             around each image READ), as a share of one core over the wall
//             time. The decoding thread's own CPU time is shown apart.
//
// The emulator's own work is kept out of the figures as far as it can be:
// the unit keeps the pass it streamed in the warm-up, so the timed passes
// copy the film's samples instead of making them (the film model makes them
// at about 30 MB/s, slower than the link); the time a READ takes on the
// emulated link counts from when the unit takes it; and what CPU time the
// emulated unit and bus spend inside the READs (copying the kept bytes,
// recording the transfers) is subtracted. The library's USB transport runs
// inside those READs too: its few calls per READ are subtracted with them.
// What the emulated link takes beyond its own time (a sleep's overshoot, the
// bus moving the bytes after the unit's wait) stays in the wall time; the
// summary shows it and the ratio without it.
//
// Output: one "pass ..." line of key=value figures per timed pass, each with
// the load average when it ended, then a "median ..." line, then the figures
// against their targets. Exit status 1 when a target is missed.

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/unit.h"
#include "emulator/usb/usb_access.h"
#include "protocol/decode.h"
#include "protocol/planes.h"
#include "session/frame_windows.h"
#include "session/pass.h"
#include "session/session.h"
#include "transport/transport.h"
#include "transport/usb/usb_transport.h"

namespace {

using namespace std::chrono_literals;
using kestro::Duration;
using kestro::TimePoint;

constexpr uint64_t kBytesPerSecond = 40'000'000;
constexpr Duration kTurnaround = 250us;
constexpr uint32_t kPixels = 3946;  // across the strip
constexpr uint32_t kLines = 5782;   // along it
constexpr uint16_t kDpi = 4000;
constexpr Duration kReadyLimit = 60s;

// Wall time over the link's own, with what the emulated link takes beyond
// its own time (its sleeps' overshoot) left out; that excess is shown apart.
constexpr double kWallTarget = 1.03;
constexpr double kReadyTargetMs = 5.0;
constexpr double kTailTargetMs = 20.0;
constexpr double kCpuTarget = 0.15;

Duration cpu_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the image READs of one pass did on the link.
struct LinkFigures {
    uint64_t reads = 0;
    uint64_t bytes = 0;
    Duration cpu{0};           // reader-thread CPU time inside those READs
    Duration inside{0};        // wall time inside them
    TimePoint first_issued{};  // when the first of them was issued
    TimePoint last_returned{};
    Duration gaps{0};          // the reader thread's time between them
    Duration longest_gap{0};
    TimePoint last_delivery{};  // when the last READ that delivered bytes returned
    TimePoint other_returned{};  // when the last command other than an image READ returned
    Duration ready_to_read{0};   // from that return to the first image READ
    uint8_t before_first = 0;    // the opcode of the last command other than an image READ
    uint8_t ready_opcode = 0;    // that of the one before the first image READ
};

// The session's transport with a watch on the image READs (READ(10) of data
// type 0). The reader thread is the only one that issues them during a pass,
// and the figures are read after the pass has joined it.
class WatchedTransport final : public kestro::Transport {
public:
    WatchedTransport(kestro::TransportPtr inner, LinkFigures& figures) : inner_(std::move(inner)), figures_(figures) {}

    std::size_t max_transfer() const override { return inner_->max_transfer(); }
    kestro::Clock& clock() const override { return inner_->clock(); }

    kestro::Result<kestro::CommandOutcome, kestro::LinkError> execute(std::span<const uint8_t> cdb,
                                                                      kestro::DataPhase data,
                                                                      Duration timeout) override {
        const bool image_read = cdb.size() >= 3 && cdb[0] == 0x28 && cdb[2] == 0x00;
        if (!image_read) {
            auto outcome = inner_->execute(cdb, data, timeout);
            figures_.other_returned = std::chrono::steady_clock::now();
            figures_.before_first = cdb.empty() ? 0 : cdb[0];
            return outcome;
        }
        const Duration cpu_before = cpu_clock(CLOCK_THREAD_CPUTIME_ID);
        const TimePoint issued = std::chrono::steady_clock::now();
        auto outcome = inner_->execute(cdb, data, timeout);
        const TimePoint returned = std::chrono::steady_clock::now();
        figures_.inside += returned - issued;
        if (figures_.reads == 0) {
            figures_.first_issued = issued;
            figures_.ready_to_read = issued - figures_.other_returned;
            figures_.ready_opcode = figures_.before_first;
        } else {
            figures_.gaps += issued - figures_.last_returned;
            figures_.longest_gap = std::max<Duration>(figures_.longest_gap, issued - figures_.last_returned);
        }
        figures_.last_returned = returned;
        figures_.cpu += cpu_clock(CLOCK_THREAD_CPUTIME_ID) - cpu_before;
        ++figures_.reads;
        if (outcome && outcome->transferred > 0) {
            figures_.bytes += outcome->transferred;
            figures_.last_delivery = returned;
        }
        return outcome;
    }

private:
    kestro::TransportPtr inner_;
    LinkFigures& figures_;
};

struct PassFigures {
    double wall_ms = 0;
    double link_ms = 0;
    double wall_ratio = 0;
    double tail_ms = 0;
    double ready_to_read_ms = 0;  // the unit's ready answer to the first image READ
    double scale_ms = 0;          // scale_planes_to_full_range after the pass
    double excess_ms = 0;         // the emulated link beyond its own time
    double net_ratio = 0;         // (wall - excess) / link
    double load1 = 0;             // the load average over the last minute, when the pass ended
    double in_reads_ms = 0;      // wall time inside the image READs
    double outside_ms = 0;       // wall time of the pass outside them: the library's own
    double setup_ms = 0;         // from the call to the first image READ (SET WINDOW, SCAN, ...)
    double gaps_ms = 0;          // between the image READs
    double longest_gap_ms = 0;
    double cpu_share = 0;        // reader + decoder, emulator excluded
    double process_cpu_ms = 0;   // everything
    double emulator_cpu_ms = 0;  // inside the image READs
    double decoder_cpu_ms = 0;   // the calling thread
    uint64_t reads = 0;
    uint64_t bytes = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print(const char* label, const PassFigures& f) {
    std::printf(
        "%s wall_ms=%.1f link_ms=%.1f wall_ratio=%.4f excess_ms=%.1f net_ratio=%.4f in_reads_ms=%.1f "
        "outside_ms=%.1f setup_ms=%.2f ready_to_read_ms=%.3f gaps_ms=%.1f longest_gap_ms=%.2f tail_ms=%.2f "
        "scale_ms=%.1f cpu_share=%.4f process_cpu_ms=%.1f "
        "emulator_cpu_ms=%.1f decoder_cpu_ms=%.1f reads=%llu bytes=%llu load1=%.2f\n",
        label, f.wall_ms, f.link_ms, f.wall_ratio, f.excess_ms, f.net_ratio, f.in_reads_ms, f.outside_ms, f.setup_ms,
        f.ready_to_read_ms, f.gaps_ms, f.longest_gap_ms, f.tail_ms, f.scale_ms, f.cpu_share, f.process_cpu_ms,
        f.emulator_cpu_ms, f.decoder_cpu_ms, static_cast<unsigned long long>(f.reads),
        static_cast<unsigned long long>(f.bytes), f.load1);
}

int fail(const std::string& text) {
    std::fprintf(stderr, "pipeline_bench: %s\n", text.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string model_name = argc > 1 ? argv[1] : "LS-50";
    const int passes = argc > 2 ? std::atoi(argv[2]) : 5;
    const auto model = kestro::emulator::model_from_name(model_name);
    if (!model || kestro::emulator::usb_product_id(*model) == 0) return fail("the model must be LS-50 or LS-5000");
    if (passes < 1) return fail("passes must be 1 or more");

    // The emulated link waits with real sleeps; the default timer slack of
    // 50 us would add itself to every READ's wait. Threads inherit the slack,
    // so the pass's reader thread gets this one.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    kestro::emulator::EmulatedUsbBus bus(kestro::steady_clock());
    auto unit = std::make_shared<kestro::emulator::Unit>(*model, kestro::steady_clock());
    unit->set_link_rate(kestro::emulator::LinkRate{kBytesPerSecond, kTurnaround});
    // The warm-up pass makes the film's samples; the timed passes read the
    // same pass from what the unit kept.
    unit->set_keeps_passes(true);
    const auto device = bus.attach(unit, "1", {1}, kestro::emulator::usb_product_id(*model));

    LinkFigures link;
    auto usb = kestro::UsbTransport::open(bus, bus.list_devices().at(0));
    if (!usb) return fail("cannot open the emulated unit: " + display_string(usb.error()));
    auto opened = kestro::Session::open(std::make_unique<WatchedTransport>(std::move(usb).value(), link));
    if (!opened) return fail("cannot open a session: " + display_string(opened.error()));
    kestro::Session session = std::move(opened).value();

    // A frame's size from the start of the stage's reach: where it lies on
    // the strip changes nothing that is timed here.
    const kestro::Rect frame{0, 0, kLines, kPixels};
    const kestro::ScanRecipe recipe{kDpi, 1, 0x02, true};
    auto windows = kestro::windows_for_frame(recipe, session.caps(), frame);
    if (!windows) return fail("no windows for the frame: " + display_string(windows.error()));

    // Passes alternate: samples stretched to the full 16-bit range while they
    // are decoded (as a frame scan now takes them; the figures the targets
    // judge), then as read with the stretch after the pass (timed apart).
    // A third kind, stretched while decoded, asks for huge pages for its
    // planes (MADV_HUGEPAGE at the first progress report, before the decoder
    // has written to them: the first lines stay in its tile), so that the
    // planes are on huge pages where the library's are on small ones.
    std::vector<PassFigures> all;
    std::vector<PassFigures> as_read;
    std::vector<PassFigures> huge_pages;
    uint8_t bits = 0;
    for (int i = 0; i <= 3 * passes; ++i) {  // pass 0 warms up and is not counted
        const int kind = i == 0 ? 1 : (i - 1) % 3;  // 0 stretched while decoded, 1 after, 2 on huge pages
        const bool folded = kind != 1;
        link = LinkFigures{};
        std::optional<kestro::Planes> planes(std::in_place);
        const Duration process0 = cpu_clock(CLOCK_PROCESS_CPUTIME_ID);
        const Duration thread0 = cpu_clock(CLOCK_THREAD_CPUTIME_ID);
        const TimePoint start = std::chrono::steady_clock::now();
        kestro::ProgressCallback huge_pages_progress;
        if (kind == 2) {
            huge_pages_progress = [&planes, advised = false](std::string_view, uint64_t, uint64_t, uint64_t) mutable {
                if (!advised) {
                    advised = true;
                    const auto ask = [](kestro::Plane& p) {
                        madvise(p.data(), (p.size() * 2 + 4095) / 4096 * 4096, MADV_HUGEPAGE);
                    };
                    for (auto& p : planes->color) ask(p);
                    if (planes->infrared) ask(*planes->infrared);
                }
                return false;
            };
        }
        auto result = kestro::scan_pass(session, *windows, kReadyLimit, *planes, huge_pages_progress,
                                        folded ? kestro::PassSamples::FullRange : kestro::PassSamples::AsRead);
        const TimePoint end = std::chrono::steady_clock::now();
        const Duration thread1 = cpu_clock(CLOCK_THREAD_CPUTIME_ID);
        const Duration process1 = cpu_clock(CLOCK_PROCESS_CPUTIME_ID);
        if (!result) return fail("the pass failed: " + display_string(result.error()));
        if (!result->complete || result->pixels != kPixels || result->lines != kLines || planes->color.size() != 3 ||
            !planes->infrared) {
            return fail("the pass did not fill four planes of the frame");
        }
        bits = result->layout.bits;
        if (i == 0) {
            std::printf(
                "frame: %s, %u x %u pixels, channels RGB + infrared, %u bits in %u-byte samples, "
                "%llu bytes in %llu READs, rect=%u,%u,%u,%u, the last command before the first READ 0x%02x\n",
                model_name.c_str(), kPixels, kLines, unsigned{result->layout.bits},
                unsigned{result->layout.sample_bytes}, static_cast<unsigned long long>(link.bytes),
                static_cast<unsigned long long>(link.reads), frame.top, frame.left, frame.bottom, frame.right,
                unsigned{link.ready_opcode});
        }

        PassFigures f;
        f.wall_ms = ms(end - start);
        f.link_ms =
            1e3 * static_cast<double>(link.bytes) / kBytesPerSecond + static_cast<double>(link.reads) * ms(kTurnaround);
        f.wall_ratio = f.wall_ms / f.link_ms;
        f.tail_ms = ms(end - link.last_delivery);
        f.ready_to_read_ms = ms(link.ready_to_read);
        f.excess_ms = ms(link.inside) - f.link_ms;
        f.net_ratio = (f.wall_ms - f.excess_ms) / f.link_ms;
        if (!folded) {
            const TimePoint scaling = std::chrono::steady_clock::now();
            kestro::scale_planes_to_full_range(*planes, result->layout.bits);
            f.scale_ms = ms(std::chrono::steady_clock::now() - scaling);
        }
        double load[1] = {0};
        if (getloadavg(load, 1) == 1) f.load1 = load[0];
        f.in_reads_ms = ms(link.inside);
        f.outside_ms = f.wall_ms - f.in_reads_ms;
        f.setup_ms = ms(link.first_issued - start);
        f.gaps_ms = ms(link.gaps);
        f.longest_gap_ms = ms(link.longest_gap);
        f.process_cpu_ms = ms(process1 - process0);
        f.emulator_cpu_ms = ms(link.cpu);
        f.decoder_cpu_ms = ms(thread1 - thread0);
        f.cpu_share = (f.process_cpu_ms - f.emulator_cpu_ms) / f.wall_ms;
        f.reads = link.reads;
        f.bytes = link.bytes;
        // Frees the planes and the bus's record of the pass's transfers
        // before the next pass's clock starts.
        planes.reset();
        bus.clear_transfers(device);
        if (i == 0) continue;
        print(kind == 0 ? "pass" : kind == 1 ? "pass_as_read" : "pass_huge_pages", f);
        std::fflush(stdout);
        (kind == 0 ? all : kind == 1 ? as_read : huge_pages).push_back(f);
    }

    const std::vector<PassFigures>* set = &as_read;
    auto med = [&](double PassFigures::* field) {
        std::vector<double> v;
        for (const auto& f : *set) v.push_back(f.*field);
        return median(std::move(v));
    };
    const double as_read_tail_ms = med(&PassFigures::tail_ms);
    const double as_read_scale_ms = med(&PassFigures::scale_ms);
    const double as_read_decoder_ms = med(&PassFigures::decoder_cpu_ms);
    const double as_read_net_ratio = med(&PassFigures::net_ratio);
    set = &huge_pages;
    const double huge_decoder_ms = med(&PassFigures::decoder_cpu_ms);
    const double huge_net_ratio = med(&PassFigures::net_ratio);
    const double huge_ready_ms = med(&PassFigures::ready_to_read_ms);
    const double huge_cpu_share = med(&PassFigures::cpu_share);
    set = &all;
    PassFigures m;
    m.wall_ms = med(&PassFigures::wall_ms);
    m.link_ms = med(&PassFigures::link_ms);
    m.wall_ratio = med(&PassFigures::wall_ratio);
    m.tail_ms = med(&PassFigures::tail_ms);
    m.ready_to_read_ms = med(&PassFigures::ready_to_read_ms);
    m.scale_ms = med(&PassFigures::scale_ms);
    m.excess_ms = med(&PassFigures::excess_ms);
    m.net_ratio = med(&PassFigures::net_ratio);
    m.load1 = med(&PassFigures::load1);
    m.in_reads_ms = med(&PassFigures::in_reads_ms);
    m.outside_ms = med(&PassFigures::outside_ms);
    m.setup_ms = med(&PassFigures::setup_ms);
    m.gaps_ms = med(&PassFigures::gaps_ms);
    m.longest_gap_ms = med(&PassFigures::longest_gap_ms);
    m.cpu_share = med(&PassFigures::cpu_share);
    m.process_cpu_ms = med(&PassFigures::process_cpu_ms);
    m.emulator_cpu_ms = med(&PassFigures::emulator_cpu_ms);
    m.decoder_cpu_ms = med(&PassFigures::decoder_cpu_ms);
    m.reads = all.front().reads;
    m.bytes = all.front().bytes;
    print("median", m);
    std::printf("median_huge_pages decoder_cpu_ms=%.1f net_ratio=%.4f ready_to_read_ms=%.3f cpu_share=%.4f\n",
                huge_decoder_ms, huge_net_ratio, huge_ready_ms, huge_cpu_share);
    std::printf("median_as_read tail_ms=%.2f scale_ms=%.1f decoder_cpu_ms=%.1f net_ratio=%.4f\n", as_read_tail_ms,
                as_read_scale_ms, as_read_decoder_ms, as_read_net_ratio);

    int missed = 0;
    auto target = [&](const char* name, double value, const char* unit_text, double limit) {
        const bool ok = value <= limit;
        missed += !ok;
        std::printf("%-44s %10.4f%s  target <= %g%s  %s\n", name, value, unit_text, limit, unit_text,
                    ok ? "met" : "MISSED");
    };
    std::printf(
        "\nmedians of %d passes stretched while decoding (after one warm-up), %s, 40 MB/s + 0.25 ms per READ, steady "
        "clock,\n"
        "load average (1 min) %.2f (median over the passes):\n",
        passes, model_name.c_str(), m.load1);
    std::printf("%-44s %10.4f   (the emulated link's own excess included)\n", "wall / link-only time", m.wall_ratio);
    std::printf(
        "%-44s %10.1f ms (the sleeps' overshoot and the emulated bus moving and\n"
        "%-44s %13s recording each READ's bytes: the emulator's, reported apart)\n",
        "the emulated link beyond its own time", m.excess_ms, "", "");
    target("(wall - that excess) / link-only time", m.net_ratio, "", kWallTarget);
    std::printf(
        "  where the %.1f ms over the link-only %.1f ms went: the emulated link's excess %.1f ms, before\n"
        "  the first image READ %.1f ms (SET WINDOW, SCAN, the wait for the unit, then %.2f ms from its ready\n"
        "  answer to the first READ), between the image READs %.1f ms, after the last %.1f ms\n",
        m.wall_ms - m.link_ms, m.link_ms, m.excess_ms, m.setup_ms, m.ready_to_read_ms, m.gaps_ms, m.tail_ms);
    target("unit's ready answer -> first image READ", m.ready_to_read_ms, " ms", kReadyTargetMs);
    target("last byte delivered -> planes ready", m.tail_ms, " ms", kTailTargetMs);
    target("reader + decoder CPU, share of one core", m.cpu_share, "", kCpuTarget);
    std::printf(
        "(CPU: process CPU %.1f ms less %.1f ms spent inside the transport's image READs: the emulated unit\n"
        " copying the pass it kept from the warm-up and the emulated bus moving and recording it;\n"
        " of the rest, the decoding thread took %.1f ms)\n",
        m.process_cpu_ms, m.emulator_cpu_ms, m.decoder_cpu_ms);
    std::printf(
        "\nthe stretch of the %u-bit samples to the full 16-bit range (what a frame scan does), medians of\n"
        "the %d passes of each kind, alternating:\n"
        "  while decoding: last byte -> planes ready %.2f ms, decoding thread's CPU %.1f ms, net ratio %.4f\n"
        "  after the pass: last byte -> planes ready %.2f ms + the stretch %.1f ms = %.1f ms, decoding thread's\n"
        "                  CPU %.1f ms, net ratio %.4f\n",
        unsigned{bits}, passes, m.tail_ms, m.decoder_cpu_ms, m.net_ratio, as_read_tail_ms, as_read_scale_ms,
        as_read_tail_ms + as_read_scale_ms, as_read_decoder_ms, as_read_net_ratio);
    std::printf(
        "\nplanes on small pages (as the library makes them) and on huge pages (asked for), both\n"
        "stretched while decoding, medians of the %d passes of each kind, alternating:\n"
        "  small pages: decoding thread's CPU %.1f ms, reader + decoder share %.4f, net ratio %.4f, ready -> READ %.3f "
        "ms\n"
        "  huge pages:  decoding thread's CPU %.1f ms, reader + decoder share %.4f, net ratio %.4f, ready -> READ %.3f "
        "ms\n",
        passes, m.decoder_cpu_ms, m.cpu_share, m.net_ratio, m.ready_to_read_ms, huge_decoder_ms, huge_cpu_share,
        huge_net_ratio, huge_ready_ms);
    return missed ? 1 : 0;
}
