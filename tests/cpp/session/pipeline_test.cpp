// The pass pipeline over a scripted unit: the reader thread's READs, the
// planes the calling thread decodes, progress, and how every early end
// (short, failed, cancelled) has the scan stopped before the run returns.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <stdexcept>

#include "cpp/session/end_to_end.h"
#include "cpp/session/pass_fixture.h"
#include "emulator/image_stream.h"
#include "support/log_capture.h"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

// 10000 pixels of three windows: 30000-byte lines, four to a 120000-byte
// READ (the transport's 131072 rounded down to whole records); 40 lines make
// a pass of 1,200,000 bytes in ten READs.
constexpr uint32_t kPixels = 10000;
constexpr uint32_t kLines = 40;
constexpr uint64_t kLine = 30000;
constexpr uint64_t kPass = kLine * kLines;

TEST(SessionPipeline, WholePassFillsThePlanesReportsEachReadAndNeedsNoStop) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    PassRun run(colour_layout(kPixels, kLines));
    auto unit = std::make_shared<StreamingUnit>(StreamingUnit{run.layout, kPass * 2, {}});
    serve(s.unit(), unit);
    log::Capture capture(log::Level::Trace);

    auto r = run.run(s.session(), "meter", 2);
    ASSERT_TRUE(r.ok()) << display_string(r.error());

    run.expect_lines(kLines);
    const auto reads = s.unit().with_opcode(kRead);
    ASSERT_EQ(reads.size(), 10u);
    for (const auto& c : reads) {
        EXPECT_EQ(c.cdb, (std::vector<uint8_t>{0x28, 0, 0, 0, 0, 0, 0x01, 0xD4, 0xC0, 0x80}));  // 120000
        EXPECT_EQ(c.limit, 180s);
    }
    // The pass ended exactly: nothing is stopped.
    EXPECT_EQ(s.unit().opcodes(), std::vector<uint8_t>(10, kRead));
    EXPECT_EQ(capture.count("stopping the scan"), 0u);

    ASSERT_EQ(run.reports.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(run.reports[i], (Report{"meter", 2, 120000 * (i + 1), kPass}));

    const PassStats stats = pass_stats(run.decoder, run.counters, run.decode_time, run.idle);
    EXPECT_EQ(stats.blocks, kLines);
    EXPECT_TRUE(stats.complete);
    EXPECT_EQ(stats.chunks, 10u);
    EXPECT_EQ(stats.bytes, kPass);
    EXPECT_EQ(stats.read_ms, 50u);  // ten READs of 5 ms
    EXPECT_EQ(stats.starved_ms, 0u);
    log_pass_stats(stats);
    const auto pass = capture.with_message("pass");
    ASSERT_EQ(pass.size(), 1u);
    EXPECT_EQ(pass[0].target, "kestro::session::scan");
    std::vector<std::string> names;
    for (const auto& f : pass[0].fields) names.push_back(f.first);
    EXPECT_EQ(names, (std::vector<std::string>{"blocks", "complete", "chunks", "bytes", "read_ms", "starved_ms",
                                               "decode_ms", "idle_ms"}));
    EXPECT_EQ(pass[0].field("blocks"), "40");
    EXPECT_EQ(pass[0].field("complete"), "true");
    EXPECT_EQ(pass[0].field("read_ms"), "50");
    EXPECT_EQ(capture.count("the unit gave less than the pass promised"), 0u);
}

TEST(SessionPipeline, ShortPassIsAnsweredIncompleteAndStoppedOrReadOff) {
    // The unit gives a whole READ, then 30000 of the next 120000 bytes: five
    // lines. With ABORT the scan is stopped; without, the 1,050,000 bytes
    // still owed are read off in 20 s READs (eight of 120000, then 90000).
    const struct {
        const char* name;
        bool abort;
        std::vector<Duration> limits;
    } cases[] = {
        {"abort", true, {180s, 180s}},
        {"read off", false, {180s, 180s, 20s, 20s, 20s, 20s, 20s, 20s, 20s, 20s, 20s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        if (!c.abort) s.unit().script(kAbortOp, {answers::unknown_opcode()});
        PassRun run(colour_layout(kPixels, kLines));
        auto unit = std::make_shared<StreamingUnit>(
            StreamingUnit{run.layout, kPass * 2, {{1, image_data(run.layout, 120000, 30000)}}});
        serve(s.unit(), unit);
        log::Capture capture(log::Level::Debug);

        auto r = run.run(s.session());
        ASSERT_TRUE(r.ok()) << display_string(r.error());

        run.expect_lines(5);
        EXPECT_EQ(read_limits_of(s.unit()), c.limits);
        EXPECT_EQ(s.unit().count(kAbortOp), 1u);
        const auto stopping = capture.with_message("stopping the scan");
        ASSERT_EQ(stopping.size(), 1u);
        EXPECT_EQ(stopping[0].field("remaining"), "1050000");
        EXPECT_EQ(capture.count("no ABORT on this unit, so reading the remainder off instead"), c.abort ? 0u : 1u);
        EXPECT_EQ(capture.count("read off part of the remainder"), c.abort ? 0u : 9u);
        if (c.abort) {
            // The ready wait after ABORT, then GET WINDOW to see that the
            // unit holds no scan any more.
            const std::vector<uint8_t> ops = s.unit().opcodes();
            ASSERT_GE(ops.size(), 3u);
            EXPECT_EQ(std::vector<uint8_t>(ops.end() - 3, ops.end()), (std::vector<uint8_t>{kAbortOp, 0x00, 0x25}));
        } else {
            EXPECT_EQ(unit->offset, 120000u + 30000u + 1050000u);
        }

        ASSERT_EQ(run.reports.size(), 2u);
        EXPECT_EQ(run.reports.back().received, 150000u);
        const PassStats stats = pass_stats(run.decoder, run.counters, run.decode_time, run.idle);
        EXPECT_EQ(stats.blocks, 5u);
        EXPECT_FALSE(stats.complete);
        EXPECT_EQ(stats.chunks, 2u);
        EXPECT_EQ(stats.bytes, 150000u);
        log_pass_stats(stats);
        const auto warned = capture.with_message("the unit gave less than the pass promised");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        EXPECT_EQ(warned[0].field("blocks"), "5");
    }
}

TEST(SessionPipeline, ReadErrorMidPassIsTheRunsErrorAfterTheScanIsStopped) {
    const struct {
        const char* name;
        Answer third;
        ScannerError::Kind kind;
    } cases[] = {
        {"link timeout", Answer::link_failure(LinkError::timeout(180s)), ScannerError::Kind::Transport},
        {"hardware fault", answers::hardware(), ScannerError::Kind::Device},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        PassRun run(colour_layout(kPixels, kLines));
        serve(s.unit(), std::make_shared<StreamingUnit>(StreamingUnit{run.layout, kPass, {{2, c.third}}}));
        log::Capture capture(log::Level::Info);

        auto r = run.run(s.session());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind);
        // What arrived before the failure is in the planes.
        run.expect_lines(8);
        EXPECT_EQ(run.reports.size(), 2u);
        EXPECT_EQ(s.unit().count(kRead), 3u);
        EXPECT_EQ(s.unit().count(kAbortOp), 1u);
        EXPECT_EQ(capture.count("stopping the scan"), 1u);
    }
}

TEST(SessionPipeline, StopFromProgressCancelsAfterTheScanIsStopped) {
    for (std::size_t stop_at : {1u, 3u}) {
        SCOPED_TRACE(stop_at);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        PassRun run(colour_layout(kPixels, kLines));
        run.stop_at = stop_at;
        serve(s.unit(), std::make_shared<StreamingUnit>(StreamingUnit{run.layout, kPass, {}}));
        log::Capture capture(log::Level::Info);

        auto r = run.run(s.session());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ScannerError::Kind::Cancelled);
        EXPECT_EQ(display_string(r.error()), "scan cancelled");
        EXPECT_EQ(run.reports.size(), stop_at);
        // The reader is never more than its three buffers ahead, so the pass
        // is still open when the report stops it, and it is stopped before
        // the run returns.
        EXPECT_LE(s.unit().count(kRead), stop_at + 3);
        EXPECT_EQ(s.unit().count(kAbortOp), 1u);
        EXPECT_EQ(capture.count("stopping the scan"), 1u);
        run.expect_lines(static_cast<uint32_t>(4 * stop_at));
    }
}

TEST(SessionPipeline, StopAtTheLastReportSendsNothingMore) {
    // Every byte was read when the last report stops the pass: it ended
    // exactly, so neither ABORT nor another READ follows.
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    PassRun run(colour_layout(kPixels, kLines));
    run.stop_at = 10;
    serve(s.unit(), std::make_shared<StreamingUnit>(StreamingUnit{run.layout, kPass * 2, {}}));
    log::Capture capture(log::Level::Info);

    auto r = run.run(s.session());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Cancelled);
    ASSERT_EQ(run.reports.size(), 10u);
    EXPECT_EQ(run.reports.back().received, kPass);
    EXPECT_EQ(s.unit().count(kRead), 10u);
    EXPECT_EQ(s.unit().count(kAbortOp), 0u);
    EXPECT_EQ(capture.count("stopping the scan"), 0u);
    run.expect_lines(kLines);
}

TEST(SessionPipeline, TheCallingThreadsInterruptStopsThePassAsACancellation) {
    struct AfterBlocks final : InterruptCheck {
        std::atomic<unsigned> asked = 0;
        std::atomic<bool> off_thread = false;
        std::thread::id caller = std::this_thread::get_id();
        unsigned interrupts() override {
            if (std::this_thread::get_id() != caller) off_thread = true;
            return ++asked >= 2 ? 1 : 0;
        }
    };
    for (const bool with_progress : {false, true}) {
        SCOPED_TRACE(with_progress);
        ScriptedSession s;
        ASSERT_TRUE(s.ok());
        PassRun run(colour_layout(kPixels, kLines));
        serve(s.unit(), std::make_shared<StreamingUnit>(StreamingUnit{run.layout, kPass, {}}));
        AfterBlocks check;
        auto r = [&] {
            InterruptScope scope(&check);
            return with_progress ? run.run(s.session())
                                 : run_pass_pipeline(PassPipeline{s.session(), run.layout, run.counters, run.idle,
                                                                  run.cursor, run.decoder, run.planes, run.decode_time,
                                                                  ProgressCallback{}, kPass, "scan", 0});
        }();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ScannerError::Kind::Cancelled);
        // Asked on the calling thread only, never by the reader thread (its
        // ABORT and ready wait included), and the pass stopped at the second
        // question, after the second block.
        EXPECT_FALSE(check.off_thread);
        EXPECT_EQ(run.reports.size(), with_progress ? 2u : 0u);
        EXPECT_LE(s.unit().count(kRead), 5u);
        EXPECT_EQ(s.unit().count(kAbortOp), 1u);
        run.expect_lines(8);
    }
}

TEST(SessionPipeline, ProgressThatThrowsLeavesAfterTheScanIsStopped) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    PassRun run(colour_layout(kPixels, kLines));
    serve(s.unit(), std::make_shared<StreamingUnit>(StreamingUnit{run.layout, kPass, {}}));
    ProgressCallback throwing = [](std::string_view, uint64_t, uint64_t, uint64_t) -> bool {
        throw std::runtime_error("progress broke");
    };
    EXPECT_THROW(
        (void)run_pass_pipeline(PassPipeline{s.session(), run.layout, run.counters, run.idle, run.cursor, run.decoder,
                                             run.planes, run.decode_time, throwing, kPass, "scan", 0}),
        std::runtime_error);
    EXPECT_EQ(s.unit().count(kAbortOp), 1u);
}

TEST(SessionPipeline, FaultOnTheReaderThreadIsRaisedAfterTheJoin) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    PassRun run(colour_layout(kPixels, kLines));
    s.unit().on(kRead, [](const SentCommand&) -> Answer { throw std::logic_error("the unit's side broke"); });
    try {
        (void)run.run(s.session());
        ADD_FAILURE() << "no fault raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "a scoped thread panicked");
    }
    // The reader stopped the scan on its way out.
    EXPECT_EQ(s.unit().count(kAbortOp), 1u);
    EXPECT_TRUE(run.reports.empty());
}

TEST(SessionPipeline, DecoderErrorIsTheRunsErrorAndTheScanIsStopped) {
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    PassRun run(colour_layout(kPixels, kLines));
    run.planes.color.pop_back();
    serve(s.unit(), std::make_shared<StreamingUnit>(StreamingUnit{run.layout, kPass, {}}));
    auto r = run.run(s.session());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().op(), "decode");
    EXPECT_EQ(r.error().reason(), "the output holds 2 color planes and this stream needs 3");
    EXPECT_TRUE(run.reports.empty());
    EXPECT_EQ(s.unit().count(kAbortOp), 1u);
}

TEST(SessionPipeline, MoreDataThanPromisedIsIgnoredAndNeedsNoStop) {
    // One window of 25000 pixels, ten lines (250,000 bytes), read in records
    // of 30000: READs of 120000, 120000, then the 10000 still owed rounded up
    // to 30000, which the unit gives in full.
    ImageLayout l = colour_layout(25000, 10);
    l.channels = {1};
    l.first_record = l.later_record = l.record_cycle = 30000;
    ScriptedSession s;
    ASSERT_TRUE(s.ok());
    PassRun run(l);
    serve(s.unit(), std::make_shared<StreamingUnit>(StreamingUnit{l, 1'000'000, {}}));

    auto r = run.run(s.session());
    ASSERT_TRUE(r.ok()) << display_string(r.error());
    std::vector<std::size_t> asked;
    for (const auto& c : s.unit().with_opcode(kRead)) asked.push_back(c.in);
    EXPECT_EQ(asked, (std::vector<std::size_t>{120000, 120000, 30000}));
    EXPECT_EQ(s.unit().count(kAbortOp), 0u);
    run.expect_lines(10);
    EXPECT_EQ(run.decoder.blocks_done(), 10u);
    ASSERT_EQ(run.reports.size(), 3u);
    EXPECT_EQ(run.reports.back(), (Report{"scan", 0, 270000, 250000}));
}

TEST(SessionPipeline, RecordLargerThanAnyReadFailsBeforeAnyReadAndStopsTheScan) {
    ScriptedSession s(emulator::Model::LS50, [](ScriptedUnit& u) { set_unit_max_transfer(u, 65535); });
    ASSERT_TRUE(s.ok());
    ImageLayout l = colour_layout(kPixels, kLines);
    l.first_record = l.later_record = l.record_cycle = 70000;
    PassRun run(l);
    auto r = run.run(s.session());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ScannerError::Kind::Unsupported);
    EXPECT_EQ(r.error().op(), "image read");
    EXPECT_EQ(r.error().reason(),
              "this unit reads in units of 70000 bytes, and no more than 65535 can be transferred at once");
    // No READ, but the scan SCAN started is stopped, or the unit would
    // refuse every later command out of sequence.
    EXPECT_EQ(s.unit().count(kRead), 0u);
    EXPECT_EQ(s.unit().count(kAbortOp), 1u);
}

// A pass over the emulated unit through the real transports: SCAN, the
// layout it answers, then the pipeline; the planes must be the unit's film
// as a perfect scan gives it. The truncated pass is no whole number of its
// 608-byte READ units, so its last READ asks past the end and the unit
// answers ILI with the bytes it lacked: only the pass-through's sense
// carries that count, so that case runs over the pass-through.
TEST(SessionPipeline, PassOverTheEmulatedUnitGivesItsFilm) {
    emulator::UnitTruncation margins;
    margins.per_color = {3, 5};
    margins.lines = {2, 1};
    emulator::ScanFaults surplus;
    surplus.extra_lines = 7;
    emulator::ScanFaults ili;
    ili.ili_on_read = 2;
    ili.ili_missing = 1000;
    const struct {
        const char* name;
        std::vector<uint8_t> ids;
        uint8_t bits;
        std::optional<emulator::UnitTruncation> truncation;
        emulator::ScanFaults faults;
        bool pass_through;  // else USB
        bool complete;
    } cases[] = {
        {"three colours, 8 bits", {1, 2, 3}, 8, std::nullopt, {}, false, true},
        {"colours and infrared, 14 bits, truncated", {1, 2, 3, 9}, 14, margins, {}, true, true},
        {"surplus lines read off", {1, 2, 3}, 8, std::nullopt, surplus, false, true},
        {"ILI on the second READ", {1, 2, 3}, 8, std::nullopt, ili, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbUnit usb(emulator::Model::LS50);
        PortUnit port(emulator::Model::LS50);
        emulator::Unit& unit = c.pass_through ? *port.unit : *usb.unit;
        emulator::ScanSettings settings;
        settings.truncation = c.truncation;
        unit.set_scan_settings(settings);
        unit.set_scan_faults(c.faults);
        auto opened = Session::open(c.pass_through ? port.open() : usb.open());
        ASSERT_TRUE(opened.ok()) << display_string(opened.error());
        Session& session = *opened;
        std::vector<Window> windows;
        for (uint8_t id : c.ids) {
            Window w = image_window(id);
            w.size = {1200, 1600};
            w.bits_per_pixel = c.bits;
            windows.push_back(w);
        }
        auto started = session.start_scan(windows, 180s);
        ASSERT_TRUE(started.ok()) << display_string(started.error());
        std::vector<emulator::UnitWindow> scanned;
        for (uint8_t id : c.ids) {
            for (const auto& w : unit.windows()) {
                if (w.id == id) scanned.push_back(w);
            }
        }
        const auto truth = emulator::ground_truth(unit, scanned);
        ASSERT_TRUE(truth.has_value());

        PassRun run(started->layout);
        auto r = run.run(session);
        ASSERT_TRUE(r.ok()) << display_string(r.error());
        // Whole, read off or stopped: no scan is left running.
        EXPECT_FALSE(unit.scanning());
        EXPECT_EQ(pass_stats(run.decoder, run.counters, run.decode_time, run.idle).complete, c.complete);
        if (!c.complete) continue;

        EXPECT_EQ(run.reports.back().received, pass_bytes(started->layout));
        ASSERT_EQ(truth->pixels, run.layout.pixels);
        ASSERT_EQ(truth->lines, run.layout.lines);
        const std::size_t planes = run.planes.color.size() + (run.planes.infrared ? 1 : 0);
        ASSERT_EQ(truth->planes.size(), planes);
        const uint32_t P = truth->pixels, N = truth->lines;
        ASSERT_GT(std::size_t{P} * N, 0u);
        for (std::size_t k = 0; k < planes; ++k) {
            const auto& plane = k < run.planes.color.size() ? run.planes.color[k] : *run.planes.infrared;
            const auto [lo, hi] = std::minmax_element(truth->planes[k].begin(), truth->planes[k].end());
            EXPECT_LT(*lo, *hi) << "a flat plane shows nothing";
            std::size_t wrong = 0;
            for (uint32_t y = 0; y < N; ++y) {
                for (uint32_t p = 0; p < P; ++p) {
                    wrong += plane[std::size_t{P - 1 - p} * N + y] != truth->planes[k][std::size_t{y} * P + p];
                }
            }
            EXPECT_EQ(wrong, 0u) << "plane " << k;
        }
    }
}

}  // namespace
}  // namespace kestro::testing
