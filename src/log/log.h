// Structured logging: events with a level, a target (the emitting module's
// path, "kestro::transport::usb"), a fixed message and named fields; spans
// that wrap events with fields of their own. Nothing is formatted unless the
// event's level is enabled for its target, and nothing is written until one
// process-wide subscriber is installed (init_logging).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestro::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
const char* level_name(Level level) noexcept;

struct Field {
    std::string_view name;
    std::string value;
};

// A field whose value is formatted with {fmt}'s "{}"; only called once the
// event is known to be enabled.
template <class T>
Field field(std::string_view name, const T& value) {
    return Field{name, fmt::format("{}", value)};
}

struct SpanRecord {
    Level level;
    std::string_view target;
    std::string_view name;
    std::vector<Field> fields;
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    std::chrono::system_clock::time_point time;
    // Enclosing spans of the emitting thread, outermost first.
    std::span<const SpanRecord* const> spans;
};

class Subscriber {
public:
    virtual ~Subscriber() = default;
    // The most verbose level written for a target.
    virtual Level max_level(std::string_view target) const = 0;
    virtual void on_event(const Event& event) = 0;
};

// Installs the process's one subscriber. Answers false, and drops the given
// one, when a subscriber is already installed.
bool set_global_subscriber(std::unique_ptr<Subscriber> subscriber);

// Whether an event of this level and target would be written anywhere.
bool enabled(Level level, std::string_view target) noexcept;
// The most verbose level enabled for a target (Off when nothing listens).
Level max_level(std::string_view target) noexcept;

// Sends one event; callers check enabled() first (the KESTRO_* macros do).
void dispatch(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
void dispatch(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// A span around the events of the current thread while it lives. Fields are
// formatted only when the span is enabled.
class Span {
public:
    Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields);
    // For fields that are costly to build: `make` runs only when enabled.
    template <class Make>
    static Span lazy(Level level, std::string_view target, std::string_view name, Make&& make) {
        if (!enabled(level, target)) return Span();
        return Span(level, target, name, std::forward<Make>(make)());
    }
    Span(Span&& other) noexcept;
    Span& operator=(Span&&) = delete;
    Span(const Span&) = delete;
    ~Span();

private:
    Span() = default;
    Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields);
    std::unique_ptr<SpanRecord> record_;
};

// A subscriber beside the global one for as long as this lives: it is asked
// for its levels and handed the events it enables, from any thread, so it
// must be thread-safe. This is how tests listen to the events.
class ScopedSubscriber {
public:
    explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
    ~ScopedSubscriber();
    ScopedSubscriber(const ScopedSubscriber&) = delete;
    ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

private:
    std::shared_ptr<Subscriber> subscriber_;
};

}  // namespace kestro::log

// KESTRO_EVENT(level, target, "message", kestro::log::field("name", value), ...)
// Fields are evaluated only when the event is enabled.
#define KESTRO_EVENT(level, target, message, ...)                                 \
    do {                                                                          \
        if (::kestro::log::enabled((level), (target)))                            \
            ::kestro::log::dispatch((level), (target), (message), {__VA_ARGS__}); \
    } while (0)

#define KESTRO_ERROR(target, message, ...) \
    KESTRO_EVENT(::kestro::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRO_WARN(target, message, ...) \
    KESTRO_EVENT(::kestro::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRO_INFO(target, message, ...) \
    KESTRO_EVENT(::kestro::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRO_DEBUG(target, message, ...) \
    KESTRO_EVENT(::kestro::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRO_TRACE(target, message, ...) \
    KESTRO_EVENT(::kestro::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
