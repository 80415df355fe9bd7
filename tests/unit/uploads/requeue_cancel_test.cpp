/*
 * Two bulk changes of upload rows are checked: failed uploads going back to 'pending', and a
 * target's open uploads being cancelled. Each test seeds rows that should change next to rows that
 * should not, makes the call, and then asks the table which ones moved. Old fixed dates and marker
 * errors in the seeds make an unwanted write visible. The last two tests cover a database that
 * stays locked, which is retried, and one that isn't open, which is reported at once.
 */
#include <gtest/gtest.h>

#include "database/repositories/uploads/upload_queue.hpp"
#include "queue_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvane::testing {
namespace {

using RequeueCancel = QueueDb;

// A row qualifies when it is failed, flagged as retryable, below the maximum and, if a target is
// given, belongs to it.
TEST_F(RequeueCancel, RequeueTakesRetryableRowsBelowTheMaximum) {
    struct Row {
        const char* id;
        const char* target;
        const char* status;
        std::int64_t retries;
        int retryable;
    };
    // The ids with a number carry their retry count. "perm" lacks the flag, "canc" has the wrong
    // status, and "other" belongs to the second target.
    const Row rows[] = {
        {"r0", "t1", "failed", 0, 1},    {"r4", "t1", "failed", 4, 1},
        {"r5", "t1", "failed", 5, 1},    {"r9", "t1", "failed", 9, 1},
        {"perm", "t1", "failed", 0, 0},  {"canc", "t1", "cancelled", 0, 1},
        {"other", "t2", "failed", 1, 1},
    };
    struct Case {
        const char* name;
        std::optional<std::string> target;
        std::uint32_t max;
        std::uint64_t changed;
        const char* pending_after;
    };
    // The maximum is exclusive. With 5, r4 passes and r5 does not; with 0, even r0 stays because 0
    // is not below 0. An empty target means every target: for a maximum of 5 that adds "other" to
    // r0 and r4, making 3, and for 10 also r5 and r9, making 5.
    const Case cases[] = {
        {"max 0 changes nothing", std::nullopt, 0, 0, ""},
        {"one target, max 5", std::string("t1"), 5, 2, "r0,r4"},
        {"all targets, max 5", std::nullopt, 5, 3, "other,r0,r4"},
        {"all targets, max 10", std::nullopt, 10, 5, "other,r0,r4,r5,r9"},
        {"unknown target", std::string("t9"), 10, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case moves rows to 'pending', so the next one starts from fresh seeds.
        exec("DELETE FROM uploads");
        for (const auto& r : rows) {
            add_upload({.id = r.id,
                        .target_id = r.target,
                        .status = r.status,
                        .retries = r.retries,
                        .updated_at = "'2020-01-01'"});
            // The flag and the error have no field in UploadSeed and are set afterwards.
            exec(fmt::format(
                "UPDATE uploads SET retryable_error = {}, error = 'HTTP 500', progress = 30 "
                "WHERE id = '{}'",
                r.retryable, r.id));
        }
        LogCapture logs;
        auto n = db::requeue_failed_uploads_by_target(c.target, c.max);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(*n, c.changed);
        // group_concat over no rows gives NULL; ifnull turns that into the empty string of the
        // cases that change nothing.
        EXPECT_EQ(scalar("SELECT ifnull(group_concat(id), '') FROM (SELECT id FROM uploads WHERE "
                         "status = 'pending' "
                         "ORDER BY id)"),
                  c.pending_after);
        // A re-queued upload keeps its error, retries, progress and flag; only updated_at moves.
        EXPECT_EQ(
            scalar(
                "SELECT COUNT(*) FROM uploads WHERE status = 'pending' AND (error <> 'HTTP 500' OR "
                "progress <> 30 OR updated_at = '2020-01-01')"),
            "0");
        const auto info = logs.with_message(fmt::format(
            "[Database] - {} upload(s) falhado(s) reenfileirado(s) para retry", c.changed));
        // One line for the whole call, and none when nothing was re-queued.
        EXPECT_EQ(info.size(), c.changed > 0 ? 1u : 0u);
    }
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'canc'"), "cancelled");
}

// Open means pending, uploading, retrying or preparing. Rows that are done, failed or already
// cancelled stay as they are.
TEST_F(RequeueCancel, CancelMarksOpenUploadsAndReturnsThem) {
    const char* statuses[] = {"pending", "uploading", "retrying", "preparing",
                              "done",    "failed",    "cancelled"};
    for (const char* s : statuses)
        add_upload({.id = std::string("t1_") + s,
                    .status = s,
                    .file_size = 10,
                    .file_name = std::string(s) + ".jpg",
                    .file_path = std::string("/p/") + s + ".jpg",
                    .updated_at = "'2020-01-01'"});
    add_upload({.id = "t2_pending", .target_id = "t2", .updated_at = "'2020-01-01'"});
    // Marks the closed rows, so that a cancel reaching them would show as a replaced error.
    exec("UPDATE uploads SET error = 'antigo' WHERE status IN ('done', 'failed', 'cancelled')");

    auto listed =
        db::cancel_pending_uploads_for_target(pool(), "t1", "Pasta monitorada não existe mais");
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> names;
    for (const auto& u : *listed) {
        names.push_back(u.file_name);
        EXPECT_EQ(u.file_size, 10);
        EXPECT_EQ(u.file_path, "/p/" + u.file_name);
    }
    // The test does not rely on the order of the returned list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"pending.jpg", "preparing.jpg", "retrying.jpg",
                                               "uploading.jpg"}));
    // t1_cancelled has the same status but still carries its old error, so it does not count
    // towards the four.
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM uploads WHERE target_id = 't1' AND status = 'cancelled' AND "
               "error = 'Pasta monitorada não existe mais' AND updated_at > '2020-01-01'"),
        "4");
    EXPECT_EQ(scalar("SELECT group_concat(status || ':' || error) FROM (SELECT status, error FROM "
                     "uploads WHERE id IN "
                     "('t1_done', 't1_failed', 't1_cancelled') ORDER BY id)"),
              "cancelled:antigo,done:antigo,failed:antigo");
    // The same status under another target must not be caught.
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 't2_pending'"), "pending");

    // With no open rows left, a repeat is a success with an empty list, not an error.
    auto none = db::cancel_pending_uploads_for_target(pool(), "t1", "de novo");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
}

TEST_F(RequeueCancel, LockedDatabaseRetriedThenReported) {
    // One row for each call to work on, put in before the lock blocks inserts.
    add_upload({.id = "f", .status = "failed"});
    add_upload({.id = "p", .status = "pending"});
    no_busy_wait();
    hold_write_lock();
    LogCapture logs;
    auto requeue = db::requeue_failed_uploads_by_target(std::nullopt, 5);
    ASSERT_FALSE(requeue);
    EXPECT_EQ(requeue.error(), "Erro ao reenfileirar falhados: database is locked");
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{25, 67, 103, 220}));
    // Here each failed attempt logs, so five attempts give five events around four waits.
    EXPECT_EQ(logs.with_message("[Database] - erro ao reenfileirar uploads falhados").size(), 5u);

    // Starts a new list of waits for the second call; the log capture runs on, and the two
    // messages differ.
    clock_.clear_sleeps();
    auto cancel = db::cancel_pending_uploads_for_target(pool(), "t1", "motivo");
    ASSERT_FALSE(cancel);
    EXPECT_EQ(cancel.error(), "Erro ao cancelar uploads: database is locked");
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{25, 67, 103, 220}));
    EXPECT_EQ(logs.with_message("[Database] - deu erro ao cancelar uploads do target").size(), 5u);
    release_lock();
    // Sorted by id, "f" is still failed and "p" still pending: neither call changed its row.
    EXPECT_EQ(scalar("SELECT group_concat(status) FROM (SELECT status FROM uploads ORDER BY id)"),
              "failed,pending");
}

TEST_F(RequeueCancel, NoDatabaseOpen) {
    // Both handles have to go, the fixture's and the program's. The missing pool is then reported
    // without a wait, as retrying could not bring it back.
    pool_.reset();
    db::clear_db_pool();
    auto r = db::requeue_failed_uploads_by_target(std::nullopt, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(db::kNotInitialized));
    EXPECT_TRUE(sleeps_ms().empty());
}

}  // namespace
}  // namespace orvane::testing
