/*
 * Builds the process's stderr log writer from three parts: a filter taken from the environment
 * variable or from the given level, a color choice based on whether stderr is a terminal, and a
 * subscriber. The subscriber formats each enabled event and writes it through a thread-safe spdlog
 * sink. It is handed to set_global_subscriber, which keeps only the first one installed.
 */
#include "log/init.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "log/filter.h"
#include "log/format.h"

#if defined(_WIN32)
#include <io.h>
#define KESTRO_ISATTY _isatty
#define KESTRO_FILENO _fileno
#else
#include <unistd.h>
#define KESTRO_ISATTY isatty
#define KESTRO_FILENO fileno
#endif

namespace kestro::log {

namespace {

// Writes one formatted line per event to the standard error stream through
// spdlog's stderr sink (which serialises the writers).
class StderrSubscriber final : public Subscriber {
public:
    StderrSubscriber(Filter filter, bool color)
        : filter_(std::move(filter)), color_(color), sink_(std::make_shared<spdlog::sinks::stderr_sink_mt>()) {
        // The "%v" pattern passes the already formatted line through without spdlog's own prefix.
        sink_->set_pattern("%v");
    }

    Level max_level(std::string_view target) const override { return filter_.max_level(target); }

    void on_event(const Event& event) override {
        const std::string line = format_line(event, color_);
        spdlog::details::log_msg msg(spdlog::source_loc{}, "kestro", spdlog::level::info, line);
        sink_->log(msg);
        // Flushing after every line means no formatted event waits in the sink's buffer.
        sink_->flush();
    }

private:
    Filter filter_;
    bool color_;
    std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink_;
};

}  // namespace

void init_logging(std::string_view level) {
    Filter filter;
    bool from_env = false;
    if (const char* env = std::getenv(kFilterVariable)) {
        // A variable that is set but does not parse is ignored without any message, and the
        // default below is used.
        if (auto parsed = Filter::parse_strict(env)) {
            filter = std::move(parsed).value();
            from_env = true;
        }
    }
    if (!from_env) {
        const std::string text = fmt::format("{},{}=warn", level, kUsbLayerTarget);
        filter = Filter::parse_lenient(text, [](std::string_view directive, std::string_view why) {
            std::fputs(fmt::format("ignoring `{}`: {}\n", directive, why).c_str(), stderr);
        });
    }
    const bool color = KESTRO_ISATTY(KESTRO_FILENO(stderr)) != 0;
    set_global_subscriber(std::make_unique<StderrSubscriber>(std::move(filter), color));
}

}  // namespace kestro::log
