// Recording the structured log events of a test: a subscriber installed beside
// the global one while a Capture lives, keeping every event at or above its
// level, from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"

namespace kestro::log {

struct CapturedEvent {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> spans;  // span names, outermost first
    // The fields of each span, in the order of `spans`.
    std::vector<std::vector<std::pair<std::string, std::string>>> span_fields;
    // The value of a field, or "" when absent.
    std::string field(std::string_view name) const;
    bool has_field(std::string_view name) const;
    // The value of a field of the innermost enclosing span so named, or ""
    // when absent.
    std::string span_field(std::string_view span, std::string_view name) const;
};

class Capture {
public:
    explicit Capture(Level level = Level::Trace);
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<CapturedEvent> events() const;
    // Events with this message, in order.
    std::vector<CapturedEvent> with_message(std::string_view message) const;
    std::size_t count(std::string_view message) const { return with_message(message).size(); }
    void clear();

    class Recorder;

private:
    std::shared_ptr<Recorder> recorder_;
    ScopedSubscriber installed_;
};

}  // namespace kestro::log
