/*
 * Checks what completing an upload writes: the "done" row, the photo and video counters of the
 * target and its folder, the media row, and optional log and metric rows. The fixture seeds target
 * t1 with one folder; a test queues an upload, completes it through one of the db entry points and
 * reads the tables back as joined text. The direct call, the call with extra rows and the batched
 * call are held to the same counting rules. Failures are provoked with SQLite triggers or a held
 * write lock, and the last test covers repeating a write that met a full disk.
 */
#include <gtest/gtest.h>

#include "database/repositories/uploads/completion_records.hpp"
#include "database/repositories/uploads/outcome_rewrite.hpp"
#include "database/repositories/uploads/target_midias_cache.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "queue_fixture.hpp"
#include "shared/async/runtime.hpp"
#include "shared/app_flags.hpp"
#include "support/log_capture.hpp"

namespace orvane::testing {
namespace {

// Both texts must match what the repository logs. If one were reworded there, the checks that it
// is absent would pass without testing anything; only the tests that expect it once would notice.
constexpr const char* kNoMetrics =
    "⚠️ [Database] - target_metrics não encontrado ao incrementar contador";
constexpr const char* kNoFolder =
    "[Database] - target_folders não encontrado ao incrementar contador (folder pode ter sido "
    "deletado)";

// Each test starts from totals 10/20 for t1 and 0/0 for its folder, so an expected "11/20 1/0"
// reads as exactly one photo counted in both places.
class Completion : public QueueDb {
  protected:
    void SetUp() override {
        QueueDb::SetUp();
        // Two different totals above zero tell an increment from an overwrite, and a photo count
        // from a video count.
        exec(
            "INSERT INTO target_metrics (target_id, total_fotos, total_videos) VALUES ('t1', 10, "
            "20)");
        // One folder carries two remote ids: 501 is matched for photos and 601 for videos. The
        // folder's own counts are not given here and start at zero.
        exec(
            "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto, "
            "remote_id_video) "
            "VALUES ('t1', 'Festa', 'Festa', 501, 601)");
    }

    // An "uploading" upload of a new file.
    void upload(const std::string& id, const std::string& name,
                const std::optional<std::string>& media, std::optional<std::int64_t> folder,
                const std::string& target = "t1", const std::string& status = "uploading") {
        // The files row comes first because the upload refers to it by id. The media type goes
        // into both rows, and a missing one stays missing in both.
        const auto file_id = add_file(name, media);
        add_upload({.id = id,
                    .target_id = target,
                    .status = status,
                    .file_id = file_id,
                    .folder_id = folder,
                    .media_type = media,
                    .file_name = name});
    }

    // Gives "photos/videos" of the target, a space, then "photos/videos" of the folder, for
    // example "11/20 1/0". It reads t1 only, so uploads for other targets do not show here.
    std::string counters() {
        return scalar(
                   "SELECT total_fotos || '/' || total_videos FROM target_metrics WHERE target_id "
                   "= 't1'") +
               " " +
               scalar(
                   "SELECT quantidade_fotos || '/' || quantidade_videos FROM target_folders WHERE "
                   "target_id = 't1'");
    }
    // Gives "folder|remote id|media type" of t1's media row for that file name. In SQL, joining
    // text with NULL gives NULL, so ifnull keeps a row without a remote id readable as
    // "501|NULL|photo".
    std::string midia(const std::string& name) {
        return scalar(
            "SELECT folder_id || '|' || ifnull(remote_id, 'NULL') || '|' || media_type FROM "
            "target_midias "
            "WHERE target_id = 't1' AND file_name = ?1",
            name);
    }
};

// The cases run in order against one database, so the expected counters add up from row to row.
// Inserting, removing or moving a case changes the counters expected of the ones after it.
TEST_F(Completion, CountsAndRecordsByMediaAndFolder) {
    struct Case {
        const char* name;
        const char* file;
        std::optional<std::string> media;
        std::optional<std::int64_t> folder;
        std::int64_t remote_id;
        const char* counters_after;
        const char* midia_after;
        bool folder_missing_event;
    };
    // From 10/20 0/0 the first photo gives 11/20 1/0. The root video raises only the target total,
    // to 11/21 1/0, and its media row gets folder 0. The video in folder 601 then raises both, to
    // 11/22 1/1. Folder 777 matches no row, so the target total still goes from 15 to 16 while the
    // folder stays at 5/1 and the missing folder is logged.
    const Case cases[] = {
        {"photo in a known folder", "a.jpg", "photo", 501, 9001, "11/20 1/0", "501|9001|photo",
         false},
        {"video at the root", "b.mp4", "video", std::nullopt, 9002, "11/21 1/0", "0|9002|video",
         false},
        {"video in a known folder", "c.mov", "video", 601, 9003, "11/22 1/1", "601|9003|video",
         false},
        {"photo with remote id 0", "d.jpg", "photo", 501, 0, "12/22 2/1", "501|NULL|photo", false},
        {"negative remote id", "e.jpg", "photo", 501, -4, "13/22 3/1", "501|NULL|photo", false},
        {"other counts as photo, no media row", "f.heic", "other", 501, 9004, "14/22 4/1", "<none>",
         false},
        {"missing media type counts as photo", "g.jpg", std::nullopt, 501, 9005, "15/22 5/1",
         "501|9005|photo", false},
        {"unknown remote folder", "h.jpg", "photo", 777, 9006, "16/22 5/1", "777|9006|photo", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "u" + std::to_string(n++);
        upload(id, c.file, c.media, c.folder);
        // Created anew for each case, so an event logged by an earlier case cannot satisfy or
        // spoil the counts below.
        LogCapture logs;
        auto r = db::mark_upload_completed(id, c.remote_id);
        ASSERT_TRUE(r) << r.error();
        // The uploads row keeps the remote id as given, even 0 or -4, while the media row stores
        // NULL for those two.
        EXPECT_EQ(scalar("SELECT status || '|' || progress || '|' || remote_id || '|' || "
                         "(uploaded_at IS NOT NULL) "
                         "FROM uploads WHERE id = ?1",
                         id),
                  "done|100|" + std::to_string(c.remote_id) + "|1");
        EXPECT_EQ(counters(), c.counters_after);
        EXPECT_EQ(midia(c.file), c.midia_after);
        EXPECT_EQ(logs.with_message(kNoFolder).size(), c.folder_missing_event ? 1u : 0u);
        EXPECT_TRUE(logs.with_message(kNoMetrics).empty());
    }
}

// Storing NULL instead of 0 matters here: with 0 as a real id, both photos would claim the same
// remote item in folder 501.
TEST_F(Completion, PhotosWithoutRemoteIdAreKeptApart) {
    // The service gives every photo remote id 0: two photos of one folder are two media rows.
    upload("u1", "a.jpg", "photo", 501);
    upload("u2", "b.jpg", "photo", 501);
    ASSERT_TRUE(db::mark_upload_completed("u1", 0));
    ASSERT_TRUE(db::mark_upload_completed("u2", 0));
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM target_midias WHERE target_id = 't1' AND folder_id = 501"),
        "2");
    EXPECT_EQ(counters(), "12/20 2/0");
}

// Neither a missing metrics row nor a media row that is already there may stop the completion. The
// target t3 gets no target_metrics row, so the total cannot be raised and one event is logged
// instead.
TEST_F(Completion, MissingMetricsRowAndExistingMediaRow) {
    add_target("t3");
    exec(
        "INSERT INTO target_midias (target_id, file_name, folder_id, remote_id, media_type, "
        "synced_at) "
        "VALUES ('t3', 'a.jpg', 0, 42, 'photo', '2020-01-01 00:00:00')");
    // An upload without a folder is recorded under folder 0, so this one meets the row inserted
    // above for the same target, file name and folder.
    upload("u1", "a.jpg", "photo", std::nullopt, "t3");
    LogCapture logs;
    ASSERT_TRUE(db::mark_upload_completed("u1", 77));
    EXPECT_EQ(logs.with_message(kNoMetrics).size(), 1u);
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'u1'"), "done");
    // The earlier row stays as it was.
    EXPECT_EQ(
        scalar("SELECT remote_id || '|' || synced_at FROM target_midias WHERE target_id = 't3'"),
        "42|2020-01-01 00:00:00");
}

// The file has already reached the service when completion is called, so "done" replaces
// "cancelled" and the file is counted like any other.
TEST_F(Completion, CancelledWhileSendingStillCompletes) {
    upload("u1", "a.jpg", "photo", 501, "t1", "cancelled");
    ASSERT_TRUE(db::mark_upload_completed("u1", 5));
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'u1'"), "done");
    EXPECT_EQ(counters(), "11/20 1/0");
}

// A repeated completion succeeds without changing anything: the first remote id (5, not 6), the
// first upload time, the counters and the single media row all stay.
TEST_F(Completion, SecondCompletionDoesNotCountAgain) {
    upload("u1", "a.jpg", "photo", 501);
    ASSERT_TRUE(db::mark_upload_completed("u1", 5));
    const std::string first_upload_time = scalar("SELECT uploaded_at FROM uploads WHERE id = 'u1'");
    auto again = db::mark_upload_completed("u1", 6);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(counters(), "11/20 1/0");
    EXPECT_EQ(scalar("SELECT remote_id FROM uploads WHERE id = 'u1'"), "5");
    EXPECT_EQ(scalar("SELECT uploaded_at FROM uploads WHERE id = 'u1'"), first_upload_time);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM target_midias WHERE target_id = 't1'"), "1");
}

// A status of "done" alone must not be taken as proof that the upload was counted. Here
// update_status sets it without touching counters or media rows, and the completion that follows
// still has to write both.
TEST_F(Completion, DoneByAPlainStatusWriteIsStillCounted) {
    upload("u1", "a.jpg", "photo", 501);
    ASSERT_TRUE(db::update_status(pool(), "u1", "done", 100, std::nullopt));
    ASSERT_TRUE(db::mark_upload_completed("u1", 5));
    EXPECT_EQ(counters(), "11/20 1/0");
    EXPECT_EQ(midia("a.jpg"), "501|5|photo");
}

// Completion first reads the upload's data, and when that read finds nothing it must stop before
// any write. An upload seeded without a file and an id with no row at all end in the same "no
// rows" error.
TEST_F(Completion, ReadFailuresWriteNothing) {
    add_upload({.id = "nofile", .status = "uploading"});
    for (const char* id : {"nofile", "missing"}) {
        SCOPED_TRACE(id);
        LogCapture logs;
        auto r = db::mark_upload_completed(id, 5);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  std::string("buscar dados do upload ") + id + ": Query returned no rows");
        EXPECT_EQ(logs.with_message("[Database] - erro SQL").size(), 1u);
        // No recorded pause means the failure was not retried; waiting would not make the row
        // appear.
        EXPECT_TRUE(sleeps_ms().empty());
    }
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'nofile'"), "uploading");
    EXPECT_EQ(counters(), "10/20 0/0");
}

// By the time the media insert is refused, the status and counters may already have been changed
// inside the transaction, so their old values afterwards prove the rollback.
TEST_F(Completion, FailedStatementRollsBackTheWholeAttempt) {
    upload("u1", "a.jpg", "photo", 501);
    // The last write of the attempt fails: nothing of the attempt may remain.
    exec(
        "CREATE TRIGGER refuse_media BEFORE INSERT ON target_midias BEGIN SELECT RAISE(ABORT, 'sem "
        "espaço'); END");
    LogCapture logs;
    auto r = db::mark_upload_completed("u1", 5);
    ASSERT_FALSE(r);
    // The error is the name of the failed step with the upload id, followed by the text raised by
    // the trigger.
    EXPECT_EQ(r.error(), "registrar em target_midias para upload u1: sem espaço");
    auto ev = logs.with_message("[Database] - erro SQL");
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_NE(ev[0].field("meta"), nullptr);
    // The logged event must carry the values needed to trace the failure, in this exact key order,
    // since the whole JSON text is compared.
    EXPECT_EQ(
        log::value_text(ev[0].field("meta")->value),
        R"({"upload_id":"u1","target_id":"t1","media_type":"photo","folder_id":501,"remote_id":5})");
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'u1'"), "uploading");
    EXPECT_EQ(counters(), "10/20 0/0");
}

// The cache holds the file names of a folder. Dropping it on a failed completion would be
// needless, and not dropping it after a commit would hide the new file from later lookups.
TEST_F(Completion, CacheDroppedOnlyAfterACommit) {
    auto& cache = db::TargetMidiasCache::global();
    upload("u1", "a.jpg", "photo", 501);
    upload("u2", "b.jpg", "photo", 501);
    // This first lookup loads the names for folder 501 before a.jpg has a media row. Without it,
    // the later "true" could come from a first load and would say nothing about dropping the
    // cache.
    ASSERT_EQ(cache.contains_file("t1", 501, "a.jpg"), false);

    ASSERT_TRUE(db::mark_upload_completed("u1", 5));
    EXPECT_EQ(cache.contains_file("t1", 501, "a.jpg"), true);

    // A write that never commits leaves the cached names as they were.
    exec(
        "INSERT INTO target_midias (target_id, file_name, folder_id, media_type) VALUES ('t1', "
        "'z.jpg', 501, "
        "'photo')");
    // The row for z.jpg was inserted behind the cache's back, so it works as a marker: it stays
    // invisible for as long as the cached set is kept, and would appear after a reload.
    ASSERT_EQ(cache.contains_file("t1", 501, "z.jpg"), false);  // still the cached set
    no_busy_wait();
    // With the lock held elsewhere the completion cannot begin its writes. It pauses four times,
    // 25, 67, 103 and 220 ms, and then gives back the lock error.
    hold_write_lock();
    auto r = db::mark_upload_completed("u2", 6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "marcar upload u2 como concluído: database is locked");
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{25, 67, 103, 220}));
    // Still false, so the failed completion did not drop the cached set; a reload would have found
    // z.jpg.
    EXPECT_EQ(cache.contains_file("t1", 501, "z.jpg"), false);
    release_lock();
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'u2'"), "uploading");
}


// The "done" row with its log entry and metric row, as one upload's completion writes them.
db::CompletionRecords records_for(const std::string& upload_id, bool log, bool metric) {
    // A row that is not asked for stays empty in the records, and its outcome in the result is
    // then empty too. The metric names session s1, so the tests that ask for one insert that
    // session first.
    db::CompletionRecords r;
    if (log) {
        records::LogRow row;
        row.id = "log-" + upload_id;
        row.event_type = "upload.completed";
        row.level = "info";
        row.message = "Upload concluído: a.jpg";
        row.details = "{}";
        row.target_id = "t1";
        row.upload_id = upload_id;
        row.created_at = "2026-01-01T00:00:00Z";
        r.log = row;
    }
    // The metric is filled by position, so its values must follow the order of the struct's
    // fields.
    if (metric)
        r.metric = db::UploadMetric{upload_id, "s1", "t1", 3, "a.jpg", 200000, "photo", "2026-01-01 00:00:00",
                                    "2026-01-01 00:00:01", 1000, 200000, 200000.0, 1, "success", std::nullopt};
    return r;
}

// The log and metric rows are extras: when one is refused, the completion and the other row are
// still committed, and the refusal is reported only in that row's own outcome.
TEST_F(Completion, RowsOfTheCompletionGoInItsTransaction) {
    exec("INSERT INTO upload_sessions (id, started_at) VALUES ('s1', '2026-01-01 00:00:00')");
    struct Case {
        const char* name;
        const char* refuse;  // a trigger that refuses one kind of row, or none
        bool log, metric;
        const char* log_outcome;     // "ok", the failure text, or "" when not asked
        const char* metric_outcome;  // the same for the metric row
        const char* rows_after;      // done / logs / metrics of the upload
    };
    // With a refused log entry, for example, the upload is done, no log row exists and the metric
    // row does: "done 0 1".
    const Case cases[] = {
        {"both rows", nullptr, true, true, "ok", "ok", "done 1 1"},
        {"no session: no metric row", nullptr, true, false, "ok", "", "done 1 0"},
        {"refused log entry", "logs", true, true, "Erro ao inserir log: sem espaço", "ok", "done 0 1"},
        {"refused metric row", "upload_metrics", true, true, "ok", "Erro ao registrar métrica: sem espaço",
         "done 1 0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "u" + std::to_string(++n);
        // The upload is queued before the trigger exists, so only the completion can run into it.
        upload(id, "f" + std::to_string(n) + ".jpg", "photo", 501);
        if (c.refuse)
            exec(std::string("CREATE TRIGGER refuse_row BEFORE INSERT ON ") + c.refuse +
                 " BEGIN SELECT RAISE(ABORT, 'sem espaço'); END");
        auto r = db::mark_upload_completed_with(id, 5, records_for(id, c.log, c.metric));
        // Dropped before the assertions, because the next case creates a trigger of the same name
        // and must not inherit this refusal.
        if (c.refuse) exec("DROP TRIGGER refuse_row");
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(r->has_value());
        // Three results are told apart: an empty optional gives "" (not asked for), a success
        // gives "ok", and a failure gives its error text.
        auto outcome = [](const std::optional<std::expected<void, std::string>>& o) {
            return !o ? std::string() : *o ? std::string("ok") : o->error();
        };
        EXPECT_EQ(outcome((*r)->log), c.log_outcome);
        EXPECT_EQ(outcome((*r)->metric), c.metric_outcome);
        EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = ?1", id) + " " +
                      scalar("SELECT COUNT(*) FROM logs WHERE upload_id = ?1", id) + " " +
                      scalar("SELECT COUNT(*) FROM upload_metrics WHERE upload_id = ?1", id),
                  c.rows_after);
    }
    // Four completed photos raise 10/20 0/0 to 14/20 4/0, so the two cases with a refused row are
    // counted as well.
    EXPECT_EQ(counters(), "14/20 4/0");
}

// The reverse of the case above: when the completion itself fails, the log and metric rows that
// came with it are rolled back too.
TEST_F(Completion, RowsWithAFailedCompletionWriteNothing) {
    exec("INSERT INTO upload_sessions (id, started_at) VALUES ('s1', '2026-01-01 00:00:00')");
    upload("u1", "a.jpg", "photo", 501);
    exec(
        "CREATE TRIGGER refuse_media BEFORE INSERT ON target_midias BEGIN SELECT RAISE(ABORT, 'sem "
        "espaço'); END");
    auto r = db::mark_upload_completed_with("u1", 5, records_for("u1", true, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "registrar em target_midias para upload u1: sem espaço");
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'u1'"), "uploading");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM logs") + " " + scalar("SELECT COUNT(*) FROM upload_metrics"), "0 0");

    // Completed already: the rows of the second completion are still written, the counters not.
    exec("DROP TRIGGER refuse_media");
    // This plain completion counts the upload and writes no log or metric row, so the single rows
    // found at the end come from the second call.
    ASSERT_TRUE(db::mark_upload_completed("u1", 5));
    auto again = db::mark_upload_completed_with("u1", 5, records_for("u1", true, true));
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(counters(), "11/20 1/0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM logs") + " " + scalar("SELECT COUNT(*) FROM upload_metrics"), "1 1");
}

// Shared with other writes, the completion writes what it writes on its own: the counters once,
// the rows of a second completion without them, and a missing upload's failure text.
TEST_F(Completion, InABatchTheCompletionWritesWhatItWritesAlone) {
    exec("INSERT INTO upload_sessions (id, started_at) VALUES ('s1', '2026-01-01 00:00:00')");
    upload("u1", "a.jpg", "photo", 501);
    rt::Runtime runtime(2, 2);
    // Runs the batched completion on the runtime and blocks until it is finished, so the tables
    // can be read straight after it returns.
    auto complete = [&](const std::string& id) {
        return rt::block_on(runtime.executor(), db::mark_upload_completed_in_batch(pool(), id, 5, records_for(id, true, true)));
    };
    auto first = complete("u1");
    ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error());
    EXPECT_TRUE((*first)->log && *(*first)->log);
    EXPECT_TRUE((*first)->metric && *(*first)->metric);
    EXPECT_EQ(scalar("SELECT status || ' ' || remote_id FROM uploads WHERE id = 'u1'"), "done 5");
    EXPECT_EQ(counters(), "11/20 1/0");
    EXPECT_EQ(midia("a.jpg"), "501|5|photo");

    LogCapture logs;
    // records_for builds the same log id, "log-u1", on each call. Emptying the table lets the
    // second completion insert its entry again.
    exec("DELETE FROM logs");
    auto again = complete("u1");
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(counters(), "11/20 1/0");
    // One log row is left after the delete and the new insert, but there are two metric rows,
    // because the first completion's was kept.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM logs") + " " + scalar("SELECT COUNT(*) FROM upload_metrics"), "1 2");
    EXPECT_EQ(logs.with_message("[Database] upload já concluído; contadores mantidos").size(), 1u);

    auto missing = complete("nope");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("buscar dados do upload nope"), std::string::npos) << missing.error();
}

// The object is stored and registered when its "done" write meets a full disk: the completion is
// kept and written again after growing pauses until it lands, counted once; a failure of another
// kind is not repeated.
TEST_F(Completion, ACompletionThatMeetsAFullDiskIsWrittenAgainUntilItLands) {
    upload("u1", "a.jpg", "photo", 501);
    // The trigger only imitates a full disk through its message, so the retry must recognise the
    // condition by the error text. It refuses both final statuses, so the upload can be neither
    // completed nor failed meanwhile.
    exec("CREATE TRIGGER full BEFORE UPDATE OF status ON uploads WHEN NEW.status IN ('done', 'failed') BEGIN "
         "SELECT RAISE(ABORT, 'database or disk is full'); END");
    auto first = db::mark_upload_completed("u1", 9001);
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().find("database or disk is full"), std::string::npos) << first.error();
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'u1'"), "uploading");

    // The flag and the recorded pauses are reset so that the checks below see only what the
    // repeated writes do, not what the first failure left.
    disk_full_flag().store(false);
    clock_.clear_sleeps();
    int attempts = 0;
    std::function<std::expected<void, std::string>()> write = [&] {
        // The disk "gets room" on the third call: two more writes fail, then the trigger is gone
        // and the same call succeeds.
        if (++attempts == 3) exec("DROP TRIGGER full");
        return db::mark_upload_completed("u1", 9001);
    };
    rt::Runtime runtime{1, 2};
    LogCapture logs;
    // The first error is handed over as an attempt already made, so three further writes make the
    // success number 4 in the log message.
    auto landed = rt::block_on(runtime.executor(),
                               db::write_outcome_until_landed("queue.mark_upload_completed", first.error(),
                                                              db::current_db_generation(), write));
    ASSERT_TRUE(landed) << landed.error();
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(scalar("SELECT status || '|' || remote_id FROM uploads WHERE id = 'u1'"), "done|9001");
    EXPECT_EQ(counters(), "11/20 1/0");
    EXPECT_FALSE(disk_full_flag().load()) << "the landed write lowers the flag";
    // Pauses of 250 ms, then 500 ms (besides the write retry's own inside each attempt).
    std::int64_t paused = 0;
    for (auto ms : sleeps_ms()) paused += ms;
    // Only a lower bound is checked, since the sum also holds the pauses of the write retry within
    // each attempt.
    EXPECT_GE(paused, 750);
    EXPECT_EQ(logs.with_message("[Worker] Resultado do upload gravado na tentativa 4").size(), 1u);

    // A write that cannot succeed by waiting is given back at once, untried.
    int tried = 0;
    // This writer would succeed if it were called, so an error result together with tried at 0
    // shows that it was never reached.
    std::function<std::expected<void, std::string>()> never = [&]() -> std::expected<void, std::string> {
        ++tried;
        return {};
    };
    auto refused = rt::block_on(runtime.executor(),
                                db::write_outcome_until_landed("queue.mark_upload_completed",
                                                               "Upload u9 não encontrado ao tentar marcar como concluído",
                                                               db::current_db_generation(), never));
    ASSERT_FALSE(refused);
    EXPECT_EQ(tried, 0);
    // Nor is anything written once another database has been opened.
    auto other = rt::block_on(runtime.executor(),
                              db::write_outcome_until_landed("queue.mark_upload_completed", "database or disk is full",
                                                             db::current_db_generation() + 1, never));
    // The call was given a generation one above the current one, so the outcome belongs to another
    // database than the one open now and is dropped, although a full disk would otherwise be worth
    // waiting for.
    ASSERT_FALSE(other);
    EXPECT_EQ(tried, 0);
    // Lowered again so that the tests that follow do not start with a full disk reported.
    disk_full_flag().store(false);
}

}  // namespace
}  // namespace orvane::testing
