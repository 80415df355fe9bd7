/*
 * Builds one complete log line, newline included, by appending each part to a single string.
 * Colour adds escape sequences around the parts but leaves the text itself the same.
 */
#include "telemetry/line_format.hpp"

#include <fmt/format.h>

#include "shared/utc_time.hpp"

namespace orvane::telemetry {
namespace {

// The last "/src/" counts and "src/" stays in the result: "/work/src/telemetry/a.cpp" becomes
// "src/telemetry/a.cpp". A path without it is returned whole.
std::string_view short_file(std::string_view file) {
    // Paths relative to the source root read better than the compiler's absolute ones.
    if (auto pos = file.rfind("/src/"); pos != std::string_view::npos) return file.substr(pos + 1);
    return file;
}

std::string_view level_colour(log::Level level) {
    switch (level) {
        case log::Level::Trace:
            return "\x1b[35m";
        case log::Level::Debug:
            return "\x1b[34m";
        case log::Level::Info:
            return "\x1b[32m";
        case log::Level::Warn:
            return "\x1b[33m";
        case log::Level::Error:
            return "\x1b[31m";
    }
    return "";
}

}  // namespace

std::string format_line(const log::Event& event, bool colour) {
    const UtcParts u = utc_parts(event.time);
    std::string line;
    line.reserve(128 + event.message.size());
    // Nanoseconds are cut to microseconds, not rounded: 123456789 prints as 123456.
    fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ",
                   u.year, u.month, u.day, u.hour, u.minute, u.second, u.nanos / 1000);
    const std::string_view level = log::level_name(event.level);
    if (colour) {
        // The level is padded to five characters inside the escapes, so they do not count towards
        // the width and both forms line up.
        fmt::format_to(std::back_inserter(line),
                       "{}{:>5}\x1b[0m \x1b[2m{}\x1b[0m: ", level_colour(event.level), level,
                       event.target);
    } else {
        fmt::format_to(std::back_inserter(line), "{:>5} {}: ", level, event.target);
    }
    if (event.location.line() != 0)
        fmt::format_to(std::back_inserter(line), "{}:{}: ", short_file(event.location.file_name()),
                       event.location.line());
    line += event.message;
    for (const auto& f : event.fields) {
        line += ' ';
        if (colour) line += "\x1b[3m";
        line += f.name;
        if (colour) line += "\x1b[0m";
        line += '=';
        line += log::value_text(f.value);
    }
    line += '\n';
    return line;
}

}  // namespace orvane::telemetry
