/*
 * Renders one event as a single text line: a UTC timestamp with microseconds, the level
 * right-aligned in five columns, and each enclosing span as "name{fields}: ", outermost first. The
 * message and the event's fields follow, as space-separated name=value pairs. With color on,
 * escape sequences wrap the level, span names and field names, each followed by a reset.
 */
#include "log/format.h"

#include <ctime>

namespace kestro::log {

namespace {

const char* level_color(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
        case Level::Off: break;
    }
    return "";
}

void append_fields(std::string& out, std::span<const Field> fields, bool color) {
    bool first = true;
    for (const Field& f : fields) {
        if (!first) out += ' ';
        first = false;
        if (color) out += "\x1b[3m";
        out.append(f.name);
        if (color) out += "\x1b[0m";
        out += '=';
        out += f.value;
    }
}

}  // namespace

std::string format_line(const Event& event, bool color) {
    using namespace std::chrono;
    const auto since = event.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since);
    // The fraction is what remains after whole seconds: 1.5000042 s since the epoch prints
    // ".500004".
    const auto micros = duration_cast<microseconds>(since - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    if (color) out += level_color(event.level);
    // {:>5} pads to five columns, so "INFO" becomes " INFO" and all level names line up.
    out += fmt::format("{:>5}", level_name(event.level));
    if (color) out += "\x1b[0m";
    out += ' ';
    for (const SpanRecord* span : event.spans) {
        if (color) out += "\x1b[1m";
        out.append(span->name);
        if (color) out += "\x1b[0m";
        // A span without fields prints no braces.
        if (!span->fields.empty()) {
            out += '{';
            append_fields(out, span->fields, color);
            out += '}';
        }
        out += ": ";
    }
    out.append(event.message);
    if (!event.fields.empty()) {
        out += ' ';
        append_fields(out, event.fields, color);
    }
    return out;
}

}  // namespace kestro::log
