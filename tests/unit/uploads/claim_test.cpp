/*
 * Checks how pending uploads are reserved for sending: which rows a claim takes, in what order,
 * what it writes into them and what it hands back. The tests put rows into the QueueDb fixture's
 * database, run the claim and compare the returned records with the stored rows, read back through
 * scalar. The counts of waiting and running uploads and the return of interrupted rows to the
 * queue are covered too. Failures are provoked by closing the pool, holding the write lock,
 * dropping the table or storing values a column should not hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "database/connection.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "queue_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvane::testing {
namespace {

using Claim = QueueDb;

// Keeps the order of the claim, so comparing the result checks the order of reservation as well as
// the choice of rows.
std::vector<std::string> ids_of(const std::vector<db::ClaimedUpload>& list) {
    std::vector<std::string> ids;
    for (const auto& u : list) ids.push_back(u.id);
    return ids;
}

// Seven pending rows meet a limit of five. They are inserted out of order so that insertion order
// cannot produce the expected list, and p6 and p7, the newest, must be left over.
TEST_F(Claim, OldestPendingFirstAndMarkedUploading) {
    // Oldest updated_at first; equal updated_at ordered by created_at.
    add_upload(
        {.id = "p5", .updated_at = "'2025-01-05 00:00:00'", .created_at = "'2025-01-01 00:00:00'"});
    // Starting at 3 retries separates the two values checked below: the returned record says 3
    // while the row already says 4.
    add_upload({.id = "p1",
                .retries = 3,
                .updated_at = "'2025-01-01 00:00:00'",
                .created_at = "'2025-01-01 00:00:00'"});
    // p3b goes in before p3a with the same updated_at, so only the created_at tie-break can put
    // p3a first.
    add_upload({.id = "p3b",
                .updated_at = "'2025-01-03 00:00:00'",
                .created_at = "'2025-01-02 00:00:00'"});
    add_upload({.id = "p3a",
                .updated_at = "'2025-01-03 00:00:00'",
                .created_at = "'2025-01-01 00:00:00'"});
    // p2 has a later created_at than the other four claimed rows. Sorting by created_at first
    // would move it to the end of them.
    add_upload(
        {.id = "p2", .updated_at = "'2025-01-02 00:00:00'", .created_at = "'2025-01-09 00:00:00'"});
    add_upload({.id = "p6", .updated_at = "'2025-01-06 00:00:00'"});
    add_upload({.id = "p7", .updated_at = "'2025-01-07 00:00:00'"});
    // Never reserved, whatever their age.
    for (const char* s : {"preparing", "retrying", "uploading", "failed", "done", "cancelled"})
        add_upload(
            {.id = std::string("x_") + s, .status = s, .updated_at = "'2000-01-01 00:00:00'"});

    LogCapture logs;
    auto claimed = db::claim_pending_uploads_batch(5);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(ids_of(*claimed), (std::vector<std::string>{"p1", "p2", "p3a", "p3b", "p5"}));
    EXPECT_EQ((*claimed)[0].retries, 3);  // the value before the reservation

    for (const char* id : {"p1", "p2", "p3a", "p3b", "p5"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = ?1", id), "uploading");
        EXPECT_EQ(scalar("SELECT progress FROM uploads WHERE id = ?1", id), "0");
        // The rows were inserted with January 2025 dates, so an updated_at after 1 February can
        // only come from the claim.
        EXPECT_EQ(
            scalar(
                "SELECT upload_started_at IS NOT NULL AND updated_at > '2025-02-01' FROM uploads "
                "WHERE id = ?1",
                id),
            "1");
    }
    // The attempt is counted when the row is reserved, not when the upload ends: p1 goes from 3 to
    // 4 and p5 from its default to 1.
    EXPECT_EQ(scalar("SELECT retries FROM uploads WHERE id = 'p1'"), "4");
    EXPECT_EQ(scalar("SELECT retries FROM uploads WHERE id = 'p5'"), "1");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM uploads WHERE status = "
                     "'pending' ORDER BY id)"),
              "p6,p7");
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'x_retrying'"), "retrying");

    // One event covers the whole batch, with the limit asked for and the number of rows taken as
    // separate fields.
    auto events = logs.with_message("[Database] uploads pendentes reservados em batch");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(log::value_text(events[0].field("requested")->value), "5");
    EXPECT_EQ(log::value_text(events[0].field("claimed")->value), "5");
}

// u1 has its optional columns filled and u2 leaves several NULL, so both the copied values and the
// empty optionals are checked.
TEST_F(Claim, RecordCarriesEveryColumn) {
    const auto file_id = add_file("IMG_0001.jpg", "photo");
    exec(
        "INSERT INTO monitorings (id, target_id, root_path, status) VALUES (7, 't1', '/photos', "
        "'active')");
    add_upload(
        {.id = "u1", .file_size = 123456, .file_id = file_id, .folder_id = 99, .retries = 2});
    // The discovery time has nine fractional digits and an offset. It must come back as the same
    // text, which a round trip through a coarser time type would not give.
    exec(
        "UPDATE uploads SET file_mime = 'image/jpeg', checksum = 'abc', file_extension = 'jpg', "
        "discovered_at = '2025-03-07T14:05:09.123456700+00:00', monitoring_id = 7 WHERE id = 'u1'");
    // A type other than album shows that target_type is taken from the upload's target and is not
    // a constant.
    add_target("t3", "evento");
    // The far-off updated_at sorts u2 behind u1, which fixes the indexes used below.
    add_upload(
        {.id = "u2", .target_id = "t3", .media_type = std::nullopt, .updated_at = "'2099-01-01'"});

    auto claimed = db::claim_pending_uploads_batch(10);
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_EQ(claimed->size(), 2u);
    // storage_name and upload_started_at are produced by the claim itself, so they are copied from
    // the result and this comparison cannot test them. The start is compared with the row further
    // down, the name in the storage name test.
    const db::ClaimedUpload expected{.id = "u1",
                                     .target_id = "t1",
                                     .target_type = "album",
                                     .file_id = file_id,
                                     .file_path = "/photos/IMG_0001.jpg",
                                     .file_name = "IMG_0001.jpg",
                                     .file_size = 123456,
                                     .folder_id = 99,
                                     .media_type = "photo",
                                     .file_mime = "image/jpeg",
                                     .retries = 2,
                                     .checksum = "abc",
                                     .file_extension = "jpg",
                                     .discovered_at = "2025-03-07T14:05:09.123456700+00:00",
                                     .monitoring_id = 7,
                                     .storage_name = (*claimed)[0].storage_name,
                                     .upload_started_at = (*claimed)[0].upload_started_at,
                                     .db_generation = db::current_db_generation(),
                                     .pool = pool()};
    EXPECT_EQ((*claimed)[0], expected);
    // The reservation's start is the one it wrote into the row.
    ASSERT_TRUE((*claimed)[0].upload_started_at.has_value());
    EXPECT_EQ(scalar("SELECT upload_started_at FROM uploads WHERE id = 'u1'"), *(*claimed)[0].upload_started_at);
    EXPECT_EQ((*claimed)[1].target_type, "evento");
    EXPECT_EQ((*claimed)[1].media_type, std::nullopt);
    EXPECT_EQ((*claimed)[1].file_id, std::nullopt);
}

// The first reservation chooses the upload's storage name and every later one hands the same name
// out again, so no pass, retry or restart stores or registers the file under a second name.
TEST_F(Claim, StorageNameIsChosenOnceAndKeptWithTheUpload) {
    // The extension comes from file_path. This one is upper case and sits below a folder with a
    // space and an accent; the next path has no extension at all.
    add_upload({.id = "a", .file_path = "/photos/Férias 2024/IMG_0001.JPG"});
    add_upload({.id = "b", .file_path = "/photos/sem_extensao"});
    add_upload({.id = "c"});
    // c looks like an upload from an earlier pass: it already has a name and its registration was
    // sent. The claim must hand out both unchanged.
    exec("UPDATE uploads SET storage_name = 'kept.jpg', registration_sent = 1 WHERE id = 'c'");

    auto first = db::claim_pending_uploads_batch(10);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 3u);
    std::map<std::string, std::string> names;
    std::map<std::string, bool> sent;
    for (const auto& u : *first) {
        sent[u.id] = u.registration_sent;
        ASSERT_TRUE(u.storage_name.has_value()) << u.id;
        // The name has to be in the row by the time the claim returns, otherwise the next claim
        // would have nothing to reuse.
        EXPECT_EQ(scalar("SELECT storage_name FROM uploads WHERE id = ?1", u.id), *u.storage_name);
        names[u.id] = *u.storage_name;
    }
    // 32 lower-case hex digits plus the four characters of ".JPG" make 36, with the extension's
    // case kept. The first character that is not a hex digit is therefore the dot at index 32.
    EXPECT_EQ(names["a"].size(), 36u);
    EXPECT_EQ(names["a"].substr(32), ".JPG");
    EXPECT_EQ(names["a"].find_first_not_of("0123456789abcdef"), 32u);
    EXPECT_EQ(names["b"].size(), 32u);
    EXPECT_EQ(names["b"].find_first_not_of("0123456789abcdef"), std::string::npos);
    // Only the hex part is compared, since the extension alone would already make the two names
    // differ.
    EXPECT_NE(names["a"].substr(0, 32), names["b"]);
    EXPECT_EQ(names["c"], "kept.jpg");
    EXPECT_EQ(sent, (std::map<std::string, bool>{{"a", false}, {"b", false}, {"c", true}}));

    // A killed process leaves the rows "uploading"; start-up returns them to the queue.
    ASSERT_TRUE(db::mark_registration_sent("a"));
    // Without this step the rows would stay "uploading" and the second claim would find nothing.
    // Recovery must also leave the storage names and the sent marks as they are.
    ASSERT_TRUE(db::force_recover_all_uploading());
    auto again = db::claim_pending_uploads_batch(10);
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(again->size(), 3u);
    for (const auto& u : *again) {
        EXPECT_EQ(u.storage_name, names[u.id]) << u.id;
        sent[u.id] = u.registration_sent;
    }
    // Only a has changed since the first claim, so the mark is kept per upload and survives
    // recovery.
    EXPECT_EQ(sent, (std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", true}}));
}

TEST_F(Claim, TargetRowMissingOrSoftDeleted) {
    // A soft-deleted target's uploads are reserved like any other.
    exec("UPDATE targets SET deleted_at = CURRENT_TIMESTAMP WHERE id = 't2'");
    // The dates 2020 and 2021 put "soft" ahead of "orphan", so the indexes below are fixed.
    add_upload({.id = "soft", .target_id = "t2", .updated_at = "'2020-01-01'"});
    // A row whose target row is gone (written with foreign keys off, as older files may hold).
    exec(
        "PRAGMA foreign_keys = OFF; INSERT INTO uploads (id, target_id, file_name, file_path, "
        "file_size, status, "
        "updated_at) VALUES ('orphan', 'gone', 'a.jpg', '/a.jpg', 1, 'pending', '2021-01-01'); "
        "PRAGMA foreign_keys = ON;");
    auto claimed = db::claim_pending_uploads_batch(10);
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_EQ(ids_of(*claimed), (std::vector<std::string>{"soft", "orphan"}));
    EXPECT_EQ((*claimed)[0].target_type, "album");
    // A missing target does not keep the row out of the claim. The record carries no type, and
    // target_type_or_album supplies "album" where one is needed.
    EXPECT_EQ((*claimed)[1].target_type, std::nullopt);
    EXPECT_EQ(db::target_type_or_album((*claimed)[1]), "album");
}

// A limit of 0 and a queue without pending rows both give an empty list and no error. Neither may
// log the batch summary or the warning about fewer rows than expected, and the retrying row is not
// picked up in place of a pending one.
TEST_F(Claim, EmptyCasesTouchNothing) {
    add_upload({.id = "r1", .status = "retrying"});
    LogCapture logs;
    auto none = db::claim_pending_uploads_batch(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto empty = db::claim_pending_uploads_batch(100);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(logs.with_message("[Database] uploads pendentes reservados em batch").empty());
    EXPECT_TRUE(
        logs.with_message(
                "[Database] claim_pending_uploads_batch atualizou menos linhas que o esperado")
            .empty());
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'r1'"), "retrying");
}

// The three bad rows are dated between "bytes" and "ok", so the claim has to get past them to
// reach the last good row. A single bad row must not fail the whole batch.
TEST_F(Claim, UnreadableRowsLeaveTheQueueAndTheRestIsClaimed) {
    // A Linux file name that is not UTF-8 is carried as its bytes.
    const std::string latin1_name = "f\xe9rias.jpg";
    add_upload({.id = "bytes",
                .file_name = latin1_name,
                .file_path = "/fotos/" + latin1_name,
                .updated_at = "'2020-01-01'"});
    add_upload({.id = "ok", .updated_at = "'2020-01-05'"});
    add_upload({.id = "badsize", .updated_at = "'2020-01-02'"});
    // SQLite keeps text that does not look like a number as TEXT even in an integer column, so the
    // bad value really reaches the reader.
    exec("UPDATE uploads SET file_size = 'grande' WHERE id = 'badsize'");
    // 5000000000 fits SQLite's 64-bit integer but no 32-bit one. The claim must report it instead
    // of cutting it down to some other count.
    add_upload({.id = "badretries", .retries = 5000000000, .updated_at = "'2020-01-03'"});
    add_upload({.id = "badfolder", .updated_at = "'2020-01-04'"});
    // 1.5 has no exact integer form, so SQLite stores it as REAL.
    exec("UPDATE uploads SET folder_id = 1.5 WHERE id = 'badfolder'");

    LogCapture logs;
    auto claimed = db::claim_pending_uploads_batch(10);
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_EQ(ids_of(*claimed), (std::vector<std::string>{"bytes", "ok"}));
    EXPECT_EQ((*claimed)[0].file_name, latin1_name);
    EXPECT_EQ((*claimed)[0].file_path, "/fotos/" + latin1_name);

    struct Expect {
        const char* id;
        const char* error;
    };
    const Expect bad[] = {
        {"badsize",
         "Registro de upload ilegível, removido da fila: coluna file_size com valor TEXT onde se "
         "esperava "
         "inteiro"},
        {"badretries",
         "Registro de upload ilegível, removido da fila: coluna retries fora do intervalo de 32 "
         "bits "
         "(5000000000)"},
        {"badfolder",
         "Registro de upload ilegível, removido da fila: coluna folder_id com valor REAL onde se "
         "esperava inteiro"},
    };
    // Each bad row ends as failed and not retryable, with an error that names the column and what
    // was wrong with it.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.id);
        EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = ?1", b.id), "failed");
        EXPECT_EQ(scalar("SELECT retryable_error FROM uploads WHERE id = ?1", b.id), "0");
        EXPECT_EQ(scalar("SELECT error FROM uploads WHERE id = ?1", b.id), b.error);
    }
    EXPECT_EQ(logs.with_message("[Database] upload ilegível marcado como falho na reserva").size(),
              3u);

    // The next claim is not blocked by them either.
    add_upload({.id = "later"});
    // The good rows are now uploading and the bad ones failed, so "later" is the only pending row
    // left.
    auto next = db::claim_pending_uploads_batch(10);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(ids_of(*next), (std::vector<std::string>{"later"}));
}

// The fixture's own reference to the pool is dropped before the shared one is cleared. A missing
// database is not a lock that may go away, so each call must fail without waiting.
TEST_F(Claim, NoDatabaseOpenFailsAtOnce) {
    pool_.reset();
    db::clear_db_pool();
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> call;
    };
    // The calls return different value types, so a generic lambda reduces them to the error text
    // alone. A call that succeeds gives nullopt and fails the comparison below.
    auto err = [](auto r) -> std::optional<std::string> {
        if (r) return std::nullopt;
        return r.error();
    };
    const Case cases[] = {
        {"claim", [&] { return err(db::claim_pending_uploads_batch(5)); }},
        {"count queued", [&] { return err(db::count_queued_uploads()); }},
        {"count uploading", [&] { return err(db::count_uploading_uploads()); }},
        {"recover stalled", [&] { return err(db::recover_stalled_uploads()); }},
        {"force recover", [&] { return err(db::force_recover_all_uploading()); }},
        {"complete", [&] { return err(db::mark_upload_completed("u1", 5)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier waits are forgotten here, so each case answers only for its own.
        clock_.clear_sleeps();
        EXPECT_EQ(c.call(), std::string(db::kNotInitialized));
        EXPECT_TRUE(sleeps_ms().empty());
    }
}

// The write lock is held for the whole call, so no attempt can start its transaction and the row
// must still be pending afterwards.
TEST_F(Claim, LockedDatabaseIsRetriedAndLeavesNothingReserved) {
    add_upload({.id = "u1"});
    no_busy_wait();
    hold_write_lock();
    auto r = db::claim_pending_uploads_batch(5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Erro ao iniciar transação de claim: database is locked");
    // Four waits, each longer than the last, and then the error is returned without a fifth wait.
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{25, 67, 103, 220}));
    release_lock();
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'u1'"), "pending");
}

// Queued means pending plus retrying, 3 + 2 = 5. The four uploading rows are counted on their own,
// and preparing, failed and done belong to neither figure.
TEST_F(Claim, CountsQueuedAndUploading) {
    const std::pair<const char*, int> rows[] = {{"pending", 3},   {"retrying", 2}, {"uploading", 4},
                                                {"preparing", 1}, {"failed", 1},   {"done", 1}};
    // The number runs on across the statuses, which keeps the ids unique.
    int n = 0;
    for (auto [status, count] : rows)
        for (int i = 0; i < count; ++i)
            add_upload({.id = "u" + std::to_string(n++), .status = status});
    auto queued = db::count_queued_uploads();
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(*queued, 5);
    auto uploading = db::count_uploading_uploads();
    ASSERT_TRUE(uploading) << uploading.error();
    EXPECT_EQ(*uploading, 4u);
}

// The two counts report the same SQLite error in different shapes: the queue count puts it into
// the message, the uploading count into an "error" field.
TEST_F(Claim, CountFailureTexts) {
    exec("DROP TABLE uploads");
    LogCapture logs;
    auto queued = db::count_queued_uploads();
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error(), "Erro ao contar queue: no such table: uploads");
    EXPECT_EQ(
        logs.with_message("[Database] - deu erro ao contar fila: no such table: uploads").size(),
        1u);
    auto uploading = db::count_uploading_uploads();
    ASSERT_FALSE(uploading);
    EXPECT_EQ(uploading.error(), "Erro ao contar uploading: no such table: uploads");
    auto ev = logs.with_message("[Database] - deu erro ao contar uploads em andamento");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(log::value_text(ev[0].field("error")->value), "no such table: uploads");
}

// Four threads claim until the queue is empty, with limits of 17, 30, 43 and 56 so that their
// batches do not line up. Each of the 1000 rows must be handed out exactly once.
TEST_F(Claim, ConcurrentClaimersHandOutEveryRowOnce) {
    {
        // The inner block ends the use of this connection before the claimers start. A single
        // transaction spares a commit for each of the 1000 inserts.
        auto conn = pool().get();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(db::exec(*conn, "BEGIN"));
        auto s = db::Statement::prepare(
            *conn,
            "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
            "VALUES (?1, 't1', 'a.jpg', '/a.jpg', 1, 'pending')");
        ASSERT_TRUE(s);
        for (int i = 0; i < 1000; ++i) {
            s->bind(1, "id" + std::to_string(i));
            ASSERT_TRUE(s->run());
            // SQLite does not accept new bindings on a statement that has been stepped until it is
            // reset.
            s->reset();
        }
        ASSERT_TRUE(db::exec(*conn, "COMMIT"));
    }
    std::mutex mutex;
    std::map<std::string, int> seen;
    std::vector<std::string> failures;
    std::vector<std::thread> claimers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        claimers.emplace_back([&, t] {
            for (;;) {
                auto batch =
                    db::claim_pending_uploads_batch(static_cast<std::uint64_t>(17 + t * 13));
                // The lock is taken only after the claim has returned. It guards the shared
                // results; held earlier, it would make the claims run one after another and the
                // test would prove nothing.
                std::lock_guard lock(mutex);
                if (!batch) {
                    // A failure is kept for the main thread to report after the join, and this
                    // claimer stops instead of looping on the error.
                    failures.push_back(batch.error());
                    return;
                }
                if (batch->empty()) return;
                for (const auto& u : *batch) ++seen[u.id];
            }
        });
    }
    for (auto& th : claimers) th.join();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_TRUE(
        std::all_of(seen.begin(), seen.end(), [](const auto& kv) { return kv.second == 1; }));
    // The table must agree with what the threads saw: a row reserved twice would have retries at
    // 2.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads WHERE status = 'uploading' AND retries = 1"),
              "1000");
}

}  // namespace
}  // namespace orvane::testing
