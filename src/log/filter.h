// The directive filter: "info", "kestro::session=trace,libusb=warn". A bare
// level sets the default; "prefix=level" sets the level of every target whose
// path begins with the prefix's whole "::" segments; a bare target name means
// that target at every level. The longest matching prefix wins.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "util/result.h"

namespace kestro::log {

class Filter {
public:
    struct Directive {
        std::string target;  // empty: the default level
        Level level;
    };

    // Every directive must parse; the error says which one did not and why.
    static Result<Filter, std::string> parse_strict(std::string_view text);
    // Directives that do not parse are skipped and reported.
    static Filter parse_lenient(std::string_view text,
                                const std::function<void(std::string_view directive, std::string_view why)>& report);
    // One directive, or why it does not parse.
    static Result<Directive, std::string> parse_directive(std::string_view text);

    Level max_level(std::string_view target) const;
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// Whether `prefix` covers `target` in whole "::" segments.
bool target_matches(std::string_view prefix, std::string_view target);

}  // namespace kestro::log
