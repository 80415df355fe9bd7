/*
 * Checks that conversions between time points, calendar parts and text stay in UTC whatever the
 * process's local zone is. Each test puts a zone in force with a scoped object and then compares
 * with fixed values, with gmtime_r, or by converting there and back. The parser is held to one
 * exact text form, and a text it refuses gives an empty optional.
 */
#include "shared/utc_time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "support/time_zone.hpp"

namespace orvane {
namespace {

using namespace std::chrono;
using testing::ScopedTimeZone;

// 02:30 UTC: the evening before in Sao Paulo, late morning in Tokyo.
const system_clock::time_point kPoint =
    sys_days{2026y / December / 17} + hours(2) + minutes(30) + seconds(45) + nanoseconds(123456789);

TEST(UtcTime, TextsAreUtcWhateverTheMachinesZone) {
    struct Text {
        std::function<std::string(system_clock::time_point)> format;
        const char* expected;
    };
    // The same instant shows nine, three or no digits of its fraction, depending on the form.
    const Text texts[] = {
        {format_utc_timestamp, "2026-12-17 02:30:45"},
        {format_rfc3339, "2026-12-17T02:30:45.123Z"},
        {format_rfc3339_utc, "2026-12-17T02:30:45.123456789+00:00"},
        {format_utc_date, "2026-12-17"},
    };
    for (const char* zone : {testing::kUsersZone, testing::kEastZone, "UTC"}) {
        SCOPED_TRACE(zone);
        ScopedTimeZone in(zone);
        // The zone is in force: local time differs from UTC outside UTC.
        const std::time_t tt = system_clock::to_time_t(kPoint);
        std::tm local{};
        ::localtime_r(&tt, &local);
        // Guards the checks below: of these zones only UTC has the local hour 2. If the zone
        // change had no effect, the texts would match without proving anything.
        EXPECT_EQ(local.tm_hour != 2, std::string(zone) != "UTC") << local.tm_hour;
        for (const auto& t : texts) EXPECT_EQ(t.format(kPoint), t.expected);
        const UtcParts p = utc_parts(kPoint);
        EXPECT_EQ(std::tuple(p.year, p.month, p.day, p.hour, p.minute, p.second, p.nanos),
                  std::tuple(2026, 12u, 17u, 2u, 30u, 45u, std::int64_t{123456789}));
        // The text holds whole seconds, so it reads back as the time_t, without the nanoseconds of
        // kPoint.
        EXPECT_EQ(parse_utc_timestamp("2026-12-17 02:30:45"), tt);
    }
}

TEST(UtcTime, CalendarEdges) {
    struct Case {
        system_clock::time_point t;
        const char* timestamp;
        const char* rfc3339;
    };
    // Half a second before 1970 belongs to second -1 with 500 ms left over; dividing toward zero
    // would land on 1970-01-01 instead. 2000 is a leap year and 2100 is not, which shifts the days
    // after February.
    const Case cases[] = {
        {sys_days{1970y / January / 1}, "1970-01-01 00:00:00", "1970-01-01T00:00:00.000Z"},
        {sys_days{1970y / January / 1} - milliseconds(500), "1969-12-31 23:59:59", "1969-12-31T23:59:59.500Z"},
        {sys_days{2024y / February / 29} + hours(23) + minutes(59) + seconds(59) + milliseconds(999),
         "2024-02-29 23:59:59", "2024-02-29T23:59:59.999Z"},
        {sys_days{2000y / March / 1}, "2000-03-01 00:00:00", "2000-03-01T00:00:00.000Z"},
        {sys_days{2100y / December / 31} + hours(12), "2100-12-31 12:00:00", "2100-12-31T12:00:00.000Z"},
    };
    ScopedTimeZone in(testing::kUsersZone);
    for (const auto& c : cases) {
        EXPECT_EQ(format_utc_timestamp(c.t), c.timestamp);
        EXPECT_EQ(format_rfc3339(c.t), c.rfc3339);
    }
}

// The calendar arithmetic agrees with the C library's UTC conversion, second by second across
// centuries (steps of a prime number of seconds reach every time of day).
TEST(UtcTime, AgreesWithGmtime) {
    ScopedTimeZone in(testing::kEastZone);
    const std::int64_t from = -2'208'988'800;  // 1900-01-01
    const std::int64_t to = 7'258'118'400;     // 2200-01-01
    // This gives 947 samples nearly 116 days apart, from 1900 to 2199, so seconds before 1970,
    // which are negative, are covered too.
    for (std::int64_t s = from; s < to; s += 9'999'991) {
        const std::time_t tt = static_cast<std::time_t>(s);
        std::tm g{};
        ::gmtime_r(&tt, &g);
        const UtcParts p = utc_parts(system_clock::from_time_t(tt));
        // tm_year counts from 1900 and tm_mon from 0, hence the two additions. ASSERT ends the
        // test at the first mismatch and prints its second.
        ASSERT_EQ(std::tuple(p.year, p.month, p.day, p.hour, p.minute, p.second),
                  std::tuple(g.tm_year + 1900, unsigned(g.tm_mon + 1), unsigned(g.tm_mday), unsigned(g.tm_hour),
                             unsigned(g.tm_min), unsigned(g.tm_sec)))
            << s;
        ASSERT_EQ(utc_seconds(p.year, p.month, p.day, p.hour, p.minute, p.second), s);
        ASSERT_EQ(parse_utc_timestamp(format_utc_timestamp(system_clock::from_time_t(tt))), s);
    }
}

TEST(UtcTime, ReadsOnlyTheDatabaseForm) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    // -1 is a valid result here, one second before 1970, so a refusal needs the empty optional
    // instead of a special number. Day limits depend on the year: February 29 is read for 2024 and
    // refused for 2025.
    const Case cases[] = {
        {"1970-01-01 00:00:00", 0},
        {"2026-12-17 02:30:45", 1'797'474'645},
        {"1969-12-31 23:59:59", -1},
        {"2024-02-29 12:00:00", 1'709'208'000},
        {"2026-12-17T02:30:45", std::nullopt},
        {"2026-12-17 02:30:45Z", std::nullopt},
        {"2026-12-17 02:30:45.123", std::nullopt},
        {"2026-12-17 2:30:45", std::nullopt},
        {" 2026-12-17 02:30:45", std::nullopt},
        {"2025-02-29 00:00:00", std::nullopt},
        {"2026-13-01 00:00:00", std::nullopt},
        {"2026-12-17 24:00:00", std::nullopt},
        {"2026-12-17 23:60:00", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    ScopedTimeZone in(testing::kUsersZone);
    for (const auto& c : cases) EXPECT_EQ(parse_utc_timestamp(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace orvane
