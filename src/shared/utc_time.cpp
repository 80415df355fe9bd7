/*
 * Splits time points into UTC calendar fields, prints them in several fixed layouts, and turns one
 * of those layouts back into epoch seconds. The formatters share utc_parts, so they agree on how a
 * time before 1970 is split. parse_utc_timestamp checks its text first and leaves the arithmetic
 * to utc_seconds. No state is kept here, and only utc_now_text reads a clock.
 */
#include "shared/utc_time.hpp"

#include <fmt/format.h>

#include "shared/async/clock.hpp"

namespace orvane {

UtcParts utc_parts(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
    // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: -1 s gives
    // day -1 plus 86399 s, so 1969-12-31 23:59:59.
    const auto day = floor<days>(ns);
    const year_month_day ymd{sys_days{day}};
    const auto in_day = ns - day;
    const auto secs = floor<seconds>(in_day);
    const hh_mm_ss<seconds> hms{secs};
    UtcParts p;
    p.year = static_cast<int>(ymd.year());
    p.month = static_cast<unsigned>(ymd.month());
    p.day = static_cast<unsigned>(ymd.day());
    p.hour = static_cast<unsigned>(hms.hours().count());
    p.minute = static_cast<unsigned>(hms.minutes().count());
    p.second = static_cast<unsigned>(hms.seconds().count());
    p.nanos = (in_day - secs).count();
    return p;
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point t) {
    const UtcParts p = utc_parts(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute,
                       p.second);
}

std::string utc_now_text() { return format_utc_timestamp(rt::app_clock().system_now()); }

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
    const UtcParts p = utc_parts(t);
    // The division cuts and does not round: 999'999'999 ns prints as .999 and cannot carry into
    // the seconds.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", p.year, p.month, p.day, p.hour,
                       p.minute, p.second, p.nanos / 1'000'000);
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
    const UtcParts p = utc_parts(t);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day,
                                  p.hour, p.minute, p.second);
    if (p.nanos != 0) {
        // The coarsest unit that divides the nanoseconds exactly wins: 120'000'000 gives .120,
        // 120'500'000 gives .120500 and 1 gives .000000001.
        if (p.nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", p.nanos / 1'000'000);
        else if (p.nanos % 1'000 == 0)
            out += fmt::format(".{:06}", p.nanos / 1'000);
        else
            out += fmt::format(".{:09}", p.nanos);
    }
    return out + "+00:00";
}

std::string format_utc_date(std::chrono::system_clock::time_point t) {
    const UtcParts p = utc_parts(t);
    return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

std::int64_t utc_seconds(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                         unsigned second) {
    using namespace std::chrono;
    const sys_days d{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    return static_cast<std::int64_t>(d.time_since_epoch().count()) * 86400 + hour * 3600 +
           minute * 60 + second;
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view text) {
    // The length is tested first, so the fixed indexes cannot run past the end.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    unsigned v[6] = {};
    const std::size_t at[6] = {0, 5, 8, 11, 14, 17};
    const std::size_t len[6] = {4, 2, 2, 2, 2, 2};
    for (int i = 0; i < 6; ++i) {
        for (std::size_t k = at[i]; k < at[i] + len[i]; ++k) {
            if (text[k] < '0' || text[k] > '9') return std::nullopt;
            v[i] = v[i] * 10 + static_cast<unsigned>(text[k] - '0');
        }
    }
    const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(v[0])},
                                          std::chrono::month{v[1]}, std::chrono::day{v[2]}};
    // Second 60 is let through for leap seconds and runs into the next minute: 23:59:60 gives the
    // same number as 00:00:00 of the next day.
    if (!ymd.ok() || v[3] > 23 || v[4] > 59 || v[5] > 60) return std::nullopt;
    return utc_seconds(static_cast<int>(v[0]), v[1], v[2], v[3], v[4], v[5]);
}

}  // namespace orvane
