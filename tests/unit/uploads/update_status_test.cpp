/*
 * Status and progress writes to one upload are checked for what they store, when they refuse and
 * how long they retry. A write of 'uploading' is a progress report and spares finished rows; the
 * other statuses tested overwrite whatever is there. Tests compare the row through text queries
 * and tell a refused report, which still counts as success, by its log event. Broken constraints
 * end at the first attempt, while a lock is retried with waits that depend on the status written.
 */
#include <gtest/gtest.h>

#include <functional>

#include "database/repositories/uploads/upload_queue.hpp"
#include "queue_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvane::testing {
namespace {

// One message serves both a finished row and an unknown id.
constexpr const char* kIgnored =
    "[Database] update de progresso ignorado porque upload está em estado terminal ou não existe";

class UpdateStatus : public QueueDb {
  protected:
    struct Row {
        std::string status, progress, error, retryable;
    };
    Row row(const std::string& id) {
        return {scalar("SELECT status FROM uploads WHERE id = ?1", id),
                scalar("SELECT progress FROM uploads WHERE id = ?1", id),
                scalar("SELECT error FROM uploads WHERE id = ?1", id),
                scalar("SELECT retryable_error FROM uploads WHERE id = ?1", id)};
    }
};

// A refusal is not an error: the call succeeds in every case, and the event tells the difference.
TEST_F(UpdateStatus, WritesAndGuardsByStatus) {
    struct Case {
        const char* name;
        const char* initial;  // nullptr: no row with that id
        const char* status;
        std::int64_t progress;
        std::optional<std::string> error;
        // Expected row afterwards.
        const char* status_after;
        const char* progress_after;
        const char* error_after;
        const char* retryable_after;
        bool ignored_event;
    };
    // Writing 'failed' with a text decides the flag from that text: a missing local file or HTTP
    // 403 gives 0, a timed-out request gives 1, and no text gives 1. The same missing-file text
    // written with 'cancelled' leaves 1, so the text is judged for 'failed' alone. A failed write
    // to an unknown id passes without the event, unlike a progress report.
    const Case cases[] = {
        {"progress on pending", "pending", "uploading", 40, std::nullopt, "uploading", "40", "NULL",
         "1", false},
        {"progress clears an old error", "retrying", "uploading", 10, std::nullopt, "uploading",
         "10", "NULL", "1", false},
        {"progress on done", "done", "uploading", 40, std::nullopt, "done", "0", "old", "0", true},
        {"progress on failed", "failed", "uploading", 40, std::nullopt, "failed", "0", "old", "0",
         true},
        {"progress on cancelled", "cancelled", "uploading", 40, std::nullopt, "cancelled", "0",
         "old", "0", true},
        {"progress on missing id", nullptr, "uploading", 40, std::nullopt, "<none>", "<none>",
         "<none>", "<none>", true},
        {"failed on missing id", nullptr, "failed", 0, std::string("x"), "<none>", "<none>",
         "<none>", "<none>", false},
        {"failed without text", "uploading", "failed", 0, std::nullopt, "failed", "0", "NULL", "1",
         false},
        {"failed, retryable text", "uploading", "failed", 0,
         std::string("error sending request: timed out"), "failed", "0",
         "error sending request: timed out", "1", false},
        {"failed, local file gone", "uploading", "failed", 0,
         std::string("No such file or directory (os error 2)"), "failed", "0",
         "No such file or directory (os error 2)", "0", false},
        {"failed, http 403", "uploading", "failed", 0, std::string("HTTP 403 Forbidden"), "failed",
         "0", "HTTP 403 Forbidden", "0", false},
        {"non-retryable text on another status stays retryable", "uploading", "cancelled", 0,
         std::string("No such file or directory (os error 2)"), "cancelled", "0",
         "No such file or directory (os error 2)", "1", false},
        {"terminal variant reopens a finished row", "done", "pending", 0, std::nullopt, "pending",
         "0", "NULL", "1", false},
        {"done through status write", "uploading", "done", 100, std::nullopt, "done", "100", "NULL",
         "1", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "u" + std::to_string(n++);
        if (c.initial) {
            add_upload({.id = id, .status = c.initial});
            // Starts from an old error and a flag of 0, the opposite of what a plain write leaves,
            // so a reset to NULL and 1 can be told from a row that was not touched.
            exec("UPDATE uploads SET error = 'old', retryable_error = 0 WHERE id = '" + id + "'");
        }
        LogCapture logs;
        auto r = db::update_status(pool(), id, c.status, c.progress, c.error);
        ASSERT_TRUE(r) << r.error();
        const Row after = row(id);
        EXPECT_EQ(after.status, c.status_after);
        EXPECT_EQ(after.progress, c.progress_after);
        EXPECT_EQ(after.error, c.error_after);
        EXPECT_EQ(after.retryable, c.retryable_after);
        EXPECT_EQ(logs.with_message(kIgnored).size(), c.ignored_event ? 1u : 0u);
    }
    // No case met a lock, so none had to wait.
    EXPECT_TRUE(sleeps_ms().empty());
}

// One batch of reports: each lands only on a row its reservation still holds, and a report that
// lands nowhere neither fails the batch nor keeps the others from landing.
TEST_F(UpdateStatus, ProgressBatchWritesOnlyRowsStillHeldByTheReportsReservation) {
    // The start time identifies the reservation: a report lands when its own time equals the one
    // in the row.
    add_upload({.id = "held", .status = "uploading", .upload_started_at = "'2026-01-01 10:00:00'"});
    add_upload({.id = "put-back", .status = "pending"});
    // Reserved anew five minutes later. Status and id still fit the old report, so the start time
    // alone keeps it out.
    add_upload({.id = "reserved-again", .status = "uploading", .upload_started_at = "'2026-01-01 10:05:00'"});
    add_upload({.id = "done", .status = "done", .progress = 100, .upload_started_at = "'2026-01-01 10:00:00'"});
    LogCapture logs;
    // A report that misses comes first, so "held" at 40 also shows that the batch went on after
    // it.
    const std::vector<db::ProgressValue> reports = {
        {"put-back", 40, "2026-01-01 10:00:00"},
        {"held", 40, "2026-01-01 10:00:00"},
        {"reserved-again", 40, "2026-01-01 10:00:00"},
        {"done", 40, "2026-01-01 10:00:00"},
        {"held-without-reservation", 40, std::nullopt},
    };
    ASSERT_TRUE(db::update_progress_batch(pool(), reports));
    // Sorted by id, "held" is the one row with a new progress; the finished row keeps 100 and does
    // not fall back to 40.
    EXPECT_EQ(scalar("SELECT group_concat(id || ':' || status || ':' || progress, ',') FROM (SELECT * FROM uploads "
                     "ORDER BY id)"),
              "done:done:100,held:uploading:40,put-back:pending:0,reserved-again:uploading:0");
    // Of five reports one lands, and each of the other four leaves an event.
    EXPECT_EQ(logs.with_message(kIgnored).size(), 4u);
}

// Writing 'done' this way sets status and progress but gives the row no remote id and no upload
// time.
TEST_F(UpdateStatus, DoneThroughStatusWriteLeavesCompletionColumnsAlone) {
    add_upload({.id = "u1", .status = "uploading"});
    ASSERT_TRUE(db::update_status(pool(), "u1", "done", 100, std::nullopt));
    EXPECT_EQ(scalar("SELECT remote_id FROM uploads WHERE id = 'u1'"), "NULL");
    EXPECT_EQ(scalar("SELECT uploaded_at FROM uploads WHERE id = 'u1'"), "NULL");
}

// A rejected value would be rejected again, so there is no point in repeating the write.
TEST_F(UpdateStatus, ConstraintFailuresStopAfterOneAttempt) {
    struct Case {
        const char* status;
        std::int64_t progress;
    };
    // The status check is case-sensitive, so "Uploading" fails like the unknown "finished".
    // Progress must stay within 0 to 100, and the last two cases go one past either end.
    const Case cases[] = {{"Uploading", 10}, {"finished", 0}, {"uploading", 101}, {"failed", -1}};
    add_upload({.id = "u1", .status = "pending"});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.progress));
        clock_.clear_sleeps();
        LogCapture logs;
        auto r = db::update_status(pool(), "u1", c.status, c.progress, std::nullopt);
        ASSERT_FALSE(r);
        // rfind with position 0 tests for a prefix, since SQLite adds details of the constraint
        // after these words.
        EXPECT_EQ(r.error().rfind("Erro ao atualizar status: CHECK constraint failed", 0), 0u)
            << r.error();
        EXPECT_TRUE(sleeps_ms().empty());
        auto events = logs.with_message("[Database] - deu erro ao atualizar status");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, log::Level::Error);
        // field returns a pointer that the next line follows, so a null must end the test here.
        ASSERT_NE(events[0].field("error"), nullptr);
        EXPECT_EQ(log::value_text(events[0].field("error")->value), r.error());
        // The valid half of a write must not survive either: "uploading" with 101 leaves the
        // status at pending.
        EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'u1'"), "pending");
    }
}

TEST_F(UpdateStatus, LockedDatabaseRetriesWithEachVariantsWaits) {
    struct Case {
        const char* status;
        std::vector<std::int64_t> waits;
    };
    // A progress report gives up after five attempts and 415 ms of waits. A failure is tried nine
    // times, with waits adding up to 19,229 ms.
    const Case cases[] = {
        {"uploading", {25, 67, 103, 220}},
        {"failed", {75, 167, 303, 620, 1206, 2423, 4809, 9626}},
    };
    // An open row, so that the progress report is not turned away for its status.
    add_upload({.id = "u1", .status = "pending"});
    no_busy_wait();
    hold_write_lock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        clock_.clear_sleeps();
        LogCapture logs;
        auto r = db::update_status(pool(), "u1", c.status, 5, std::string("boom"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Erro ao atualizar status: database is locked");
        EXPECT_EQ(sleeps_ms(), c.waits);
        auto events = logs.with_message("[Database] - deu erro ao atualizar status");
        // One event for the whole call, however many attempts it took, and a warning where a
        // broken constraint gives an error.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, log::Level::Warn);
    }
    release_lock();
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'u1'"), "pending");
}

TEST_F(UpdateStatus, LockReleasedMidwaySucceedsOnALaterAttempt) {
    add_upload({.id = "u1", .status = "uploading"});
    no_busy_wait();
    hold_write_lock();
    // Let the lock go during the second wait: the third attempt goes through.
    ActingClock releaser(clock_, 2, [this] { release_lock(); });
    // The waits still reach clock_ through the wrapper, which is why sleeps_ms can list them
    // below.
    rt::set_app_clock(&releaser);
    auto r = db::update_status(pool(), "u1", "failed", 0, std::string("HTTP 500"));
    // releaser is a local, so the program's clock is put back before an ASSERT can leave the test.
    rt::set_app_clock(&clock_);
    ASSERT_TRUE(r) << r.error();
    // The first attempt fails and waits 75 ms, the second fails and waits 167 ms, during which the
    // lock goes; the third succeeds, so no third wait is recorded.
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{75, 167}));
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'u1'"), "failed");
}

}  // namespace
}  // namespace orvane::testing
