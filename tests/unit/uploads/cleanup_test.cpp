/*
 * Checks how finished and failed uploads are deleted and how uploads are counted by origin.
 * ClearFinished empties one target of its done and failed rows through an asynchronous call;
 * DeleteFailed passes a list of ids to the batch delete, which also updates the files'
 * monitoring_files rows. Both build on QueueDb, whose clock records the waits between attempts. A
 * held write lock shows the retries, and an ActingClock can release it after a given number of
 * waits. Triggers that abort the delete show which failures are not repeated.
 */
#include <gtest/gtest.h>

#include "database/repositories/uploads/uploads_cleanup.hpp"
#include "queue_fixture.hpp"
#include "shared/async/runtime.hpp"
#include "support/log_capture.hpp"

namespace orvane::testing {
namespace {

// The tests insert one row per status and target, so the expected id list and the count of 7 below
// depend on this array.
constexpr const char* kAllStatuses[] = {"preparing", "pending", "uploading", "retrying",
                                        "done",      "failed",  "cancelled"};

class ClearFinished : public QueueDb {
  protected:
    // Runs the asynchronous clear to its end on the fixture's runtime, so the tests can use its
    // result like that of a plain call.
    std::expected<std::uint64_t, std::string> clear(const std::string& target) {
        return rt::block_on(runtime_.executor(), db::clear_completed_and_failed(target));
    }
    // As a member of the derived class the runtime is destroyed before the members of QueueDb.
    rt::Runtime runtime_{1, 2};
};

TEST_F(ClearFinished, DeletesOnlyDoneAndFailedOfTheTarget) {
    for (const char* t : {"t1", "t2"})
        for (const char* s : kAllStatuses)
            add_upload({.id = std::string(t) + "_" + s, .target_id = t, .status = s});
    // The log entry points to an upload that is about to be deleted. The entry must stay, with its
    // upload_id set to NULL.
    exec(
        "INSERT INTO logs (id, event_type, level, message, upload_id) VALUES ('l1', "
        "'upload.completed', 'info', "
        "'enviado', 't1_done')");
    LogCapture logs;
    auto n = clear("t1");
    ASSERT_TRUE(n) << n.error();
    // t1_done and t1_failed. The cancelled row is not cleared, and t2 keeps all seven of its rows.
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM uploads WHERE target_id = 't1' "
                     "ORDER BY id)"),
              "t1_cancelled,t1_pending,t1_preparing,t1_retrying,t1_uploading");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads WHERE target_id = 't2'"), "7");
    EXPECT_EQ(
        scalar("SELECT message || '|' || ifnull(upload_id, 'NULL') FROM logs WHERE id = 'l1'"),
        "enviado|NULL");

    // A target that is already cleared and one that does not exist both give 0 and no error.
    for (const char* t : {"t1", "nobody"}) {
        SCOPED_TRACE(t);
        auto again = clear(t);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, 0u);
    }
    EXPECT_TRUE(logs.events().empty());
}

// The lock goes away during the second wait, so attempts 1 and 2 fail, with waits of 50 and 100
// ms, and attempt 3 deletes the row.
TEST_F(ClearFinished, LockedTwiceThenFree) {
    add_upload({.id = "d", .status = "done"});
    no_busy_wait();
    hold_write_lock();
    ActingClock releasing(clock_, 2, [this] { release_lock(); });
    rt::set_app_clock(&releasing);
    LogCapture logs;
    auto n = clear("t1");
    // The fixture's clock is put back before any assertion can leave the test, because the app
    // clock would otherwise point to a local that is gone.
    rt::set_app_clock(&clock_);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{50, 100}));
    auto retries = logs.with_message("Database locked - tentando novamente...");
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(log::value_text(retries[0].field("attempt")->value), "1");
    EXPECT_EQ(log::value_text(retries[1].field("attempt")->value), "2");
    EXPECT_EQ(log::value_text(retries[1].field("delay_ms")->value), "100");
    auto done = logs.with_message("Operação bem-sucedida após retry");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(log::value_text(done[0].field("attempt")->value), "3");
}

// Five attempts have four waits between them, each double the last, and no wait follows the final
// failure. Each attempt logs its own warning, hence five.
TEST_F(ClearFinished, LockedFiveTimes) {
    add_upload({.id = "d", .status = "done"});
    no_busy_wait();
    hold_write_lock();
    LogCapture logs;
    auto n = clear("t1");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "Erro ao limpar queue após 5 tentativas: database is locked");
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{50, 100, 200, 400}));
    EXPECT_EQ(
        logs.with_message(
                "[Database] - lock transiente ao limpar concluídos/falhados: database is locked")
            .size(),
        5u);
    release_lock();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "1");
}

TEST_F(ClearFinished, OtherFailuresAreNotRepeated) {
    add_upload({.id = "d", .status = "done"});
    // RAISE supplies the message of a full disk without filling one, and ABORT undoes the delete.
    exec(
        "CREATE TRIGGER full BEFORE DELETE ON uploads BEGIN SELECT RAISE(ABORT, 'database or disk "
        "is full'); END");
    LogCapture logs;
    auto n = clear("t1");
    ASSERT_FALSE(n);
    // The text has no count of attempts, unlike the one for a database that stays locked, because
    // only one was made.
    EXPECT_EQ(n.error(), "Erro ao limpar queue: Erro ao limpar: database or disk is full");
    EXPECT_TRUE(sleeps_ms().empty());
    // The busy test also takes a full disk: a warning, but no second attempt.
    auto ev = logs.with_message(
        "[Database] - lock transiente ao limpar concluídos/falhados: database or disk is full");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, log::Level::Warn);

    // With the pool closed the error comes back as it is, without the prefix the other failures
    // get.
    pool_.reset();
    db::clear_db_pool();
    auto closed = clear("t1");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), std::string(db::kNotInitialized));
}

// Each file has at most one monitoring row under test, and its status after the delete tells
// whether the file was taken to have no uploads left.
class DeleteFailed : public QueueDb {
  protected:
    // An upload of `file` for t1 and the file's monitoring row.
    void upload_of(std::int64_t file, const std::string& id, const std::string& status) {
        add_upload({.id = id, .status = status, .file_id = file});
    }
    // Adds the file and its monitoring row for t1 and returns the file's id. OR IGNORE leaves a
    // row that already exists as it is.
    std::int64_t monitored_file(const std::string& name, const std::string& mf_status = "valid") {
        const auto id = add_file(name, "photo");
        exec(
            fmt::format("INSERT OR IGNORE INTO monitoring_files (file_id, target_id, root_path, "
                        "status) VALUES ({}, "
                        "'t1', '/photos', '{}')",
                        id, mf_status));
        return id;
    }
    std::string mf(std::int64_t file) {
        return scalar(fmt::format("SELECT status FROM monitoring_files WHERE file_id = {}", file));
    }
    std::string exists(const std::string& id) {
        return scalar("SELECT COUNT(*) FROM uploads WHERE id = ?1", id);
    }
};

// Each file covers one case of the rule: its monitoring row turns from valid to deleted only if
// the call removes the file's last upload.
TEST_F(DeleteFailed, MarksMonitoringRowsOnlyWhenNoOtherUploadStays) {
    const auto lone = monitored_file("lone.jpg");
    upload_of(lone, "lone", "failed");
    const auto kept_pending = monitored_file("kp.jpg");
    upload_of(kept_pending, "kp_failed", "failed");
    upload_of(kept_pending, "kp_pending", "pending");
    // kf_unlisted has failed too, but its id is not passed, so it stays and keeps the row valid.
    const auto kept_failed = monitored_file("kf.jpg");
    upload_of(kept_failed, "kf_listed", "cancelled");
    upload_of(kept_failed, "kf_unlisted", "failed");
    // Both uploads go in the same call. Neither may count as a remaining upload of the other, so
    // the row is marked deleted.
    const auto pair = monitored_file("pair.jpg");
    upload_of(pair, "pair_a", "failed");
    upload_of(pair, "pair_b", "cancelled");
    // The file loses its only upload, yet the status "duplicated" must not be overwritten.
    const auto dup = monitored_file("dup.jpg", "duplicated");
    upload_of(dup, "dup", "failed");
    // Both ids are passed, but done and pending uploads are not deleted by this call, so the file
    // keeps its uploads and its status.
    const auto open = monitored_file("open.jpg");
    upload_of(open, "open_done", "done");
    upload_of(open, "open_pending", "pending");

    auto n = db::delete_failed_uploads_batch(
        pool(), {"lone", "kp_failed", "kf_listed", "pair_a", "pair_b", "dup", "open_done",
                 "open_pending", "nobody"});
    ASSERT_TRUE(n) << n.error();
    // Of the nine ids, open_done and open_pending have the wrong status and "nobody" has no row,
    // which leaves six.
    EXPECT_EQ(*n, 6u);

    struct Expect {
        std::int64_t file;
        const char* status;
    };
    const Expect files[] = {{lone, "deleted"}, {kept_pending, "valid"}, {kept_failed, "valid"},
                            {pair, "deleted"}, {dup, "duplicated"},     {open, "valid"}};
    for (const auto& e : files) {
        SCOPED_TRACE(e.file);
        EXPECT_EQ(mf(e.file), e.status);
    }
    for (const char* gone : {"lone", "kp_failed", "kf_listed", "pair_a", "pair_b", "dup"})
        EXPECT_EQ(exists(gone), "0");
    for (const char* kept : {"kp_pending", "kf_unlisted", "open_done", "open_pending"})
        EXPECT_EQ(exists(kept), "1");
}

TEST_F(DeleteFailed, SixHundredInThreeBatches) {
    {
        auto conn = pool().get();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(db::exec(*conn, "BEGIN"));
        auto s = db::Statement::prepare(
            *conn,
            "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
            "VALUES (?1, 't1', 'a.jpg', '/a.jpg', 1, 'failed')");
        ASSERT_TRUE(s);
        for (int i = 0; i < 600; ++i) {
            s->bind(1, "f" + std::to_string(i));
            ASSERT_TRUE(s->run());
            s->reset();
        }
        ASSERT_TRUE(db::exec(*conn, "COMMIT"));
    }
    std::vector<std::uint64_t> deleted;
    // The test does the splitting: starts of 0, 250 and 500 give batches of 250, 250 and, cut off
    // at 600, 100.
    for (int start = 0; start < 600; start += 250) {
        std::vector<std::string> ids;
        for (int i = start; i < std::min(start + 250, 600); ++i)
            ids.push_back("f" + std::to_string(i));
        auto n = db::delete_failed_uploads_batch(pool(), ids);
        ASSERT_TRUE(n) << n.error();
        deleted.push_back(*n);
    }
    EXPECT_EQ(deleted, (std::vector<std::uint64_t>{250, 250, 100}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "0");
    // An empty list is valid input and deletes nothing.
    EXPECT_EQ(db::delete_failed_uploads_batch(pool(), {}), 0u);
}

// Six attempts with five waits, from 50 ms doubling to 800. The error names the marking of the
// monitoring rows, the step that comes before the delete, and afterwards both the upload and the
// mark are unchanged.
TEST_F(DeleteFailed, LockedDatabaseSixAttempts) {
    const auto file = monitored_file("a.jpg");
    upload_of(file, "u1", "failed");
    no_busy_wait();
    hold_write_lock();
    LogCapture logs;
    auto n = db::delete_failed_uploads_batch(pool(), {"u1"});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "Erro ao marcar monitoramentos limpos: database is locked");
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{50, 100, 200, 400, 800}));
    auto warns = logs.with_message("[uploads] Banco ocupado ao limpar falhas; tentando novamente");
    // One warning for each attempt that is followed by another. The sixth failure is returned as
    // the error instead.
    ASSERT_EQ(warns.size(), 5u);
    EXPECT_EQ(warns[0].target, "app::database::repositories::uploads_pagination");
    EXPECT_EQ(log::value_text(warns[4].field("attempt")->value), "5");
    EXPECT_EQ(log::value_text(warns[4].field("max_attempts")->value), "6");
    release_lock();
    EXPECT_EQ(exists("u1"), "1");
    EXPECT_EQ(mf(file), "valid");
}

// The lock is released during the first wait, so the second attempt succeeds. The closing log
// entry gives that attempt's number and the rows deleted.
TEST_F(DeleteFailed, LockedOnceThenDeleted) {
    upload_of(add_file("a.jpg", "photo"), "u1", "failed");
    no_busy_wait();
    hold_write_lock();
    ActingClock releasing(clock_, 1, [this] { release_lock(); });
    rt::set_app_clock(&releasing);
    LogCapture logs;
    auto n = db::delete_failed_uploads_batch(pool(), {"u1"});
    rt::set_app_clock(&clock_);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{50}));
    auto info = logs.with_message("[uploads] Limpeza de falhas concluída após retry");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(log::value_text(info[0].field("attempt")->value), "2");
    EXPECT_EQ(log::value_text(info[0].field("deleted_count")->value), "1");
}

TEST_F(DeleteFailed, FullDiskIsNotRetriedAndLeavesNothing) {
    const auto file = monitored_file("a.jpg");
    upload_of(file, "u1", "failed");
    // The trigger lets the marking through and stops only the delete, so the failure comes halfway
    // through the attempt.
    exec(
        "CREATE TRIGGER full BEFORE DELETE ON uploads BEGIN SELECT RAISE(ABORT, 'database or disk "
        "is full'); END");
    auto n = db::delete_failed_uploads_batch(pool(), {"u1"});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "Erro ao limpar uploads falhados: database or disk is full");
    EXPECT_TRUE(sleeps_ms().empty());
    EXPECT_EQ(mf(file), "valid");  // the marking of the same attempt was rolled back
    EXPECT_EQ(exists("u1"), "1");
}

TEST_F(DeleteFailed, CountsByOrigin) {
    exec(
        "INSERT INTO monitorings (id, target_id, root_path, status) VALUES (1, 't1', '/photos', "
        "'active')");
    struct Row {
        const char* status;
        bool monitored;
    };
    // Without a monitoring: 5 rows, of which 2 done and 1 failed. With one: 4 rows, of which 1
    // done and 2 failed. Cancelled, pending and uploading rows count only in the totals, which
    // gives {5, 2, 1, 4, 1, 2}.
    const Row rows[] = {{"done", false},      {"done", false},    {"failed", false},
                        {"cancelled", false}, {"pending", false}, {"done", true},
                        {"failed", true},     {"failed", true},   {"uploading", true}};
    int n = 0;
    for (const auto& r : rows) {
        const std::string id = "u" + std::to_string(n++);
        add_upload({.id = id, .status = r.status});  // no files row: counted all the same
        if (r.monitored) exec("UPDATE uploads SET monitoring_id = 1 WHERE id = '" + id + "'");
    }
    auto counts = db::count_uploads_by_origin();
    ASSERT_TRUE(counts) << counts.error().full_text();
    EXPECT_EQ(*counts, (db::UploadOriginCounts{5, 2, 1, 4, 1, 2}));

    pool_.reset();
    db::clear_db_pool();
    auto closed = db::count_uploads_by_origin();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, std::string(db::kNotInitialized));
}

// A failing count must not turn the whole answer into an error or stop the counts after it. Two
// uploads have no monitoring and s_done has one, so the totals are 2 and 1, while the four figures
// by status fall to 0.
TEST_F(DeleteFailed, ACountWhoseStatementFailsIsZeroAndTheNextStillRuns) {
    exec(
        "INSERT INTO monitorings (id, target_id, root_path, status) VALUES (1, 't1', '/photos', "
        "'active')");
    add_upload({.id = "m_done", .status = "done"});
    add_upload({.id = "m_failed", .status = "failed"});
    add_upload({.id = "s_done", .status = "done"});
    exec("UPDATE uploads SET monitoring_id = 1 WHERE id = 's_done'");
    // Every statement that filters on the status now fails; the totals still read.
    exec("ALTER TABLE uploads RENAME COLUMN status TO state");
    auto counts = db::count_uploads_by_origin();
    ASSERT_TRUE(counts) << counts.error().full_text();
    EXPECT_EQ(*counts, (db::UploadOriginCounts{2, 0, 0, 1, 0, 0}));
}

}  // namespace
}  // namespace orvane::testing
