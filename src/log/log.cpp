/*
 * Holds the process's subscribers and routes events to them: one global subscriber installed once
 * and never freed, plus any number of scoped ones kept in a mutex-guarded list. enabled and
 * max_level ask every subscriber and keep the most verbose answer. dispatch builds the event with
 * the calling thread's span stack and hands it to each subscriber whose own level admits it. Spans
 * push their record onto a thread-local stack on construction and remove it on destruction.
 */
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace kestro::log {

namespace {

// The installed subscriber lives until the process ends, so it is never freed.
std::atomic<Subscriber*> g_subscriber{nullptr};

// The scoped subscribers. Events read them through shared_ptr copies, so an
// event in flight keeps the one it is handing to alive.
struct Scoped {
    std::mutex mutex;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
};

// Never destroyed: at exit a thread the process does not wait for may still
// be logging.
Scoped& scoped() {
    static Scoped* const s = new Scoped;
    return *s;
}

// Mirrors the list size, so the common case of no scoped subscribers skips the mutex entirely.
std::atomic<std::size_t> g_scoped_count{0};

// Returns a copy, so on_event runs outside the lock, and a ScopedSubscriber destroyed meanwhile
// leaves its subscriber alive until the copy goes.
std::vector<std::shared_ptr<Subscriber>> scoped_subscribers() {
    if (g_scoped_count.load(std::memory_order_acquire) == 0) return {};
    Scoped& s = scoped();
    std::lock_guard lock(s.mutex);
    return s.subscribers;
}

thread_local std::vector<const SpanRecord*> t_spans;

bool at_least(Level level, Level max) {
    // Off never passes; otherwise a lower or equal number passes, e.g. Debug (4) against Info (3)
    // fails and Warn (2) passes.
    return level != Level::Off && static_cast<uint8_t>(level) <= static_cast<uint8_t>(max);
}

}  // namespace

const char* level_name(Level level) noexcept {
    switch (level) {
        case Level::Off: return "OFF";
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

bool set_global_subscriber(std::unique_ptr<Subscriber> subscriber) {
    Subscriber* expected = nullptr;
    Subscriber* raw = subscriber.get();
    if (!g_subscriber.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
    subscriber.release();  // owned by the process from now on
    return true;
}

Level max_level(std::string_view target) noexcept {
    Level best = Level::Off;
    if (Subscriber* s = g_subscriber.load(std::memory_order_acquire)) best = s->max_level(target);
    if (g_scoped_count.load(std::memory_order_acquire) != 0) {
        Scoped& all = scoped();
        std::lock_guard lock(all.mutex);
        for (const auto& s : all.subscribers) {
            const Level l = s->max_level(target);
            // The highest number is the most verbose, so a scoped Trace raises a global Info.
            if (static_cast<uint8_t>(l) > static_cast<uint8_t>(best)) best = l;
        }
    }
    return best;
}

bool enabled(Level level, std::string_view target) noexcept {
    if (g_subscriber.load(std::memory_order_acquire) == nullptr && g_scoped_count.load(std::memory_order_acquire) == 0)
        return false;
    return at_least(level, max_level(target));
}

void dispatch(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    dispatch(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void dispatch(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    // The span view points into the thread-local stack and is valid only during this call.
    Event event{level,
                target,
                message,
                fields,
                std::chrono::system_clock::now(),
                std::span<const SpanRecord* const>(t_spans.data(), t_spans.size())};
    if (Subscriber* s = g_subscriber.load(std::memory_order_acquire); s && at_least(level, s->max_level(target))) {
        s->on_event(event);
    }
    for (const auto& scoped : scoped_subscribers()) {
        if (at_least(level, scoped->max_level(target))) scoped->on_event(event);
    }
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
    // A disabled span records nothing, and its destructor then has nothing to remove.
    if (!enabled(level, target)) return;
    record_ = std::make_unique<SpanRecord>(SpanRecord{level, target, name, std::vector<Field>(fields)});
    t_spans.push_back(record_.get());
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
    record_ = std::make_unique<SpanRecord>(SpanRecord{level, target, name, std::move(fields)});
    t_spans.push_back(record_.get());
}

// The record stays at the same heap address, so the stack entry remains valid and only the new
// owner removes it.
Span::Span(Span&& other) noexcept : record_(std::move(other.record_)) {}

Span::~Span() {
    if (!record_) return;
    // Searching from the back finds the innermost entry first; spans ended out of order are still
    // removed by pointer.
    auto it = std::find(t_spans.rbegin(), t_spans.rend(), record_.get());
    if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber) : subscriber_(std::move(subscriber)) {
    Scoped& s = scoped();
    std::lock_guard lock(s.mutex);
    s.subscribers.push_back(subscriber_);
    g_scoped_count.store(s.subscribers.size(), std::memory_order_release);
}

ScopedSubscriber::~ScopedSubscriber() {
    Scoped& s = scoped();
    std::lock_guard lock(s.mutex);
    auto it = std::find(s.subscribers.begin(), s.subscribers.end(), subscriber_);
    if (it != s.subscribers.end()) s.subscribers.erase(it);
    g_scoped_count.store(s.subscribers.size(), std::memory_order_release);
}

}  // namespace kestro::log
