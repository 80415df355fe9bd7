// UTC time texts the program writes and reads back. Computed from the calendar alone: fmt 9's
// chrono formatter and localtime go through the machine's zone, so a text made by them is local
// time that merely looks like UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// A time point's UTC calendar date and time of day.
struct UtcParts {
    int year = 1970;
    unsigned month = 1;   // 1..12
    unsigned day = 1;     // 1..31
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    std::int64_t nanos = 0;  // within the second, 0..999'999'999
};
UtcParts utc_parts(std::chrono::system_clock::time_point t);

// UTC "%Y-%m-%d %H:%M:%S", the form of SQLite's CURRENT_TIMESTAMP and datetime('now').
std::string format_utc_timestamp(std::chrono::system_clock::time_point t);
// The same for the app clock's current time.
std::string utc_now_text();
// RFC 3339 UTC with milliseconds: "2026-12-15T05:26:24.123Z".
std::string format_rfc3339(std::chrono::system_clock::time_point t);
// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, as few as show the time exactly.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);
// "2025-03-07" (UTC).
std::string format_utc_date(std::chrono::system_clock::time_point t);

// Seconds since 1970-01-01 00:00:00 UTC of a civil UTC date and time (proleptic Gregorian).
std::int64_t utc_seconds(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                         unsigned second);
// Seconds since the epoch of a text in exactly the form "%Y-%m-%d %H:%M:%S", read as UTC;
// anything else (an RFC 3339 text with its "T", a zone, a fraction) gives none.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);

}  // namespace orvane
