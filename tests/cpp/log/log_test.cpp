/*
 * Tests the logging core: how target filters are parsed and matched, that field expressions are
 * evaluated only when their level is enabled, how spans attach to events and render in a formatted
 * line, and how scoped subscribers stack so that each receives only the events it enables.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/filter.h"
#include "log/format.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace kestro::log {
namespace {

TEST(Filter, LongestWholeSegmentPrefixWins) {
    // The bare "info" is the default for unmatched targets; a directive matches only on whole "::"
    // segments, so "kestro::sessions" and "libusbx" fall back to Info.
    auto f = Filter::parse_strict("info,kestro::session=trace,libusb=warn");
    ASSERT_TRUE(f);
    const struct {
        const char* target;
        Level level;
    } cases[] = {
        // clang-format off
        {"kestro::session", Level::Trace},        {"kestro::session::image", Level::Trace},
        {"kestro::sessions", Level::Info},        {"kestro::transport::usb", Level::Info},
        {"libusb", Level::Warn},                  {"libusbx", Level::Info},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(f->max_level(c.target), c.level) << c.target;
}

TEST(Filter, StrictAndLenient) {
    // "verbose" is not a level name, and a space inside a directive is rejected, so strict parsing
    // fails as a whole.
    EXPECT_FALSE(Filter::parse_strict("info,kestro=verbose"));
    EXPECT_FALSE(Filter::parse_strict("a b"));
    // A target with no level enables Trace for it, and with no default every other target is Off.
    auto bare = Filter::parse_strict("kestro::device");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->max_level("kestro::device"), Level::Trace);
    EXPECT_EQ(bare->max_level("kestro::session"), Level::Off);

    std::vector<std::string> reported;
    // Lenient parsing reports each bad directive with its reason through the callback, drops it
    // and keeps the rest; no default survives here, so "kestro" is Off.
    auto f = Filter::parse_lenient("no such level!,libusb=warn", [&](std::string_view d, std::string_view why) {
        reported.push_back(std::string(d) + ": " + std::string(why));
    });
    ASSERT_EQ(reported.size(), 1u);
    // The 15 characters are the 14-character directive plus the colon the callback appends.
    EXPECT_EQ(reported[0].substr(0, 15), "no such level!:");
    EXPECT_EQ(f.max_level("libusb"), Level::Warn);
    EXPECT_EQ(f.max_level("kestro"), Level::Off);
}

TEST(Log, FieldsAreNotFormattedWhenOff) {
    int formatted = 0;
    auto costly = [&] {
        ++formatted;
        return 1;
    };
    // No subscriber is installed, so Debug is off and the macro never evaluates costly().
    KESTRO_DEBUG("kestro::test", "quiet", field("n", costly()));
    EXPECT_EQ(formatted, 0);
    // Capturing at Info still leaves Debug disabled, so the second call is skipped too.
    Capture capture(Level::Info);
    KESTRO_DEBUG("kestro::test", "quiet", field("n", costly()));
    EXPECT_EQ(formatted, 0);
    KESTRO_INFO("kestro::test", "loud", field("n", costly()));
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(capture.count("loud"), 1u);
    EXPECT_EQ(capture.with_message("loud")[0].field("n"), "1");
}

TEST(Log, SpansWrapEventsAndLines) {
    Capture capture;
    {
        Span span(Level::Info, "kestro::transport::windows", "execute",
                  {field("cdb", "[0, 0]"), field("data", "None")});
        KESTRO_TRACE("kestro::transport::windows", "inside");
    }
    KESTRO_TRACE("kestro::transport::windows", "outside");
    auto ev = capture.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].spans, std::vector<std::string>{"execute"});
    EXPECT_TRUE(ev[1].spans.empty());

    // Worked time: 1'700'000'000'123'456 µs is 1'700'000'000 s plus 123456 µs, which prints as
    // 2023-11-14T22:13:20.123456Z; the span prints as name{fields}: before the message, and event
    // fields follow as key=value.
    SpanRecord span{Level::Info, "t", "execute", {Field{"cdb", "[18]"}}};
    const SpanRecord* spans[] = {&span};
    Field fields[] = {Field{"attempt", "0"}};
    Event e{Level::Info,
            "t",
            "SCSISCAN_CMD completed",
            fields,
            std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456)),
            spans};
    EXPECT_EQ(format_line(e, false),
              "2023-11-14T22:13:20.123456Z  INFO execute{cdb=[18]}: SCSISCAN_CMD completed attempt=0");
}

// Keeps the messages of the events handed to it; enables `level` for the
// targets under `prefix` and nothing else.
class Listener final : public Subscriber {
public:
    Listener(std::string prefix, Level level) : prefix_(std::move(prefix)), level_(level) {}
    Level max_level(std::string_view target) const override {
        // Plain prefix test, not segment-based: "" matches every target.
        return target.starts_with(prefix_) ? level_ : Level::Off;
    }
    void on_event(const Event& event) override { messages.emplace_back(event.message); }
    std::vector<std::string> messages;

private:
    std::string prefix_;
    Level level_;
};

TEST(Log, ScopedSubscribersListenWhileTheyLive) {
    auto a = std::make_shared<Listener>("kestro::a", Level::Debug);
    auto all = std::make_shared<Listener>("", Level::Trace);
    // With no subscriber alive, nothing is enabled, not even Error.
    EXPECT_FALSE(enabled(Level::Error, "kestro::a"));
    {
        ScopedSubscriber first(a);
        EXPECT_TRUE(enabled(Level::Debug, "kestro::a::b"));
        EXPECT_FALSE(enabled(Level::Trace, "kestro::a"));
        EXPECT_FALSE(enabled(Level::Error, "kestro::b"));
        KESTRO_DEBUG("kestro::a", "one");
        KESTRO_DEBUG("kestro::b", "not enabled");
        {
            ScopedSubscriber second(all);
            // With both alive, the most verbose level wins: Trace from `all` over Debug from `a`.
            EXPECT_EQ(max_level("kestro::a"), Level::Trace);
            // Each hears what it enables.
            KESTRO_TRACE("kestro::a", "two");
            KESTRO_INFO("kestro::a", "three");
        }
        // Only `a` is left and its prefix does not cover "kestro::b", so this event reaches no
        // one.
        KESTRO_TRACE("kestro::b", "after the second");
    }
    KESTRO_ERROR("kestro::a", "after both");
    EXPECT_FALSE(enabled(Level::Error, "kestro::a"));
    EXPECT_EQ(a->messages, (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(all->messages, (std::vector<std::string>{"two", "three"}));
}

}  // namespace
}  // namespace kestro::log
