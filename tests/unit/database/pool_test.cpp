/*
 * Exercises the connection pool against real files: opening and its fallback, the settings of each
 * connection, check-out limits, locking between writers, checkpoints, the closing of old
 * connections and the wait for readiness. A successful init_db_pool both returns a pool and puts
 * it in the global slot, while a failed one leaves the slot as it was. Connections go back to the
 * pool when their handle is destroyed, so the inner blocks in these tests decide when one becomes
 * idle. Tests about age replace the clock before opening the pool and move it by hand; tests about
 * locks and checkpoints spend real time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "db_fixture.hpp"
#include "shared/async/clock.hpp"
#include "shared/async/runtime.hpp"
#include "shared/classifiers.hpp"
#include "shared/paths.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/eventually.hpp"

namespace orvane::db::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Permission bits only, without the file type. A file that cannot be examined gives 0, which
// matches none of the modes expected here.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class PoolTest : public DbTest {};

TEST_F(PoolTest, NoPoolBeforeAnyOpen) {
    auto pool = get_db_pool();
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(), "Database não inicializado. Faça login primeiro.");
    EXPECT_FALSE(is_db_ready());
}

TEST_F(PoolTest, UserIdMustBeOneSafePathComponent) {
    // The length is passed for the id with a NUL inside; built from the bare literal, the string
    // would end at the NUL and become "u", an acceptable id.
    const std::string bad[] = {"",    ".", "..", "a/b", "../u2", "a\\b", std::string("u\0x", 3),
                               "/abs"};
    for (const auto& id : bad) {
        auto p = get_user_db_path(id);
        EXPECT_FALSE(p) << "accepted id of size " << id.size();
    }
    // This has to come before the valid id below, since accepting that one creates the users
    // folder.
    auto data = get_app_data_dir();
    ASSERT_TRUE(data);
    EXPECT_FALSE(fs::exists(*data / "users")) << "a refused id created folders";

    auto good = get_user_db_path("u1");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(*good, *data / "users" / "u1" / "orvane.db");
    EXPECT_TRUE(fs::is_directory(good->parent_path()));
    EXPECT_FALSE(fs::exists(*good)) << "the file is the pool's to create";
    EXPECT_EQ(mode_of(good->parent_path()), 0700u);
}

TEST_F(PoolTest, FirstOpenCreatesPrivateWalDatabaseWhatTheUmask) {
    // With a umask of 0 nothing is masked out, so the private modes checked below must come from
    // the code that creates the files. The umask belongs to the whole process and is put back
    // before the first ASSERT can leave the test.
    const mode_t old = ::umask(0);
    const fs::path path = user_path();
    auto pool = init_db_pool(path);
    ::umask(old);
    ASSERT_TRUE(pool) << pool.error();

    EXPECT_FALSE(is_db_ready()) << "only the bootstrap sets the flag";
    auto slot = get_db_pool();
    ASSERT_TRUE(slot) << slot.error();
    EXPECT_EQ(slot->path(), path);
    EXPECT_EQ(pool->batch(), JournalBatch::Wal);

    auto conn = slot->get();
    ASSERT_TRUE(conn) << conn.error();
    // The write is made while a connection is out, so the log and shared-memory files exist when
    // they are checked; SQLite normally removes them when the last connection closes.
    ASSERT_TRUE(exec(*conn, "CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    for (const char* name : {"orvane.db", "orvane.db-wal", "orvane.db-shm"}) {
        EXPECT_TRUE(fs::exists(path.parent_path() / name)) << name;
        EXPECT_EQ(mode_of(path.parent_path() / name), 0600u) << name;
    }
}

TEST_F(PoolTest, EveryConnectionRunsTheStartupBatch) {
    DbPool pool = open_pool();
    struct Case {
        const char* pragma;
        const char* expected;
    };
    // SQLite answers with numbers: synchronous 1 is NORMAL, temp_store 2 is MEMORY, and a negative
    // cache_size is in KiB. The size limit of 67108864 bytes is 64 MiB.
    const Case cases[] = {
        {"PRAGMA journal_mode", "wal"},  {"PRAGMA synchronous", "1"},
        {"PRAGMA cache_size", "-64000"}, {"PRAGMA temp_store", "2"},
        {"PRAGMA mmap_size", "0"},       {"PRAGMA foreign_keys", "1"},
        // Any connection may be the writer that starts the log over: each cuts it back.
        {"PRAGMA journal_size_limit", "67108864"},
    };
    // Two connections at once: the batch runs on each, not once per pool.
    auto a = pool.get();
    auto b = pool.get();
    ASSERT_TRUE(a && b);
    for (sqlite3* db : {a->get(), b->get()})
        for (const auto& c : cases) EXPECT_EQ(query_text(db, c.pragma), c.expected) << c.pragma;
}

// Many writers at once: each waits for the write lock the others hold instead of failing busy,
// and every row lands.
TEST_F(PoolTest, WritersWaitForEachOtherInsteadOfFailingBusy) {
    DbPool pool = open_pool();
    {
        auto c = pool.get();
        ASSERT_TRUE(c && exec(*c, "CREATE TABLE t(x)"));
    }
    // The write lock is held before any writer starts, so all of them are forced to wait at least
    // once.
    auto holder = pool.get();
    ASSERT_TRUE(holder && exec(*holder, "BEGIN IMMEDIATE; INSERT INTO t VALUES (0);"));
    // Declared after the pool that the writers use by reference. The destructors of these futures
    // block until their threads end, so even a failed ASSERT cannot destroy the pool under a
    // running writer.
    std::vector<std::future<std::string>> writers;
    for (int i = 1; i <= 8; ++i)
        writers.push_back(std::async(std::launch::async, [&pool, i]() -> std::string {
            auto c = pool.get();
            if (!c) return c.error();
            for (int k = 0; k < 20; ++k) {
                // Taking the write lock at the start puts the waiting here. A transaction that
                // began as a reader and then tried to write could be refused as busy at once,
                // without any wait.
                auto tx = Transaction::begin_immediate(*c);
                if (!tx) return tx.error();
                if (auto r = exec(*c, "INSERT INTO t VALUES (" + std::to_string(i) + ")"); !r) return r.error();
                if (auto r = tx->commit(); !r) return r.error();
            }
            return "";
        }));
    // Every writer has its connection and waits on the held lock.
    ASSERT_TRUE(orvane::testing::eventually([&] { return pool.stats().open - pool.stats().idle >= 9; }));
    ASSERT_TRUE(exec(*holder, "COMMIT"));
    for (auto& w : writers) EXPECT_EQ(w.get(), "");
    // Eight writers with 20 rows each make 160, and the holder's own row makes 161.
    EXPECT_EQ(query_text(holder->get(), "SELECT COUNT(*) FROM t"), "161");
}

// Fills the log past the checkpoint threshold in one commit on a connection that is held
// `held_for` after it, then waits for the pages to reach the database file.
void commit_a_full_log(DbPool& pool, std::chrono::milliseconds held_for) {
    const auto file = pool.path();
    {
        auto c = pool.get();
        ASSERT_TRUE(c);
        // The CREATE commits by itself; the BEGIN then gathers all inserts into one commit, so the
        // log fills in a single step.
        ASSERT_TRUE(exec(*c, "CREATE TABLE t(x); BEGIN;"));
        // 1500 rows of 4000 bytes are 6,000,000 bytes. The database file can reach that size only
        // once the pages have been copied out of the log, so its size is the sign that a
        // checkpoint ran.
        for (int i = 0; i < 1500; ++i) ASSERT_TRUE(exec(*c, "INSERT INTO t VALUES (zeroblob(4000))"));
        ASSERT_TRUE(exec(*c, "COMMIT"));
        std::this_thread::sleep_for(held_for);
        // Looked at only when the connection was held: the file must still be short while no
        // connection is idle. Without a hold there is no such period to observe.
        if (held_for > 0ms) {
            EXPECT_LT(fs::file_size(file), 1500u * 4000u);
        }
    }
    // The result is not used here, because the check after it repeats the condition and prints the
    // actual size on failure.
    orvane::testing::eventually([&] { return fs::file_size(file) >= 1500u * 4000u; });
    EXPECT_GE(fs::file_size(file), 1500u * 4000u);
}

// The pool checkpoints a full log itself (away from the committing thread): the pages reach the
// database file without anyone asking.
TEST_F(PoolTest, AFullLogReachesTheDatabaseFileWithoutBeingAskedFor) {
    DbPool pool = open_pool();
    commit_a_full_log(pool, 0ms);
    auto c = pool.get();
    // Reads the rows back after the checkpoint, to show that moving the pages lost none.
    EXPECT_EQ(query_text(*c, "SELECT COUNT(*) FROM t"), "1500");
}

// The checkpoint is asked for while the committing connection is still out, so that no
// connection is idle when it would start (held long enough for the blocking pool to take it up
// and find nothing idle): it runs once one comes back.
TEST_F(PoolTest, ACheckpointAskedForWhileNoConnectionIsIdleRunsWhenOneComesBack) {
    DbPool pool = open_pool();
    commit_a_full_log(pool, 300ms);
}

TEST_F(PoolTest, RefusedWalFallsBackToTruncateJournal) {
    orvane::testing::LogCapture logs;
    PoolOptions options = fast_options();
    // The journal mode is switched first and the unknown function fails afterwards, so the batch
    // fails on a file that may already be in WAL mode. The fallback has to bring it back to
    // truncate, which is checked at the end.
    options.wal_statement = "PRAGMA journal_mode=WAL; SELECT no_such_function();";
    auto pool = init_db_pool(user_path(), options);
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_EQ(pool->batch(), JournalBatch::Truncate);

    auto warn = logs.with_message("[Database] - WAL+mmap falhou, tentando fallback TRUNCATE");
    ASSERT_EQ(warn.size(), 1u);
    ASSERT_NE(warn[0].field("error"), nullptr);
    // The pool keeps trying until its wait runs out, so the outer text is a timeout, and the
    // SQLite message at the end is what tells the real cause.
    EXPECT_EQ(
        log::value_text(warn[0].field("error")->value),
        "Timeout ao obter conexão do pool: timed out waiting for connection: no such function: "
        "no_such_function");
    EXPECT_EQ(logs.with_message("[Database] - pool conectado via fallback TRUNCATE").size(), 1u);

    auto conn = get_db_pool()->get();
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(query_text(*conn, "PRAGMA journal_mode"), "truncate");
    EXPECT_EQ(query_text(*conn, "PRAGMA foreign_keys"), "1");
}

TEST_F(PoolTest, BothProbesFailingInstallNothing) {
    DbPool first = open_pool("u1");
    orvane::testing::LogCapture logs;
    // A folder that does not exist: no connection can be opened with either batch.
    auto pool = init_db_pool((orvane::testing::sandbox() / "missing" / "deeper") / "orvane.db");
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(),
              "Timeout ao obter conexão do pool: timed out waiting for connection: unable to open "
              "database file");
    // The caller gets one error, while the log keeps the failure of the first attempt and that of
    // the fallback in separate fields.
    auto line =
        logs.with_message("[Database] - falha ao obter conexão mesmo com fallback TRUNCATE");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line[0].field("original_error"), nullptr);
    EXPECT_NE(line[0].field("fallback_error"), nullptr);
    EXPECT_EQ(get_db_pool()->path(), first.path()) << "the slot keeps the earlier pool";
}

TEST_F(PoolTest, UnreadableExistingFileFailsTheQuickCheckAndKeepsTheSlot) {
    DbPool first = open_pool("u1");
    const fs::path bad = user_path("u2");
    // The content has no SQLite header, so the file exists but cannot be read as a database.
    // write_file is given a path relative to the sandbox, hence the conversion.
    orvane::testing::write_file(fs::relative(bad, orvane::testing::sandbox()),
                                std::string(4096, 'x'));
    orvane::testing::LogCapture logs;
    auto pool = init_db_pool(bad);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(), "Erro ao executar quick_check: file is not a database");
    auto line = logs.with_message("[Database] - falha no teste inicial de integridade");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(log::value_text(line[0].field("error")->value), pool.error());
    EXPECT_EQ(get_db_pool()->path(), first.path());
    EXPECT_EQ(fs::file_size(bad), 4096u) << "the file is left untouched";
}

// Opened again while another connection still holds the file for a moment (as the previous
// pool's last connection does while it folds its log back): the check waits, it does not fail.
TEST_F(PoolTest, ReopeningWaitsForALockOfTheMomentInsteadOfFailingTheCheck) {
    // The path is copied out of a pool that ends with this statement, and the slot is emptied
    // next, so no pool is left on the file when the holder takes it.
    const fs::path path = open_pool("u1").path();
    clear_db_pool();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    // In WAL mode an exclusive transaction alone would still admit readers. The exclusive locking
    // mode keeps them out too, so the check made on opening really meets a lock.
    ASSERT_TRUE(exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE held(x);"));
    auto released = std::async(std::launch::async, [holder] {
        std::this_thread::sleep_for(300ms);
        (void)exec(holder, "COMMIT");
        // In exclusive locking mode a COMMIT does not give up the file lock; closing the
        // connection does, and from then on the pool can go on.
        sqlite3_close(holder);
    });
    auto pool = init_db_pool(path);
    released.wait();
    ASSERT_TRUE(pool) << pool.error();
    auto c = pool->get();
    ASSERT_TRUE(c);
    // Seeing the table proves that the pool read the file after the holder's commit, not some
    // state from before it.
    EXPECT_EQ(query_text(c->get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'held'"), "1");
}

TEST_F(PoolTest, CheckOutTimesOutWhenAllConnectionsAreHeld) {
    DbPool pool = open_pool();
    std::vector<PooledConnection> held;
    // Each handle is moved into the vector to keep it checked out; left in c, it would go back at
    // the end of the round and the pool would never run out.
    for (unsigned i = 0; i < kMaxConnections; ++i) {
        auto c = pool.get();
        ASSERT_TRUE(c) << i << ": " << c.error();
        held.push_back(std::move(*c));
    }
    auto extra = pool.get_timeout(50ms);
    ASSERT_FALSE(extra);
    // Only the beginning is compared, because the pool may append the last connection error. The
    // check after it ties this text to the classifier, so rewording the message can stop callers
    // from seeing the failure as busy.
    EXPECT_TRUE(extra.error().starts_with("timed out waiting for connection")) << extra.error();
    EXPECT_TRUE(is_db_busy_error(extra.error()));
    EXPECT_EQ(pool.stats().open, kMaxConnections);

    held.pop_back();
    auto again = pool.get_timeout(50ms);
    EXPECT_TRUE(again) << "a returned connection is handed out again";
}

TEST_F(PoolTest, CopyKeepsTheReplacedPoolWorking) {
    DbPool first = open_pool("u1");
    {
        auto c = first.get();
        ASSERT_TRUE(c);
        ASSERT_TRUE(
            exec(*c, "CREATE TABLE only_in_first(x); INSERT INTO only_in_first VALUES (7);"));
    }
    // Opening the second user's file replaces the pool in the slot, but the copy held in first
    // must go on serving the first user's file.
    DbPool second = open_pool("u2");
    EXPECT_EQ(get_db_pool()->path(), second.path());

    auto c = first.get();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(query_int(*c, "SELECT x FROM only_in_first"), 7);
    clear_db_pool();
    auto after = first.get();
    EXPECT_TRUE(after) << "a copy outlives the emptied slot";
}

TEST_F(PoolTest, ConnectionReturnedInsideTransactionIsRolledBack) {
    DbPool pool = open_pool();
    {
        auto c = pool.get();
        ASSERT_TRUE(exec(*c, "CREATE TABLE t(x)"));
    }
    {
        auto c = pool.get();
        ASSERT_TRUE(exec(*c, "BEGIN; INSERT INTO t VALUES (1);"));
    }  // dropped without COMMIT
    auto c = pool.get();
    ASSERT_TRUE(c);
    // Autocommit is nonzero only outside a transaction, so this fails if the connection is handed
    // out with the earlier BEGIN still open.
    EXPECT_NE(sqlite3_get_autocommit(*c), 0);
    EXPECT_EQ(query_int(*c, "SELECT count(*) FROM t"), 0);
}

TEST_F(PoolTest, IdleAndOverAgeConnectionsAreClosed) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    DbPool pool = open_pool();
    // Opening the pool already makes connections for its own checks, so the count is compared with
    // this starting value and not with zero.
    const auto opened = pool.stats().opened_total;
    {
        auto c = pool.get();
        ASSERT_TRUE(c);
    }
    EXPECT_EQ(pool.stats().idle, 1u);
    clock.advance(599s);
    { auto c = pool.get(); }
    EXPECT_EQ(pool.stats().opened_total, opened) << "reused before the idle limit";

    // Idle time restarts at each return, so this is 600 s since the last use. The connection is at
    // most 599 + 600 = 1199 s old, under the 1801 s used below for age, so idleness is what closes
    // it.
    clock.advance(600s);
    { auto c = pool.get(); }
    EXPECT_EQ(pool.stats().opened_total, opened + 1) << "idle 600 s: closed and replaced";

    auto held = pool.get();
    ASSERT_TRUE(held);
    clock.advance(1801s);
    // The right side runs first, while the old connection is still out, so a second one is opened.
    // The assignment then returns the old one, which is too old to keep; had it been kept, two
    // would be open.
    held = std::move(*pool.get());  // gives the old one back, over its lifetime
    EXPECT_EQ(pool.stats().open, 1u);
}

// Without any further check-out, the periodic pass closes what stayed idle or grew too old.
TEST_F(PoolTest, ThePeriodicPassClosesIdleConnectionsWithoutACheckOut) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    auto options = default_pool_options();
    // The default interval is checked here because the next statement shortens it for the test.
    EXPECT_EQ(options.housekeeping_interval, 30s);
    options.housekeeping_interval = 20ms;
    auto opened = init_db_pool(user_path("u1"), options);
    ASSERT_TRUE(opened) << opened.error();
    DbPool pool = *opened;
    {
        auto a = pool.get();
        auto b = pool.get();
        ASSERT_TRUE(a && b);
    }
    ASSERT_EQ(pool.stats().idle, 2u);
    // The manual clock stands still during this real pause, so a pass that runs now finds both
    // connections as young as before and must keep them.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pool.stats().open, 2u) << "young and recently used: kept";
    clock.advance(600s);
    orvane::testing::eventually([&] { return pool.stats().open == 0; });
    EXPECT_EQ(pool.stats().open, 0u);
    EXPECT_EQ(pool.stats().idle, 0u);
    // The pool still serves.
    auto again = pool.get();
    // All connections were closed, so this one has to be opened anew: an empty pool is still a
    // working pool.
    ASSERT_TRUE(again);
    EXPECT_EQ(query_text(*again, "SELECT 1"), "1");
}

TEST_F(PoolTest, WaitForPoolCompletesOnlyWhenReady) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    rt::Runtime runtime(1, 1);
    auto waiter = []() -> rt::Task<std::string> {
        co_return (co_await wait_for_db_pool()).path().string();
    };
    auto done = boost::asio::co_spawn(runtime.executor(), waiter(), boost::asio::use_future);

    // Each recorded sleep is one round in which the waiter found no ready pool. Counting rounds
    // shows that it really looked again, which a fixed pause could not prove.
    auto wait_for_sleeps = [&](size_t n) {
        while (clock.sleeps().size() < n) std::this_thread::yield();
    };
    wait_for_sleeps(3);
    EXPECT_NE(done.wait_for(0s), std::future_status::ready) << "no pool, not ready";

    DbPool pool = open_pool();
    // Counted after the pool is open, so the three further sleeps belong to rounds in which the
    // pool existed and only the flag was missing.
    const size_t seen = clock.sleeps().size();
    wait_for_sleeps(seen + 3);
    EXPECT_NE(done.wait_for(0s), std::future_status::ready)
        << "a pool without the flag is not ready";

    set_db_ready(true);
    EXPECT_EQ(done.get(), pool.path().string());
    // The clock records the requested lengths, so the interval between looks is checked without
    // spending that time.
    for (auto d : clock.sleeps())
        EXPECT_EQ(d, std::chrono::duration_cast<rt::Clock::Duration>(250ms));
    runtime.stop();
}

}  // namespace
}  // namespace orvane::db::test
