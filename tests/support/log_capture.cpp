/*
 * Keeps log events in memory so tests can inspect them. A Capture owns a shared Recorder
 * subscriber and hands it to installed_ when constructed. The Recorder copies each event's level,
 * target, message, fields and spans into owned strings and appends the copy under a mutex. Queries
 * return copies of the recorded list, so tests can read them while other threads keep logging.
 */
#include "support/log_capture.h"

#include <mutex>

namespace kestro::log {

class Capture::Recorder final : public Subscriber {
public:
    explicit Recorder(Level level) : level_(level) {}

    Level max_level(std::string_view) const override { return level_; }

    void on_event(const Event& event) override {
        // The record is built before the lock is taken, so the string copies happen outside the
        // critical section.
        CapturedEvent e{event.level, std::string(event.target), std::string(event.message), {}, {}, {}};
        for (const Field& f : event.fields) e.fields.emplace_back(std::string(f.name), f.value);
        for (const SpanRecord* span : event.spans) {
            e.spans.emplace_back(span->name);
            // Each span gets one span_fields entry in the same order, so span_fields[i] belongs to
            // spans[i].
            auto& span_fields = e.span_fields.emplace_back();
            for (const Field& f : span->fields) span_fields.emplace_back(std::string(f.name), f.value);
        }
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }

    std::vector<CapturedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    const Level level_;
    mutable std::mutex mutex_;
    std::vector<CapturedEvent> events_;
};

Capture::Capture(Level level) : recorder_(std::make_shared<Recorder>(level)), installed_(recorder_) {}

std::vector<CapturedEvent> Capture::events() const { return recorder_->events(); }

std::vector<CapturedEvent> Capture::with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    // events() returns a copy, so moving its elements out leaves the recorder's list untouched.
    for (auto& e : recorder_->events())
        if (e.message == message) out.push_back(std::move(e));
    return out;
}

void Capture::clear() { recorder_->clear(); }

std::string CapturedEvent::field(std::string_view name) const {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    // A missing field gives an empty string; has_field tells that apart from an empty value.
    return {};
}

bool CapturedEvent::has_field(std::string_view name) const {
    for (const auto& f : fields)
        if (f.first == name) return true;
    return false;
}

std::string CapturedEvent::span_field(std::string_view span, std::string_view name) const {
    // Walks backwards, so the last span with a matching name wins. If that span lacks the field,
    // the result is empty and earlier spans of the same name are not checked.
    for (std::size_t i = spans.size(); i-- > 0;) {
        if (spans[i] != span || i >= span_fields.size()) continue;
        for (const auto& [k, v] : span_fields[i])
            if (k == name) return v;
        return {};
    }
    return {};
}

}  // namespace kestro::log
