#include "session/pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "log/log.h"
#include "session/internal.h"
#include "session/session.h"
#include "util/channel.h"
#include "util/interrupt.h"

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

    // Runs `body` (which must not throw) on the thread.
    template <class F>
    void spawn(F&& body) {
        try {
            thread_ = std::thread([this, body = std::forward<F>(body)]() mutable {
                body();
                {
                    std::lock_guard lock(mutex_);
                    ended_ = true;
                }
                ended_changed_.notify_all();
            });
        } catch (const std::system_error&) {
            throw std::runtime_error("failed to spawn thread");
        }
    }

    // Waits at most `wait` for the thread's body to end: whether it has.
    bool wait_for(Duration wait) {
        if (!thread_.joinable()) return true;
        std::unique_lock lock(mutex_);
        return ended_changed_.wait_for(lock, wait, [&] { return ended_; });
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
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
    std::thread thread_;
};

// The reader thread's interrupt check, which the calling thread feeds: its
// word that the pass is being stopped (cancelled, interrupted, or failed on
// the calling thread's side), from which on the check counts at least one
// interrupt, so that the READ in flight is cut off (where the link can) and
// no other goes out; and the user's interrupts of the call, handed on as
// they come, also while the reader stops the scan of a pass that ended on
// its side, so that the first hurries the reader's stop as it hurries any
// stop and a second gives it up.
class PassStop final : public InterruptCheck {
public:
    // `caller`: the calling thread's check when any thread may ask it (null
    // otherwise), which the reader then asks as well.
    explicit PassStop(InterruptCheck* caller) : caller_(caller) {}
    unsigned interrupts() override { return std::max(stopped_.load() ? 1u : 0u, user_interrupts()); }
    unsigned user_interrupts() override {
        const unsigned own = user_.load();
        return caller_ == nullptr ? own : std::max(own, caller_->user_interrupts());
    }
    void stop() { stopped_.store(true); }
    void hand_on(unsigned user) {
        unsigned now = user_.load();
        while (user > now && !user_.compare_exchange_weak(now, user)) {
        }
    }

private:
    InterruptCheck* const caller_;
    std::atomic<bool> stopped_{false};
    std::atomic<unsigned> user_{0};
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
    Clock& clock = run.session.clock();
    std::exception_ptr reader_fault;
    Result<void, ScannerError> outcome;
    PassStop stop(shared_interrupt_check());
    {
        // Declared first, so that on any exit the channel ends below are
        // dropped (waking the reader) before the scope waits for it.
        ThreadScope scope;
        auto [data_to_caller, data] = make_channel<ReaderMessage>(kChannelCapacity);
        auto [returned, returns_to_reader] = make_channel<std::vector<uint8_t>>(kChannelCapacity);

        scope.spawn([&session = run.session, layout = run.layout, sender = std::move(data_to_caller),
                     receiver = std::move(returns_to_reader), &counters = run.counters, &reader_fault,
                     &stop]() mutable {
            try {
                InterruptScope stopped_by_caller(&stop);
                reader_thread_main(session, std::move(layout), std::move(sender), std::move(receiver), counters);
            } catch (...) {
                reader_fault = std::current_exception();
            }
        });

        uint64_t received = 0;
        bool ended = false;  // the reader ended the pass itself (Done, Failed, or the channel closed)
        for (;;) {
            const TimePoint waiting = clock.now();
            std::optional<ReaderMessage> message;
            // The wait for the next block hears the user's interrupt too,
            // however long the unit takes to deliver it.
            const bool came = data.recv_for(message, kInterruptPoll);
            add_elapsed(run.idle, waiting, clock.now());
            if (!came) {
                if (interrupt_requested()) {
                    outcome = err(ScannerError::cancelled());
                    break;
                }
                continue;
            }
            if (!message || message->kind() == ReaderMessage::Kind::Done) {
                ended = true;
                break;
            }
            if (message->kind() == ReaderMessage::Kind::Failed) {
                // The reader stops the scan on its own.
                ended = true;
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
        // buffer or its next send failing, stops the scan and ends. When the
        // pass was cut short, its READ in flight is cut off too.
        stop.hand_on(user_interrupt_count());
        if (!ended) stop.stop();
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

        // While the reader stops the scan, whichever side ended the pass,
        // the call's interrupts reach it: the first hurries the stop, a
        // second gives it up.
        while (!scope.wait_for(kInterruptPoll)) stop.hand_on(user_interrupt_count());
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
