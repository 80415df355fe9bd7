#include "telemetry/line_format.hpp"

#include <fmt/format.h>

#include <ctime>

namespace orvane::telemetry {
namespace {

struct Utc {
    std::tm tm{};
    std::int64_t nanos = 0;  // within the second
};

Utc split(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    Utc u;
    const std::time_t tt = static_cast<std::time_t>(secs);
    ::gmtime_r(&tt, &u.tm);
    u.nanos = frac;
    return u;
}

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

std::string utc_date(std::chrono::system_clock::time_point t) {
    const Utc u = split(t);
    return fmt::format("{:04}-{:02}-{:02}", u.tm.tm_year + 1900, u.tm.tm_mon + 1, u.tm.tm_mday);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    const Utc u = split(t);
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", u.tm.tm_year + 1900, u.tm.tm_mon + 1,
                    u.tm.tm_mday, u.tm.tm_hour, u.tm.tm_min, u.tm.tm_sec);
    if (u.nanos != 0) {
        if (u.nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", u.nanos / 1'000'000);
        else if (u.nanos % 1'000 == 0)
            out += fmt::format(".{:06}", u.nanos / 1'000);
        else
            out += fmt::format(".{:09}", u.nanos);
    }
    out += "+00:00";
    return out;
}

std::string format_line(const log::Event& event, bool colour) {
    const Utc u = split(event.time);
    std::string line;
    line.reserve(128 + event.message.size());
    fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ",
                   u.tm.tm_year + 1900, u.tm.tm_mon + 1, u.tm.tm_mday, u.tm.tm_hour, u.tm.tm_min,
                   u.tm.tm_sec, u.nanos / 1000);
    const std::string_view level = log::level_name(event.level);
    if (colour) {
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
