/*
 * Runs the schema integrity pass on a new file and on files left by older schemas, and checks what
 * it adds, what it leaves alone and when it gives the whole database up. A test that needs an
 * older file calls write_fixture first, then opens the pool on the same path and runs
 * ensure_schema_integrity, because the pass works on a file that a pool already holds. Results are
 * read from three places: the returned value, the captured log lines and the database itself. Log
 * capture starts after the pool is open, so the counts cover the pass and not the opening. A pass
 * that deletes the file still returns an error, so a caller has to open a new pool afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "database/reset.hpp"
#include "database/schema.hpp"
#include "database/schema_integrity.hpp"
#include "db_fixture.hpp"
#include "shared/async/clock.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace orvane::db::test {
namespace {

namespace fs = std::filesystem;

// An older file written straight to disk, before any pool exists.
void write_fixture(const fs::path& path, const std::string& sql) {
    // Plain SQLite is used instead of init_db_pool, so the pool slot stays empty and none of the
    // pool's startup statements touch the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    auto r = exec(db, sql);
    // Closed before the result is asserted, because a failed ASSERT returns from this helper at
    // once and would leave the handle open on the file.
    sqlite3_close(db);
    ASSERT_TRUE(r) << r.error();
}

// Lists the schema in creation order with the full SQL text, so comparing two lists shows an
// object that was added, dropped, recreated or redefined. The coalesce is needed for automatic
// indexes: their sql is NULL, and joining text with NULL would turn the whole row into NULL.
std::vector<std::string> master(sqlite3* db) {
    std::vector<std::string> out;
    auto st = Statement::prepare(
        db,
        "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY rowid");
    while (st->step().value_or(false)) out.push_back(st->column_text(0));
    return out;
}

class IntegrityTest : public DbTest {
  protected:
    // The unlink hook is global, so it is removed here, where it happens even after a failed
    // ASSERT; left in place it would make deletions fail in later tests.
    void TearDown() override {
        db::testing::set_unlink_hook(nullptr);
        DbTest::TearDown();
    }
    rt::ManualClock clock_;  // the reset's pauses pass at once
    // Declared after clock_, so it is built after the clock and destroyed before it, and the
    // installed clock never outlives the object it refers to.
    rt::ScopedClock scoped_{clock_};
};

TEST_F(IntegrityTest, NewFileGetsEverythingAndSecondPassChangesNothing) {
    DbPool pool = open_pool();
    orvane::testing::LogCapture logs;
    auto r = ensure_schema_integrity(pool, "u1");
    ASSERT_TRUE(r) << r.error();
    // The file has no tables when the pass begins, so the steps for older tables must skip. The
    // targets message is expected twice in one pass, the other two once each.
    EXPECT_EQ(logs.with_message("[Database] - tabela targets não existe, pulando adição de colunas")
                  .size(),
              2u);
    EXPECT_EQ(
        logs.with_message("[Migration] ✅ tabela uploads não existe, pulando migration").size(), 1u);
    EXPECT_EQ(
        logs.with_message("[Migration] ✅ tabela monitoring_files não existe, pulando migration")
            .size(),
        1u);

    auto c = pool.get();
    // Taken after the first pass and compared after the second: running the pass again must not
    // even change the text of a definition.
    const auto before = master(*c);
    for (const auto& b : schema_batches())
        EXPECT_TRUE(table_exists(*c, b.name) || b.name == "notifications_fts") << b.name;
    ASSERT_TRUE(ensure_schema_integrity(pool, "u1"));
    EXPECT_EQ(master(*c), before);
}

// The fixture's status list already contains 'preparing', which keeps the pass from resetting the
// file, and it lacks retryable_error, which makes the pass add the column and work out its value
// for the rows already there.
TEST_F(IntegrityTest, OlderUploadsGetTheRetryableFlagBackFilled) {
    const fs::path path = user_path();
    write_fixture(
        path,
        "CREATE TABLE uploads (id TEXT PRIMARY KEY, target_id TEXT NOT NULL, file_id INTEGER, "
        "file_name TEXT NOT NULL, file_path TEXT NOT NULL, file_size INTEGER NOT NULL, status TEXT "
        "NOT NULL "
        "CHECK (status IN ('preparing', 'pending', 'uploading', 'retrying', 'done', 'failed', "
        "'cancelled')), "
        "retries INTEGER NOT NULL DEFAULT 0, error TEXT, created_at DATETIME, updated_at DATETIME, "
        "remote_id INTEGER);");
    struct Case {
        const char* status;
        const char* error;  // nullptr: NULL
        int expected;
    };
    // The position in this list becomes the row id. Among failed rows a permanent cause gives 0,
    // but a timeout or upload wording outweighs the HTTP code: "HTTP 422 Unprocessable" gives 0
    // while "HTTP 404 request timeout" gives 1. The last two rows show that the text counts only
    // for failed uploads: "permission denied" on a pending row stays 1.
    const std::vector<Case> cases = {
        {"failed", "Permission denied (os error 13)", 0},
        {"failed", "Operation not permitted (os error 1)", 0},
        {"failed", "falha os error 123",
         0},  // "%os error 1%" also takes any code that starts with 1
        {"failed", "Arquivo não encontrado: /x", 0},
        {"failed", "HTTP 422 Unprocessable", 0},
        {"failed", "TargetNotFound", 0},
        {"failed", "HTTP 404 request timeout", 1},
        {"failed", "RequestTimeout http 403", 1},
        {"failed", "error uploading image: http 400", 1},
        {"failed", "connection reset", 1},
        {"failed", nullptr, 1},
        {"pending", "permission denied", 1},
        {"cancelled", "http 401", 1},
    };
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        auto ins = Statement::prepare(
            db,
            "INSERT INTO uploads(id, target_id, file_name, file_path, file_size, status, "
            "error) VALUES (?1, 't', 'f', '/f', 1, ?2, ?3)");
        for (size_t i = 0; i < cases.size(); ++i) {
            ins->reset();
            ins->bind(1, std::to_string(i)).bind(2, cases[i].status);
            if (cases[i].error) ins->bind(3, cases[i].error);
            ASSERT_TRUE(ins->run());
        }
        // Overwriting the statement finalizes it. sqlite3_close refuses with SQLITE_BUSY while a
        // statement is alive, and the connection would then stay open beside the pool.
        ins = std::unexpected(std::string());
        sqlite3_close(db);
    }
    DbPool pool = open_pool();
    orvane::testing::LogCapture logs;
    auto r = ensure_schema_integrity(pool, "u1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(
        logs.with_message("✅ Coluna retryable_error adicionada em uploads com sucesso").size(), 1u);

    auto c = pool.get();
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(query_int(*c, "SELECT retryable_error FROM uploads WHERE id='" +
                                    std::to_string(i) + "'"),
                  cases[i].expected)
            << (cases[i].error ? cases[i].error : "NULL") << " / " << cases[i].status;
    for (const char* idx : {"idx_uploads_failed_retryable", "idx_uploads_target_failed_retryable"})
        EXPECT_EQ(query_int(*c, std::string("SELECT count(*) FROM sqlite_master WHERE name='") +
                                    idx + "'"),
                  1)
            << idx;
    // The fixture had no targets table, so this insert shows that the same pass also created the
    // missing tables.
    EXPECT_TRUE(exec(*c, "INSERT INTO targets(id, type, name) VALUES ('t', 'album', 'A')"));

    // The upload's storage name and registration mark are added the same way: no reset, every
    // row kept, no name chosen yet and no registration sent.
    EXPECT_EQ(query_int(*c, "SELECT count(*) FROM uploads WHERE storage_name IS NULL AND registration_sent = 0"),
              static_cast<std::int64_t>(cases.size()));
    // A value outside the allowed ones must be refused, which shows that the added column carries
    // its constraint and not just a default.
    EXPECT_FALSE(exec(*c, "UPDATE uploads SET registration_sent = 2 WHERE id = '0'"));
    // The capture is still running, so a count of 1 after this second pass means the columns were
    // added once and then recognised as present.
    ASSERT_TRUE(ensure_schema_integrity(pool, "u1"));
    EXPECT_EQ(logs.with_message("✅ Coluna storage_name adicionada em uploads com sucesso").size(), 1u);
    EXPECT_EQ(logs.with_message("✅ Coluna registration_sent adicionada em uploads com sucesso").size(), 1u);
}

// The monitoring row is inserted before the pass, so the checks below see what an added column
// holds in a row that existed already.
TEST_F(IntegrityTest, OlderMonitoringsGetTheirColumns) {
    const fs::path path = user_path();
    write_fixture(
        path,
        "CREATE TABLE targets (id TEXT PRIMARY KEY, type TEXT NOT NULL, name TEXT NOT NULL);"
        "CREATE TABLE monitorings (id INTEGER PRIMARY KEY AUTOINCREMENT, target_id TEXT NOT NULL, "
        "root_path TEXT NOT NULL, status TEXT NOT NULL);"
        "INSERT INTO targets VALUES ('t1', 'album', 'A');"
        "INSERT INTO monitorings(target_id, root_path, status) VALUES ('t1', '/d', 'active');");
    DbPool pool = open_pool();
    orvane::testing::LogCapture logs;
    auto r = ensure_schema_integrity(pool, "u1");
    ASSERT_TRUE(r) << r.error();
    for (const char* line : {"✅ Coluna collection_id adicionada com sucesso",
                             "✅ Coluna deleted_at adicionada com sucesso",
                             "✅ Coluna deleted_at adicionada em monitorings com sucesso",
                             "✅ Coluna access_bookmark_base64 adicionada em monitorings",
                             "✅ Coluna access_bookmark_stale adicionada em monitorings"})
        EXPECT_EQ(logs.with_message(line).size(), 1u) << line;
    auto c = pool.get();
    EXPECT_EQ(query_int(*c, "SELECT access_bookmark_stale FROM monitorings"), 0);
    auto bad = exec(*c, "UPDATE monitorings SET access_bookmark_stale = 2");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "CHECK constraint failed: access_bookmark_stale IN (0, 1)");
    // A CHECK alone would let NULL through, since SQLite rejects a row only when the expression is
    // false and NULL IN (0, 1) is NULL. The refusal therefore depends on the column being NOT
    // NULL.
    EXPECT_FALSE(exec(*c, "UPDATE monitorings SET access_bookmark_stale = NULL"));
}

TEST_F(IntegrityTest, OutdatedStatusListsDeleteTheDatabase) {
    struct Case {
        const char* name;
        const char* fixture;
        const char* signal_line;
    };
    // Each fixture leads to a different log line. The second list has 'error' but not 'deleted',
    // so it is partly incompatible; the third table has no status column, so neither word is
    // found.
    const Case cases[] = {
        {"uploads without preparing",
         "CREATE TABLE uploads (id TEXT PRIMARY KEY, target_id TEXT, status TEXT CHECK (status IN "
         "('pending', "
         "'uploading', 'done', 'failed')), retryable_error INTEGER, retries INTEGER);",
         "[Migration] constraint de uploads NÃO permite 'preparing', RESETANDO banco..."},
        {"monitoring_files without deleted",
         "CREATE TABLE monitoring_files (file_id INTEGER, target_id TEXT, status TEXT CHECK "
         "(status IN ('valid', "
         "'error')));",
         "⚠️ [Migration] constraint parcialmente incompatível, RESETANDO banco..."},
        {"monitoring_files without a status column",
         "CREATE TABLE monitoring_files (file_id INTEGER, target_id TEXT, root_path TEXT);",
         "[Migration] constraint NÃO permite 'error' e 'deleted', RESETANDO banco..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = user_path();
        write_fixture(path, c.fixture);
        // Held in an optional so that this copy can be dropped at the end of the round, before the
        // next round writes a new fixture to the same path.
        std::optional<DbPool> pool = open_pool();
        orvane::testing::LogCapture logs;
        auto r = ensure_schema_integrity(*pool, "u1");
        // Even a reset that worked is reported as an error, with the fixed text DATABASE_RESET,
        // because the pool passed in now refers to a deleted file.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "DATABASE_RESET");
        EXPECT_EQ(logs.with_message(c.signal_line).size(), 1u);
        EXPECT_EQ(logs.with_message("[Database] Banco foi resetado, re-inicializando...").size(),
                  1u);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(get_db_pool());
        pool.reset();
    }
}

TEST_F(IntegrityTest, FailedResetStopsThePassWithTheMigrationText) {
    const fs::path path = user_path();
    write_fixture(
        path,
        "CREATE TABLE uploads (id TEXT PRIMARY KEY, target_id TEXT, status TEXT CHECK (status IN "
        "('pending')), retries INTEGER, retryable_error INTEGER);");
    DbPool pool = open_pool();
    // Makes the deletion fail with EIO, which is error 5 on Linux. The text expected below shows
    // each layer adding its prefix, and it differs from DATABASE_RESET, so a failed reset can be
    // told from a finished one.
    db::testing::set_unlink_hook([](const char*) {
        errno = EIO;
        return -1;
    });
    auto r = ensure_schema_integrity(pool, "u1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Erro na migration: Erro ao deletar banco: Erro no sistema de arquivos: Erro ao "
              "deletar orvane.db-wal: "
              "Input/output error (os error 5)");
}

TEST_F(IntegrityTest, DefinitionAndColumnTests) {
    DbPool pool = open_pool();
    auto c = pool.get();
    // The quoted word sits in a DEFAULT of an unrelated column in one table, and in the other it
    // is a bare column name, to separate a search for the quoted text from a real reading of the
    // constraint.
    ASSERT_TRUE(
        exec(*c,
             "CREATE TABLE uploads (id TEXT, note TEXT DEFAULT 'preparing', preparing_too INTEGER);"
             "CREATE TABLE monitoring_files (preparing TEXT, status TEXT CHECK (status <> 'x'));"));
    EXPECT_EQ(table_definition_contains(*c, "uploads", "preparing").value_or(false), true)
        << "quoted anywhere in the text counts";
    EXPECT_EQ(table_definition_contains(*c, "monitoring_files", "preparing").value_or(true), false)
        << "the bare word does not";
    // In these checks value_or supplies the opposite of the expected answer, so an error from the
    // call fails the test instead of passing as the right result. A missing table counts as an
    // answer of false, not as an error.
    EXPECT_EQ(table_definition_contains(*c, "missing", "x").value_or(true), false);
    EXPECT_EQ(column_exists(*c, "uploads", "note").value_or(false), true);
    EXPECT_EQ(column_exists(*c, "uploads", "Note").value_or(true), false)
        << "names compare case-sensitively";
    EXPECT_EQ(column_exists(*c, "targets", "id").value_or(true), false) << "no table, no column";
    EXPECT_FALSE(table_exists(*c, "sqlite_master"));
}

}  // namespace
}  // namespace orvane::db::test
