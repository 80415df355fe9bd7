// The write-ahead log kept bounded: the checkpoints that let it start over, the hold of new
// check-outs while readers keep it, connections handed back with a read left open, and the
// truncation once the pool is quiet. The checkpoints are driven directly (commits ask for none),
// so no case depends on when a background pass happens to run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "db_fixture.hpp"
#include "shared/async/clock.hpp"
#include "support/eventually.hpp"

namespace orvane::db {
void PrintTo(LogRestart r, std::ostream* os) {
    constexpr const char* names[] = {"Small", "Restarted", "Blocked", "NoConnection", "Failed"};
    *os << names[static_cast<int>(r)];
}
}  // namespace orvane::db

namespace orvane::db::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kBound = std::int64_t{4} << 20;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// Some 2,000 pages: about 8 MB of log, twice the bound.
constexpr int kPages = 2000;
// For a checkpoint that nothing keeps waiting: it succeeds at its first try, whatever the bound,
// however long a busy disk takes to copy the log back.
constexpr std::chrono::milliseconds kNothingWaits = orvane::testing::kHangLimit;

std::int64_t wal_size(const DbPool& pool) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(pool.path().string() + "-wal"), ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

void write_pages(sqlite3* db, int pages) {
    ASSERT_TRUE(exec(db, "BEGIN"));
    for (int i = 0; i < pages; ++i) ASSERT_TRUE(exec(db, "INSERT INTO t VALUES (zeroblob(4000))"));
    ASSERT_TRUE(exec(db, "COMMIT"));
}

// A state the case itself brings about, looked at often: a hold of check-outs is brief. The limit
// only keeps a broken build from hanging.
bool eventually(const std::function<bool()>& reached) {
    return orvane::testing::eventually(reached, orvane::testing::kHangLimit, 1ms);
}

class WalBoundTest : public DbTest {
  protected:
    // The real bound's mechanics at 4 MiB, with every checkpoint left to the case.
    static PoolOptions driven_options() {
        PoolOptions o = fast_options();
        o.connection_timeout = 15s;
        o.wal_bound_bytes = kBound;
        o.checkpoint_on_commit = false;
        o.housekeeping_interval = std::chrono::hours(1);
        return o;
    }
    static DbPool driven_pool(PoolOptions o = driven_options()) {
        auto pool = init_db_pool(user_path(), o);
        EXPECT_TRUE(pool.has_value()) << pool.error();
        return *pool;
    }
};

// The setting a benchmark uses to compare with the log left as SQLite keeps it.
TEST_F(WalBoundTest, TheUnboundedSettingLeavesTheLogAlone) {
    ::setenv("ORVANE_WAL_UNBOUNDED", "1", 1);
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    DbPool pool = driven_pool();
    ::unsetenv("ORVANE_WAL_UNBOUNDED");
    {
        auto c = pool.get();
        ASSERT_TRUE(c);
        EXPECT_EQ(query_text(*c, "PRAGMA journal_size_limit"), "-1");
        ASSERT_TRUE(exec(*c, "CREATE TABLE t(x)"));
        write_pages(*c, kPages);
    }
    clock.advance(driven_options().quiet_after + 1s);
    pool.housekeep();
    EXPECT_GT(wal_size(pool), kBound);
    EXPECT_EQ(pool.stats().log_truncations, 0u);
}

// A read snapshot held on one connection while another writes twice the bound: the log cannot
// start over while the reader lasts, whichever way the reader ends, and does once it has. The
// reader's connection handed back with its read still open must not go on pinning the log.
TEST_F(WalBoundTest, AReaderKeepsTheLogFromStartingOverUntilItEnds) {
    struct Case {
        const char* name;
        const char* begin;  // the reader's statements before its read
        bool hand_back;     // ends by going back to the pool as it is, not by its own end
    };
    const Case cases[] = {
        {"a read left stepping, reset by its owner", "", false},
        {"a read transaction, committed by its owner", "BEGIN", false},
        {"a read left stepping, handed back", "", true},
        {"a read transaction with its read stepping, handed back", "BEGIN", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_db_pool();
        std::error_code ec;
        fs::remove_all(user_path().parent_path(), ec);
        DbPool pool = driven_pool();
        std::optional<PooledConnection> reader(std::move(*pool.get()));
        auto writer = pool.get();
        { auto spare = pool.get(); }  // one idle connection for the checkpoint
        ASSERT_TRUE(writer);
        ASSERT_TRUE(exec(*writer, "CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
        EXPECT_EQ(pool.checkpoint_if_large(kBound, kNothingWaits), LogRestart::Small);

        if (*c.begin) {
            ASSERT_TRUE(exec(reader->get(), c.begin));
        }
        sqlite3_stmt* read = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(reader->get(), "SELECT x FROM t", -1, &read, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);

        write_pages(*writer, kPages);
        const auto full = pool.stats().log_bytes;
        EXPECT_GT(full, kBound);
        EXPECT_EQ(pool.checkpoint_if_large(kBound, 20ms), LogRestart::Blocked);
        ASSERT_TRUE(exec(*writer, "INSERT INTO t VALUES (2)"));
        EXPECT_GT(pool.stats().log_bytes, full) << "the log went on growing";

        if (c.hand_back) {
            reader.reset();
        } else {
            sqlite3_reset(read);
            if (*c.begin) {
                ASSERT_TRUE(exec(reader->get(), "COMMIT"));
            }
        }
        EXPECT_EQ(pool.checkpoint_if_large(kBound, kNothingWaits), LogRestart::Restarted);
        ASSERT_TRUE(exec(*writer, "INSERT INTO t VALUES (3)"));
        EXPECT_LT(pool.stats().log_bytes, 64 * 1024) << "the next write starts the log over";
        EXPECT_LE(wal_size(pool), kBound);
        EXPECT_EQ(query_int(*writer, "SELECT count(*) FROM t"), kPages + 3);
        EXPECT_EQ(pool.stats().log_restarts, 1u);
        sqlite3_finalize(read);
    }
}

// A connection handed back with a statement still stepping or a transaction open comes out
// again with nothing open, and the statements it keeps prepared are still there, reset.
TEST_F(WalBoundTest, AConnectionHandedBackWithWorkOpenComesOutClean) {
    struct Case {
        const char* name;
        const char* before;  // run before the read is left stepping
        bool writes;         // the transaction wrote a row, which must be undone
    };
    const Case cases[] = {
        {"a read left stepping", "", false},
        {"a read transaction", "BEGIN; SELECT count(*) FROM t;", false},
        {"a read transaction with its read stepping", "BEGIN", false},
        {"a write transaction with a read stepping", "BEGIN IMMEDIATE; INSERT INTO t VALUES (9);", true},
    };
    DbPool pool = driven_pool();
    {
        auto c = pool.get();
        ASSERT_TRUE(c && exec(*c, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Statement> kept;  // outlives its connection's turn, as a careless caller's would
        sqlite3* db = nullptr;
        {
            auto conn = pool.get();
            ASSERT_TRUE(conn);
            db = conn->get();
            if (*c.before) {
                ASSERT_TRUE(exec(db, c.before));
            }
            auto st = Statement::prepare(db, "SELECT x FROM t");
            ASSERT_TRUE(st);
            kept.emplace(std::move(*st));
            ASSERT_TRUE(kept->step().value_or(false));
            ASSERT_TRUE(sqlite3_stmt_busy(kept->handle()));
        }
        auto again = pool.get();
        ASSERT_TRUE(again);
        ASSERT_EQ(again->get(), db) << "the one connection idle is handed out again";
        EXPECT_EQ(sqlite3_txn_state(db, nullptr), SQLITE_TXN_NONE);
        EXPECT_NE(sqlite3_get_autocommit(db), 0);
        EXPECT_FALSE(sqlite3_stmt_busy(kept->handle()));
        bool listed = false;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
            listed = listed || s == kept->handle();
        EXPECT_TRUE(listed) << "reset, not finalized";
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM t"), 2) << (c.writes ? "the write rolled back" : "");
        // Its owner's next step hears that its read was ended, instead of reading on.
        auto next = kept->step();
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error(), kReadEndedByWrite);
        kept.reset();
    }
}

// A reader that never ends: the hold of new check-outs lasts until its bound (the clock is the
// case's) and then gives up; the check-out it held and the writers go on.
TEST_F(WalBoundTest, AHoldGivesUpAtItsBoundWhenAReaderNeverEnds) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    DbPool pool = driven_pool();
    auto reader = pool.get();
    auto writer = pool.get();
    { auto spare = pool.get(); }
    ASSERT_TRUE(reader && writer);
    ASSERT_TRUE(exec(*writer, "CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    auto read = Statement::prepare(*reader, "SELECT x FROM t");
    ASSERT_TRUE(read && read->step().value_or(false));
    write_pages(*writer, kPages);

    auto restarting = std::async(std::launch::async, [&pool] { return pool.restart_log(100ms); });
    ASSERT_TRUE(eventually([&] { return pool.stats().holding; }));
    auto held = std::async(std::launch::async, [&pool]() -> std::string {
        auto c = pool.get();
        if (!c) return c.error();
        auto r = exec(*c, "INSERT INTO t VALUES (2)");
        return r ? "" : r.error();
    });
    ASSERT_TRUE(eventually([&] { return pool.stats().held_checkouts == 1; }));
    // A writer whose connection was already out waits for the checkpoint's lock, not the hold.
    auto writing = std::async(std::launch::async, [&writer]() -> std::string {
        auto r = exec(*writer, "INSERT INTO t VALUES (3)");
        return r ? "" : r.error();
    });
    EXPECT_EQ(restarting.wait_for(0s), std::future_status::timeout) << "held while the clock stands";

    clock.advance(100ms);
    EXPECT_EQ(restarting.get(), LogRestart::Blocked);
    EXPECT_EQ(held.get(), "");
    EXPECT_EQ(writing.get(), "");
    const auto stats = pool.stats();
    EXPECT_FALSE(stats.holding);
    EXPECT_EQ(stats.holds_given_up, 1u);
    EXPECT_EQ(stats.log_restarts, 0u);
    EXPECT_EQ(query_int(*writer, "SELECT count(*) FROM t"), kPages + 3);
    EXPECT_EQ(read->step().value_or(true), false) << "the reader's snapshot (one row) still stands";
}

// No commit for the quiet time: the periodic pass truncates the log, once per quiet spell.
TEST_F(WalBoundTest, AQuietPoolTruncatesTheLog) {
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    DbPool pool = driven_pool();
    {
        auto c = pool.get();
        ASSERT_TRUE(c && exec(*c, "CREATE TABLE t(x)"));
        write_pages(*c, kPages);
    }
    const auto quiet = driven_options().quiet_after;
    ASSERT_EQ(quiet, 10s);
    ASSERT_GT(wal_size(pool), kBound);

    clock.advance(quiet - 1s);
    pool.housekeep();
    EXPECT_GT(wal_size(pool), kBound) << "not quiet yet";
    clock.advance(1s);
    pool.housekeep();
    EXPECT_LE(wal_size(pool), kMiB);
    EXPECT_EQ(pool.stats().log_truncations, 1u);

    clock.advance(quiet);
    pool.housekeep();
    EXPECT_EQ(pool.stats().log_truncations, 1u) << "nothing written since";

    {
        auto c = pool.get();
        ASSERT_TRUE(c && exec(*c, "INSERT INTO t VALUES (1)"));
        EXPECT_EQ(query_int(*c, "SELECT count(*) FROM t"), kPages + 1);
    }
    clock.advance(quiet);
    pool.housekeep();
    EXPECT_EQ(pool.stats().log_truncations, 2u);
    EXPECT_LE(wal_size(pool), kMiB);
}

// Without the case driving it: commits past the bound ask for the restart themselves, and it
// runs once a connection is back idle.
TEST_F(WalBoundTest, CommitsPastTheBoundRestartTheLogThemselves) {
    PoolOptions o = driven_options();
    o.checkpoint_on_commit = true;
    o.wal_hold = kNothingWaits;  // nothing keeps it waiting: it succeeds whenever it runs
    DbPool pool = driven_pool(o);
    {
        auto c = pool.get();
        ASSERT_TRUE(c && exec(*c, "CREATE TABLE t(x)"));
        for (int i = 0; i < 3; ++i) write_pages(*c, 700);
    }
    ASSERT_TRUE(eventually([&] { return pool.stats().log_restarts >= 1 && !pool.stats().holding; }));
    auto c = pool.get();
    ASSERT_TRUE(c && exec(*c, "INSERT INTO t VALUES (1)"));
    EXPECT_LT(pool.stats().log_bytes, 64 * 1024);
    EXPECT_LE(wal_size(pool), kBound);
}

}  // namespace
}  // namespace orvane::db::test
