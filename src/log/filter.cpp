/*
 * Turns comma-separated filter text into an ordered list of directives and answers, per target,
 * the most verbose level they allow. Every piece goes through parse_directive, which trims it and
 * splits it at the first '='. parse_strict fails on the first bad piece, while parse_lenient drops
 * the piece and passes it to the callback. max_level keeps the directives whose target covers the
 * queried one in whole "::" segments and takes the longest.
 */
#include "log/filter.h"

#include <algorithm>
#include <cctype>

namespace kestro::log {

namespace {

// The unsigned char cast keeps std::isspace defined for bytes above 0x7F.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Matching ignores case, so "WARN" gives Warn; "warning" or empty text answers false and leaves
// out untouched.
bool parse_level(std::string_view s, Level& out) {
    std::string lower;
    for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    static constexpr std::pair<const char*, Level> kLevels[] = {
        // clang-format off
        {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
        // clang-format on
    };
    for (const auto& [name, level] : kLevels) {
        if (lower == name) {
            out = level;
            return true;
        }
    }
    return false;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

}  // namespace

// Example: "kestro::session" covers itself and "kestro::session::io" but not "kestro::sessions";
// an empty prefix covers every target.
bool target_matches(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

Result<Filter::Directive, std::string> Filter::parse_directive(std::string_view text) {
    std::string_view d = trim(text);
    if (d.empty()) return err(std::string("empty directive"));
    const auto eq = d.find('=');
    if (eq == std::string_view::npos) {
        // A level word is tried first, so "info" sets the default and never names a target.
        Level level;
        if (parse_level(d, level)) return Directive{std::string(), level};
        if (!valid_target(d)) return err("invalid target \"" + std::string(d) + "\"");
        return Directive{std::string(d), Level::Trace};
    }
    const std::string_view target = trim(d.substr(0, eq));
    const std::string_view level_text = trim(d.substr(eq + 1));
    if (!valid_target(target)) return err("invalid target \"" + std::string(target) + "\"");
    Level level;
    if (!parse_level(level_text, level)) {
        return err("invalid level \"" + std::string(level_text) +
                   "\": expected one of off, error, warn, info, debug, trace");
    }
    return Directive{std::string(target), level};
}

Result<Filter, std::string> Filter::parse_strict(std::string_view text) {
    Filter f;
    std::size_t start = 0;
    // The <= bound visits the piece after a trailing comma; blank pieces are skipped, so "" parses
    // to a filter with no directives.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!trim(piece).empty()) {
            auto d = parse_directive(piece);
            if (!d) return err("`" + std::string(trim(piece)) + "`: " + d.error());
            f.directives_.push_back(std::move(d).value());
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return f;
}

Filter Filter::parse_lenient(std::string_view text,
                             const std::function<void(std::string_view, std::string_view)>& report) {
    Filter f;
    std::size_t start = 0;
    // Blank pieces are not skipped here, so a trailing comma is reported as an empty directive.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto d = parse_directive(piece);
        if (d) {
            f.directives_.push_back(std::move(d).value());
        } else if (report) {
            report(trim(piece), d.error());
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return f;
}

Level Filter::max_level(std::string_view target) const {
    // The most specific directive wins; without any match nothing is written.
    const Directive* best = nullptr;
    for (const Directive& d : directives_) {
        if (!target_matches(d.target, target)) continue;
        // With "info,kestro::session=trace", target "kestro::session::io" matches both directives
        // and the longer prefix gives Trace; on equal length the later directive wins.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : Level::Off;
}

}  // namespace kestro::log
