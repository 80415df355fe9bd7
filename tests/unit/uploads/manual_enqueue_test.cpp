/*
 * Checks how a chunk of hand-picked files is stored for one target: a files row and a pending
 * upload for each, with duplicates and refused files reported apart. Helpers build the picked
 * files and reach the pooled connections, the tests pass a chunk to persist_chunk, and its counts,
 * duplicates and checksum requests are compared with the tables. A refused file costs only itself,
 * while a lock or a full disk undoes the whole attempt, and only the lock leads to another one. A
 * last test, which needs no database, checks the UTC time text.
 */
#include <gtest/gtest.h>

#include <set>

#include "database/repositories/uploads/manual_enqueue.hpp"
#include "shared/utc_time.hpp"
#include "queue_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvane::testing {
namespace {

// The MIME type and extension are fixed whatever the name says, so a test that wants a refused
// file has to pass a different media type. Passing nullptr leaves the media type unset.
db::ManualUploadFile picked(const std::string& name, std::int64_t size = 1000,
                            const char* media = "photo") {
    db::ManualUploadFile f;
    f.path = "/home/u/Fotos/" + name;
    f.file.full_path = "/home/u/Fotos/" + name;
    f.file.directory_path = "/home/u/Fotos";
    f.file.file_name = name;
    f.file.file_mime = "image/jpeg";
    f.file.file_extension = "jpg";
    f.file.media_type = media ? std::optional<std::string>(media) : std::nullopt;
    f.file.file_size = size;
    return f;
}

// Numbers start at `from` and are padded to three digits: picked_many(3, 10) gives IMG_010.jpg to
// IMG_012.jpg. The 50th file of a chunk that starts at 0 is therefore IMG_049.jpg.
std::vector<db::ManualUploadFile> picked_many(int n, int from = 0) {
    std::vector<db::ManualUploadFile> out;
    for (int i = from; i < from + n; ++i) out.push_back(picked(fmt::format("IMG_{:03}.jpg", i)));
    return out;
}

// Runs `fn` on every pooled connection the store may take.
void on_pooled_connections(db::DbPool& pool, const std::function<void(sqlite3*)>& fn) {
    // The connections are kept until the loop ends, because one that was returned early could be
    // handed out again and another would be missed.
    std::vector<db::PooledConnection> held;
    for (int i = 0; i < 4; ++i) {
        auto c = pool.get();
        ASSERT_TRUE(c) << c.error();
        fn(*c);
        held.push_back(std::move(*c));
    }
}

using ManualEnqueue = QueueDb;

TEST_F(ManualEnqueue, HundredNewFiles) {
    auto r = db::persist_chunk(pool(), picked_many(100), "t1", 55, std::string("Festa"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->success_count, 100u);
    EXPECT_EQ(r->error_count, 0u);
    EXPECT_TRUE(r->duplicates.empty());
    // Each stored upload asks for a checksum, and the request must name the very rows that were
    // written; the loop below looks both ids up in the tables.
    ASSERT_EQ(r->checksum_requests.size(), 100u);

    std::set<std::string> ids;
    for (const auto& m : r->checksum_requests) {
        ASSERT_TRUE(m.upload_id.has_value());
        ids.insert(*m.upload_id);
        EXPECT_EQ(m.target_id, "t1");
        EXPECT_EQ(m.root_path, std::nullopt);
        // The id is UUID text: 36 characters with the version digit at index 14, after eight
        // digits, a dash, four digits and a dash.
        EXPECT_EQ(m.upload_id->size(), 36u);
        EXPECT_EQ((*m.upload_id)[14], '4');
        EXPECT_EQ(scalar("SELECT file_id FROM uploads WHERE id = ?1", m.upload_id.value_or("")),
                  std::to_string(m.file_id));
        EXPECT_EQ(scalar("SELECT full_path FROM files WHERE id = " + std::to_string(m.file_id)),
                  m.file_path);
    }
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads WHERE status = 'pending' AND target_id = 't1' "
                     "AND folder_id = 55 "
                     "AND folder_name = 'Festa' AND progress = 0 AND retries = 0 AND "
                     "retryable_error = 1 AND "
                     "monitoring_id IS NULL AND error IS NULL AND discovered_at LIKE '%+00:00'"),
              "100");
}

// An earlier upload blocks a new one by file id or by path, unless it failed or was cancelled. The
// same file may also appear twice within one chunk, and then only its first copy is stored.
TEST_F(ManualEnqueue, DuplicatesByFileAndByPath) {
    // Earlier uploads of t1: one done, one failed, one cancelled, and an upload row of another file
    // id at the path of "path.jpg".
    ASSERT_TRUE(db::persist_chunk(
        pool(), {picked("done.jpg"), picked("failed.jpg"), picked("cancelled.jpg")}, "t1",
        std::nullopt, std::nullopt));
    exec("UPDATE uploads SET status = 'done' WHERE file_name = 'done.jpg'");
    exec("UPDATE uploads SET status = 'failed' WHERE file_name = 'failed.jpg'");
    exec("UPDATE uploads SET status = 'cancelled' WHERE file_name = 'cancelled.jpg'");
    add_upload({.id = "by_path", .file_name = "path.jpg", .file_path = "/home/u/Fotos/path.jpg"});
    // Puts a wrong size in the files row, so that 2000 can later be seen to come from the
    // duplicate's refresh.
    exec("UPDATE files SET file_size = 1 WHERE file_name = 'done.jpg'");

    // The negative size shows two treatments: the duplicate report gives 0, while the uploads row
    // keeps -5.
    auto twice = picked("twice.jpg", -5);
    auto r = db::persist_chunk(pool(),
                               {twice, twice, picked("done.jpg", 2000), picked("failed.jpg"),
                                picked("cancelled.jpg"), picked("path.jpg")},
                               "t1", std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->success_count, 3u);  // twice (first copy), failed, cancelled
    // Duplicates come back in the order of the input: the second twice.jpg, then done.jpg, then
    // path.jpg.
    ASSERT_EQ(r->duplicates.size(), 3u);
    EXPECT_EQ(r->duplicates[0],
              (db::ManualDuplicate{"twice.jpg", "/home/u/Fotos/twice.jpg", 0, "t1"}));
    EXPECT_EQ(r->duplicates[1].file_name, "done.jpg");
    EXPECT_EQ(r->duplicates[2].file_name, "path.jpg");
    // A duplicate still refreshes its files row.
    EXPECT_EQ(scalar("SELECT file_size FROM files WHERE file_name = 'done.jpg'"), "2000");
    // The old failed row is kept as history and the new upload is added beside it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads WHERE file_name = 'failed.jpg'"), "2");
    EXPECT_EQ(scalar("SELECT file_size FROM uploads WHERE file_name = 'twice.jpg'"), "-5");

    // The same file for another target is a new upload.
    auto other = db::persist_chunk(pool(), {picked("done.jpg")}, "t2", std::nullopt, std::nullopt);
    // The duplicate check is limited to one target, so the upload already done for t1 does not
    // stand in the way of t2.
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->success_count, 1u);
    EXPECT_TRUE(other->duplicates.empty());
}

// One bad file must not cost the rest of the chunk. The refusal may come at the files insert, as
// for b.gif, or at the uploads insert, as for an unknown target.
TEST_F(ManualEnqueue, RefusedFilesAreSkippedAndCounted) {
    LogCapture logs;
    auto r =
        db::persist_chunk(pool(), {picked("a.jpg"), picked("b.gif", 10, "gif"), picked("c.jpg")},
                          "t1", std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->success_count, 2u);
    EXPECT_EQ(r->error_count, 1u);
    EXPECT_EQ(logs.with_message("Erro ao inserir em files, ignorando arquivo").size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "2");

    // No targets row: every insert fails on the foreign key, the files rows stay, the call
    // succeeds.
    auto unknown =
        db::persist_chunk(pool(), picked_many(3, 10), "nobody", std::nullopt, std::nullopt);
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_EQ(unknown->success_count, 0u);
    EXPECT_EQ(unknown->error_count, 3u);
    EXPECT_TRUE(unknown->checksum_requests.empty());
    // The three files IMG_010 to IMG_012 stay although none of their uploads could be inserted, so
    // a files row without an upload is a normal state.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE file_name LIKE 'IMG_01%'"), "3");
    EXPECT_EQ(logs.with_message("[Database] - deu erro ao inserir item de upload manual").size(),
              3u);
    EXPECT_EQ(logs.with_message("Erro ao inserir em uploads, ignorando arquivo").size(), 3u);
}

// The lock strikes when 49 uploads of the attempt are already inserted. The retry must start again
// from an empty transaction, or those rows would be doubled or met as duplicates.
TEST_F(ManualEnqueue, LockAtTheFiftiethFileRewritesTheChunk) {
    // A lock that appears once, at the 50th insert of the first attempt.
    static std::atomic<int> lock_shots;
    // The counter is static because the SQL function is a plain function pointer and cannot
    // capture. fetch_sub returns the old value, so the first call sees 1 and fails, and later
    // calls see 0 or less and succeed.
    lock_shots = 1;
    // SQL functions and temporary triggers belong to a single connection, and the store may take
    // any from the pool, so both are installed on each of them.
    on_pooled_connections(pool(), [](sqlite3* db) {
        sqlite3_create_function(
            db, "inject_lock", 0, SQLITE_UTF8, nullptr,
            [](sqlite3_context* ctx, int, sqlite3_value**) {
                // The function reports a general SQL error that merely carries this message, so
                // the retry has to recognise the lock by its text.
                if (lock_shots.fetch_sub(1) > 0)
                    sqlite3_result_error(ctx, "database is locked", -1);
                else
                    sqlite3_result_int(ctx, 0);
            },
            nullptr, nullptr);
    });
    exec(
        "CREATE TEMP TRIGGER IF NOT EXISTS lock_at_50 BEFORE INSERT ON uploads "
        "WHEN NEW.file_name = 'IMG_049.jpg' BEGIN SELECT inject_lock(); END");
    // IF NOT EXISTS lets this run on a connection that already has the trigger.
    on_pooled_connections(pool(), [](sqlite3* db) {
        auto made =
            db::exec(db,
                     "CREATE TEMP TRIGGER IF NOT EXISTS lock_at_50 BEFORE INSERT ON uploads "
                     "WHEN NEW.file_name = 'IMG_049.jpg' BEGIN SELECT inject_lock(); END");
        ASSERT_TRUE(made) << made.error();
    });

    auto r = db::persist_chunk(pool(), picked_many(100), "t1", std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    // A single pause means one failed attempt and one that succeeded.
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{25}));
    EXPECT_EQ(r->success_count, 100u);
    EXPECT_EQ(r->checksum_requests.size(), 100u);
    // Had the first attempt's rows survived, there would be more than 100 uploads here, or
    // duplicates in the result.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "100");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), "100");
    // The ids handed back are the rows that exist.
    for (const auto& m : r->checksum_requests)
        EXPECT_EQ(scalar("SELECT 1 FROM uploads WHERE id = ?1", m.upload_id.value_or("")), "1");
}

// Unlike a refused file, a full disk ends the whole chunk: the call fails, and even rows that
// still fitted are rolled back.
TEST_F(ManualEnqueue, FullDiskLeavesNothingCommitted) {
    // Room for a few rows only: the chunk meets a full disk part-way.
    const std::string pages = scalar("PRAGMA page_count");
    // SQLite keeps max_page_count per connection, so the limit is set on each one the store could
    // use. It allows three pages more than the database has now.
    on_pooled_connections(pool(), [&](sqlite3* db) {
        auto set = db::exec(db, fmt::format("PRAGMA max_page_count = {}", std::stoll(pages) + 3));
        ASSERT_TRUE(set) << set.error();
    });
    std::vector<db::ManualUploadFile> chunk;
    for (int i = 0; i < 100; ++i) {
        auto f = picked(fmt::format("IMG_{:03}.jpg", i));
        // The long checksum makes the rows big: 100 times 3000 bytes is 300,000, more than three
        // pages hold even at SQLite's largest page size of 65,536 bytes.
        f.file.checksum = std::string(3000, static_cast<char>('a' + i % 26));
        chunk.push_back(f);
    }
    auto r = db::persist_chunk(pool(), chunk, "t1", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("database or disk is full"), std::string::npos) << r.error();
    // A full disk is not retried here, so no pause is recorded.
    EXPECT_TRUE(sleeps_ms().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), "0");
}

// The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms gives
// ".120", and 123456700 ns needs all nine digits although it ends in zeros.
TEST(DiscoveredAtText, FewestFractionDigits) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{year{2025} / 3 / 7} + hours{14} + minutes{5} + seconds{9};
    struct Case {
        // The nanosecond cases are converted without a cast, so this compiles only where
        // system_clock counts in nanoseconds.
        system_clock::duration extra;
        const char* text;
    };
    const Case cases[] = {
        {nanoseconds{0}, "2025-03-07T14:05:09+00:00"},
        {milliseconds{120}, "2025-03-07T14:05:09.120+00:00"},
        {microseconds{123456}, "2025-03-07T14:05:09.123456+00:00"},
        {nanoseconds{123456700}, "2025-03-07T14:05:09.123456700+00:00"},
        {nanoseconds{1}, "2025-03-07T14:05:09.000000001+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(base + c.extra), c.text);
}

}  // namespace
}  // namespace orvane::testing
