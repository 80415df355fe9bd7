/*
 * Checks how often a failing database write is run again, how long it waits between runs and what
 * it logs. A scripted closure plays the write and counts its runs, while a manual clock records
 * the waits asked for, so exact delays can be compared. The clock has to be installed before
 * with_write_retry is called. The last test takes the two underlying decisions alone: which error
 * texts count as transient, and how long to wait for a given base and attempt.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "database/write_retry.hpp"
#include "shared/async/clock.hpp"
#include "support/log_capture.hpp"

namespace orvane::db {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint64_t> sleeps_ms(const rt::ManualClock& clock) {
    std::vector<std::uint64_t> out;
    // The cast drops fractions of a millisecond, so two waits that differ by less than that can
    // compare equal.
    for (auto d : clock.sleeps())
        out.push_back(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    return out;
}

TEST(WriteRetry, RunsAndWaitsExactlyAsTheSchemeSays) {
    struct Case {
        const char* name;
        RetryScheme scheme;
        std::vector<std::string>
            failures;  // texts of the failing attempts, then success (if fewer than max)
        std::uint32_t expected_runs;
        std::vector<std::uint64_t> expected_waits;
        std::string expected_error;  // empty: success
    };
    // Nothing is waited for after the last attempt, so five failing runs give four waits. The
    // expected delays double the base for each attempt and add an offset that does not depend on
    // the base: at attempt 3, 25*8+20 is 220 and 75*8+20 is 620.
    const std::vector<Case> cases = {
        {"locked every time",
         kDefaultRetry,
         std::vector<std::string>(5, "database is locked"),
         5,
         {25, 67, 103, 220},
         "database is locked"},
        {"terminal status scheme",
         kTerminalStatusRetry,
         std::vector<std::string>(9, "database is locked"),
         9,
         {75, 167, 303, 620, 1206, 2423, 4809, 9626},
         "database is locked"},
        {"locked twice then fine",
         kDefaultRetry,
         {"database is locked", "database is locked"},
         3,
         {25, 67},
         ""},
        {"full disk",
         kDefaultRetry,
         {"database or disk is full"},
         1,
         {},
         "database or disk is full"},
        {"full disk that also says busy",
         kDefaultRetry,
         {"SQLITE_BUSY: database or disk is full"},
         1,
         {},
         "SQLITE_BUSY: database or disk is full"},
        {"constraint",
         kDefaultRetry,
         {"CHECK constraint failed: retries >= 0"},
         1,
         {},
         "CHECK constraint failed: retries >= 0"},
        {"pool wait ran out", kDefaultRetry, {"timed out waiting for connection"}, 2, {25}, ""},
        {"zero attempts", RetryScheme{0, 25}, {}, 0, {}, "op: escrita falhou após 0 tentativas"},
        {"success at once", kDefaultRetry, {}, 1, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock per case, or the waits of earlier rows would be counted again.
        rt::ManualClock clock;
        rt::ScopedClock scoped(clock);
        std::uint32_t runs = 0;
        auto r = with_write_retry("op", c.scheme, [&]() -> std::expected<int, std::string> {
            // The index is the run number before the increment. With two failure texts, runs 0 and
            // 1 fail and run 2 returns 42, which makes three runs.
            const auto i = runs++;
            if (i < c.failures.size()) return std::unexpected(c.failures[i]);
            return 42;
        });
        EXPECT_EQ(runs, c.expected_runs);
        EXPECT_EQ(sleeps_ms(clock), c.expected_waits);
        if (c.expected_error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, 42);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.expected_error);
        }
    }
}

TEST(WriteRetry, LogsEachWaitAndTheLateSuccess) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    orvane::testing::LogCapture logs;
    int runs = 0;
    auto r = with_write_retry("logs.add_log", [&]() -> std::expected<void, std::string> {
        if (++runs < 3) return std::unexpected(std::string("database is locked"));
        return {};
    });
    ASSERT_TRUE(r);
    auto waits =
        logs.with_message("[Database] escrita bloqueada temporariamente; tentando novamente");
    ASSERT_EQ(waits.size(), 2u);
    for (size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(waits[i].level, log::Level::Debug);
        EXPECT_EQ(waits[i].target, "app::database::helpers");
        EXPECT_EQ(log::value_text(waits[i].field("context")->value), "logs.add_log");
        // The logged attempt counts from 1, while write_retry_delay_ms counts from 0: attempt 1
        // waits 25 ms and attempt 2 waits 67 ms.
        EXPECT_EQ(log::value_text(waits[i].field("attempt")->value), std::to_string(i + 1));
        EXPECT_EQ(log::value_text(waits[i].field("max_attempts")->value), "5");
        EXPECT_EQ(log::value_text(waits[i].field("delay_ms")->value), i == 0 ? "25" : "67");
        EXPECT_EQ(log::value_text(waits[i].field("error")->value), "database is locked");
    }
    auto done = logs.with_message("[Database] escrita concluída após retry");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(log::value_text(done[0].field("attempts")->value), "3");

    // Drops the events of the first write, which would fail the emptiness check below.
    logs.clear();
    ASSERT_TRUE(with_write_retry("x", [] { return std::expected<int, std::string>(1); }));
    EXPECT_TRUE(logs.events().empty()) << "a first-time success logs nothing";
}

TEST(WriteRetry, TransientTextsAndDelays) {
    struct Case {
        const char* text;
        bool transient;
    };
    // Letter case does not matter, and a text may go on after the matching words. A full disk
    // outranks "busy" in the same text, since waiting does not free space.
    const Case cases[] = {
        {"database is locked", true},
        {"database table is locked", true},
        {"SQLITE_LOCKED: something", true},
        {"Resource BuSy right now", true},
        {"timed out waiting for connection: unable to open database file", true},
        {"database or disk is full", false},
        {"disk full but busy", false},
        {"no such table: uploads", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_transient_db_error(c.text), c.transient) << c.text;

    EXPECT_EQ(write_retry_delay_ms(25, 0), 25u);
    EXPECT_EQ(write_retry_delay_ms(25, 3), 220u);
    // Doubling a base of zero leaves zero, so the result is the offset of attempt 2 alone.
    EXPECT_EQ(write_retry_delay_ms(0, 2), 3u);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(write_retry_delay_ms(25, 63), kMax) << "saturates instead of wrapping";
    // Shifting a 64-bit value by 200 is undefined in C++, so large attempt numbers must be caught
    // before any shift.
    EXPECT_EQ(write_retry_delay_ms(1, 200), kMax);
    EXPECT_EQ(write_retry_delay_ms(kMax, 1), kMax);
}

}  // namespace
}  // namespace orvane::db
