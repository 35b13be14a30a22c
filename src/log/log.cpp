#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace kestro::log {

struct Capture::State {
    Level level;
    mutable std::mutex mutex;
    std::vector<CapturedEvent> events;
};

namespace {

// The installed subscriber lives until the process ends, so it is never freed.
std::atomic<Subscriber*> g_subscriber{nullptr};

// The test capture, if any. Guarded by g_capture_mutex for replacement; read
// through a shared_ptr copy so an event in flight keeps it alive.
std::mutex g_capture_mutex;
std::shared_ptr<Capture::State> g_capture;
std::atomic<bool> g_capture_on{false};

std::shared_ptr<Capture::State> current_capture() {
    if (!g_capture_on.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(g_capture_mutex);
    return g_capture;
}

thread_local std::vector<const SpanRecord*> t_spans;

bool at_least(Level level, Level max) { return level != Level::Off && static_cast<uint8_t>(level) <= static_cast<uint8_t>(max); }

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
    if (g_capture_on.load(std::memory_order_acquire)) {
        if (auto c = current_capture(); c && static_cast<uint8_t>(c->level) > static_cast<uint8_t>(best)) best = c->level;
    }
    return best;
}

bool enabled(Level level, std::string_view target) noexcept {
    Subscriber* s = g_subscriber.load(std::memory_order_acquire);
    if (s == nullptr && !g_capture_on.load(std::memory_order_relaxed)) return false;
    return at_least(level, max_level(target));
}

void dispatch(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    dispatch(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void dispatch(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    Event event{level, target, message, fields, std::chrono::system_clock::now(),
                std::span<const SpanRecord* const>(t_spans.data(), t_spans.size())};
    if (Subscriber* s = g_subscriber.load(std::memory_order_acquire); s && at_least(level, s->max_level(target))) {
        s->on_event(event);
    }
    if (auto c = current_capture(); c && at_least(level, c->level)) {
        CapturedEvent e{level, std::string(target), std::string(message), {}, {}, {}};
        for (const Field& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
        for (const SpanRecord* sp : t_spans) {
            e.spans.emplace_back(sp->name);
            auto& span_fields = e.span_fields.emplace_back();
            for (const Field& f : sp->fields) span_fields.emplace_back(std::string(f.name), f.value);
        }
        std::lock_guard lock(c->mutex);
        c->events.push_back(std::move(e));
    }
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    record_ = std::make_unique<SpanRecord>(SpanRecord{level, target, name, std::vector<Field>(fields)});
    t_spans.push_back(record_.get());
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
    record_ = std::make_unique<SpanRecord>(SpanRecord{level, target, name, std::move(fields)});
    t_spans.push_back(record_.get());
}

Span::Span(Span&& other) noexcept : record_(std::move(other.record_)) {}

Span::~Span() {
    if (!record_) return;
    auto it = std::find(t_spans.rbegin(), t_spans.rend(), record_.get());
    if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
}

std::string CapturedEvent::field(std::string_view name) const {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return {};
}

std::string CapturedEvent::span_field(std::string_view span, std::string_view name) const {
    for (std::size_t i = spans.size(); i-- > 0;) {
        if (spans[i] != span || i >= span_fields.size()) continue;
        for (const auto& [k, v] : span_fields[i])
            if (k == name) return v;
        return {};
    }
    return {};
}

bool CapturedEvent::has_field(std::string_view name) const {
    for (const auto& f : fields)
        if (f.first == name) return true;
    return false;
}

Capture::Capture(Level level) : state_(std::make_shared<State>()) {
    state_->level = level;
    std::lock_guard lock(g_capture_mutex);
    g_capture = state_;
    g_capture_on.store(true, std::memory_order_release);
}

Capture::~Capture() {
    std::lock_guard lock(g_capture_mutex);
    if (g_capture == state_) {
        g_capture.reset();
        g_capture_on.store(false, std::memory_order_release);
    }
}

std::vector<CapturedEvent> Capture::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

std::vector<CapturedEvent> Capture::with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    std::lock_guard lock(state_->mutex);
    for (const auto& e : state_->events)
        if (e.message == message) out.push_back(e);
    return out;
}

void Capture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->events.clear();
}

}  // namespace kestro::log
