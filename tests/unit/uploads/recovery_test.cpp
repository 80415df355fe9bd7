/*
 * Uploads stuck in 'uploading' are put back to 'pending' by two calls: one picks rows whose last
 * update is too old for their size, the other takes the whole status. The tests seed rows with
 * chosen ages, run a call, then compare its count, the row's columns and the log. They also fix
 * where a recovered row stands in the queue and what a lasting lock leads to. Ages are SQL offsets
 * from the database's own time, so the manual clock plays no part in them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/repositories/uploads/upload_queue.hpp"
#include "queue_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvane::testing {
namespace {

using Recovery = QueueDb;

// Pairs of ages close in on the limit for a size class, and the sizes at a boundary show which
// class it falls in.
TEST_F(Recovery, StallLimitDependsOnSize) {
    struct Case {
        const char* id;
        std::int64_t size;
        const char* last_update;  // offset for datetime('now', ...)
        bool started;
        bool recovered;
    };
    // A file of up to 1,000,000 bytes has a limit between 3 and 5 minutes, up to 10,000,000
    // between 5 and 8, up to 100,000,000 between 11 and 13, and above that between 119 and 121.
    // The boundary belongs to the smaller class: 1,000,000 bytes is recovered at 5 minutes,
    // 1,000,001 is not. A row without a start time is recovered after one second, even at
    // 500,000,000 bytes.
    const Case cases[] = {
        {"small_5min", 500000, "-5 minutes", true, true},
        {"small_3min", 500000, "-3 minutes", true, false},
        {"medium_5min", 5000000, "-5 minutes", true, false},
        {"medium_8min", 5000000, "-8 minutes", true, true},
        {"exactly_1mb_5min", 1000000, "-5 minutes", true, true},
        {"just_over_1mb_5min", 1000001, "-5 minutes", true, false},
        {"large_11min", 10000001, "-11 minutes", true, false},
        {"large_13min", 10000001, "-13 minutes", true, true},
        {"exactly_10mb_8min", 10000000, "-8 minutes", true, true},
        {"huge_13min", 100000001, "-13 minutes", true, false},
        {"huge_119min", 100000001, "-119 minutes", true, false},
        {"huge_121min", 100000001, "-121 minutes", true, true},
        {"exactly_100mb_13min", 100000000, "-13 minutes", true, true},
        {"never_started_fresh", 500000000, "-1 seconds", false, true},
    };
    for (const auto& c : cases) {
        // Started rows began 3 hours ago, longer than the largest limit, yet huge_119min must
        // stay. Age is therefore measured from updated_at and not from the start.
        add_upload({.id = c.id,
                    .status = "uploading",
                    .file_size = c.size,
                    .retries = 2,
                    .progress = 55,
                    .updated_at = std::string("datetime('now', '") + c.last_update + "')",
                    .upload_started_at = c.started ? "datetime('now', '-3 hours')" : "NULL"});
    }
    // Other statuses are never touched, however old.
    for (const char* s : {"pending", "failed", "retrying", "preparing", "done", "cancelled"})
        add_upload({.id = std::string("x_") + s, .status = s, .updated_at = "'2000-01-01'"});

    LogCapture logs;
    auto n = db::recover_stalled_uploads();
    ASSERT_TRUE(n) << n.error();
    std::uint64_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.recovered) {
            // Eight of the fourteen cases end up here, and the returned count and the log line
            // must both agree with that.
            ++expected;
            // In SQL, || with a NULL operand gives NULL, so ifnull keeps an empty start time from
            // wiping out the whole string. Progress goes from 55 to 0, retries from 2 to 3, and
            // the last 1 says that updated_at moved to the present.
            EXPECT_EQ(
                scalar(
                    "SELECT status || '|' || progress || '|' || retries || '|' || error || '|' || "
                    "retryable_error || '|' || ifnull(upload_started_at, 'NULL') || '|' || "
                    "(updated_at >= datetime('now', '-1 minutes')) FROM uploads WHERE id = ?1",
                    c.id),
                "pending|0|3|Upload travado - recuperando automaticamente|1|NULL|1");
        } else {
            // A row within its limit keeps its progress of 55 and its 2 retries.
            EXPECT_EQ(
                scalar(
                    "SELECT status || '|' || progress || '|' || retries FROM uploads WHERE id = ?1",
                    c.id),
                "uploading|55|2");
        }
    }
    EXPECT_EQ(*n, expected);
    EXPECT_EQ(logs
                  .with_message(fmt::format(
                      "[Recovery] ⚠️ Recuperados {} uploads travados em 'uploading'", expected))
                  .size(),
              1u);
    // The old date is part of the condition, so a row that was rewritten with its status unchanged
    // would be missed in the count of six.
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM uploads WHERE id LIKE 'x_%' AND updated_at = '2000-01-01'"),
        "6");
}

// Recovery stamps the row with the present time. Had "stalled" kept its 60-minute-old stamp, it
// would be older than "waiting" at 30 minutes.
TEST_F(Recovery, RecoveredRowQueuesBehindOlderPendingRows) {
    add_upload({.id = "waiting", .updated_at = "datetime('now', '-30 minutes')"});
    add_upload({.id = "stalled",
                .status = "uploading",
                .updated_at = "datetime('now', '-60 minutes')",
                .upload_started_at = "datetime('now', '-61 minutes')"});
    // The result is compared as a whole: an error is unequal to any number, so it fails here too.
    ASSERT_EQ(db::recover_stalled_uploads(), 1u);
    auto claimed = db::claim_pending_uploads_batch(10);
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_EQ(claimed->size(), 2u);
    EXPECT_EQ((*claimed)[0].id, "waiting");
    EXPECT_EQ((*claimed)[1].id, "stalled");
}

// A count of zero must stay silent. Of the three calls the middle one changes a row, so one event
// is expected in total.
TEST_F(Recovery, NothingToRecoverLogsNothing) {
    add_upload({.id = "fresh", .status = "uploading", .upload_started_at = "CURRENT_TIMESTAMP"});
    LogCapture logs;
    EXPECT_EQ(db::recover_stalled_uploads(), 0u);
    // The row was updated just now, which the forced call ignores; the repeat finds nothing left
    // in 'uploading'.
    EXPECT_EQ(db::force_recover_all_uploading(), 1u);
    EXPECT_EQ(db::force_recover_all_uploading(), 0u);
    std::size_t info = 0;
    for (const auto& e : logs.events())
        if (e.target == "app::modules::upload::recovery") ++info;
    EXPECT_EQ(info, 1u);
}

// Neither age nor start time matters to the forced call, while rows in other statuses keep even
// their timestamps.
TEST_F(Recovery, ForcedRecoveryReturnsEveryUploadingRow) {
    add_upload({.id = "fresh",
                .status = "uploading",
                .retries = 1,
                .progress = 90,
                .upload_started_at = "CURRENT_TIMESTAMP"});
    add_upload({.id = "old",
                .status = "uploading",
                .updated_at = "'2020-01-01'",
                .upload_started_at = "'2020-01-01'"});
    add_upload({.id = "p", .status = "pending", .updated_at = "'2000-01-01'"});
    add_upload({.id = "f", .status = "failed", .updated_at = "'2000-01-01'"});
    LogCapture logs;
    auto n = db::force_recover_all_uploading();
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(
        logs.with_message("[Recovery] 🔥 FORÇADO: 2 uploads em 'uploading' voltaram para 'pending'")
            .size(),
        1u);
    // A forced return also counts as a retry, from 1 to 2, and leaves its own error text.
    EXPECT_EQ(scalar("SELECT status || '|' || progress || '|' || retries || '|' || error || '|' || "
                     "retryable_error || "
                     "'|' || ifnull(upload_started_at, 'NULL') FROM uploads WHERE id = 'fresh'"),
              "pending|0|2|Recuperação forçada|1|NULL");
    // Sorted by id, "f" comes before "p", hence failed before pending.
    EXPECT_EQ(
        scalar(
            "SELECT group_concat(status) FROM (SELECT status FROM uploads WHERE id IN ('p', 'f') "
            "AND updated_at = '2000-01-01' ORDER BY id)"),
        "failed,pending");
}

TEST_F(Recovery, LockedDatabaseTextsAfterFiveAttempts) {
    // Has to go in before the lock is taken, since the insert needs the write lock as well.
    add_upload({.id = "u1", .status = "uploading"});
    no_busy_wait();
    hold_write_lock();
    struct Case {
        const char* name;
        std::function<std::expected<std::uint64_t, std::string>()> call;
        const char* text;
    };
    const Case cases[] = {
        {"stalled", [] { return db::recover_stalled_uploads(); },
         "Erro ao recuperar uploads travados: database is locked"},
        {"forced", [] { return db::force_recover_all_uploading(); },
         "Erro ao forçar recuperação: database is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both calls share one clock, so the first call's waits must not run into the second's
        // list.
        clock_.clear_sleeps();
        auto r = c.call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
        // Four waits lie between five attempts; the last failure is reported without a further
        // wait.
        EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{25, 67, 103, 220}));
    }
    release_lock();
    // The failed attempts left the row as it was.
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'u1'"), "uploading");
}

}  // namespace
}  // namespace orvane::testing
