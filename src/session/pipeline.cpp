#include "session/pipeline.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "log/log.h"
#include "session/internal.h"
#include "session/session.h"
#include "util/channel.h"

namespace kestro {

using namespace session_detail;

namespace {

// At most three buffers exist, so neither channel ever holds more than three
// buffers and the two closing messages: sending never waits.
constexpr std::size_t kChannelCapacity = 8;

// One thread whose end is always waited for: leaving the scope joins it,
// whatever ends the scope.
class ThreadScope {
public:
    ThreadScope() = default;
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
    ~ThreadScope() { join(); }

    template <class F>
    void spawn(F&& body) {
        try {
            thread_ = std::thread(std::forward<F>(body));
        } catch (const std::system_error&) {
            throw std::runtime_error("failed to spawn thread");
        }
    }

    void join() noexcept {
        if (!thread_.joinable()) return;
        try {
            thread_.join();
        } catch (const std::system_error&) {
            // Only a thread joining itself fails here, which this scope never does.
        }
    }

private:
    std::thread thread_;
};

void add_elapsed(Duration& total, TimePoint from, TimePoint to) {
    if (to > from) total += std::chrono::duration_cast<Duration>(to - from);
}

uint64_t whole_ms(Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace

Result<void, ScannerError> run_pass_pipeline(const PassPipeline& run) {
    // Taken before the session is lent: the clock is safe to read from any thread.
    Clock& clock = run.session.transport().clock();
    std::exception_ptr reader_fault;
    Result<void, ScannerError> outcome;
    {
        // Declared first, so that on any exit the channel ends below are
        // dropped (waking the reader) before the scope waits for it.
        ThreadScope scope;
        auto [data_to_caller, data] = make_channel<ReaderMessage>(kChannelCapacity);
        auto [returned, returns_to_reader] = make_channel<std::vector<uint8_t>>(kChannelCapacity);

        scope.spawn([&session = run.session, layout = run.layout, sender = std::move(data_to_caller),
                     receiver = std::move(returns_to_reader), &counters = run.counters, &reader_fault]() mutable {
            try {
                reader_thread_main(session, std::move(layout), std::move(sender), std::move(receiver), counters);
            } catch (...) {
                reader_fault = std::current_exception();
            }
        });

        uint64_t received = 0;
        for (;;) {
            const TimePoint waiting = clock.now();
            auto message = data.recv();
            add_elapsed(run.idle, waiting, clock.now());
            if (!message || message->kind() == ReaderMessage::Kind::Done) break;
            if (message->kind() == ReaderMessage::Kind::Failed) {
                outcome = err(message->error());
                break;
            }
            std::vector<uint8_t>& buffer = message->buffer();
            const uint64_t raw = buffer.size();
            strip_block(buffer, run.cursor, run.layout);
            const TimePoint decoding = clock.now();
            auto pushed = run.decoder.push_block(buffer, run.planes);
            add_elapsed(run.decode_time, decoding, clock.now());
            returned.send(std::move(buffer));
            if (!pushed) {
                outcome = err(std::move(pushed).error());
                break;
            }
            received += raw;
            // The caller's answer, then the calling thread's interrupt
            // check: either stops the pass the same way.
            if (report_progress(run.progress, run.stage, run.pass_number, received, run.total) ||
                interrupt_requested()) {
                outcome = err(ScannerError::cancelled());
                break;
            }
        }

        // Let the reader go: a reader still running finds its wait for a
        // buffer or its next send failing, stops the scan and ends.
        returned.close();
        data.close();

        // A pass that ended before its last block still has decoded lines
        // staged in the decoder: they belong in the planes.
        if (run.decoder.blocks_done() < run.decoder.block_count()) {
            const TimePoint flushing = clock.now();
            auto flushed = run.decoder.flush(run.planes);
            add_elapsed(run.decode_time, flushing, clock.now());
            if (!flushed && outcome) outcome = err(std::move(flushed).error());
        }

        scope.join();
    }
    if (reader_fault) throw std::runtime_error("a scoped thread panicked");
    return outcome;
}

PassStats pass_stats(const Decoder& decoder, const ReadCounters& counters, Duration decode_time, Duration idle) {
    PassStats s;
    s.blocks = decoder.blocks_done();
    s.complete = s.blocks == decoder.block_count();
    s.chunks = counters.chunks.load();
    s.bytes = counters.bytes.load();
    s.read_ms = counters.read_ns.load() / 1'000'000;
    s.starved_ms = counters.starved_ns.load() / 1'000'000;
    s.decode_ms = whole_ms(decode_time);
    s.idle_ms = whole_ms(idle);
    return s;
}

void log_pass_stats(const PassStats& s) {
    KESTRO_DEBUG(kScan, "pass", log::field("blocks", s.blocks), log::field("complete", s.complete),
                 log::field("chunks", s.chunks), log::field("bytes", s.bytes), log::field("read_ms", s.read_ms),
                 log::field("starved_ms", s.starved_ms), log::field("decode_ms", s.decode_ms),
                 log::field("idle_ms", s.idle_ms));
    if (!s.complete) {
        KESTRO_WARN(kScan, "the unit gave less than the pass promised", log::field("blocks", s.blocks));
    }
}

}  // namespace kestro
