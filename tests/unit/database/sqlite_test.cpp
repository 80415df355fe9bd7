/*
 * Checks the layer over SQLite: prepared statements, transactions, row collection and the texts of
 * failures, mostly on one pooled connection held for the whole case. Errors come back as values
 * carrying SQLite's message, so a case compares the text itself. A Statement that goes out of
 * scope hands its prepared text back to the connection for reuse, and many cases use inner blocks
 * to choose that moment. A write outside a transaction ends the reads still open on its
 * connection, whose owners must reset them before stepping on.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "database/helpers.hpp"
#include "database/sqlite.hpp"
#include "db_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace orvane::db::test {
namespace {

// Keeps one connection checked out so that successive prepares meet the same kept statements. The
// connection must go back before the pool is dropped, which both TearDown and the member order see
// to.
class SqliteTest : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        pool_.emplace(open_pool());
        auto c = pool_->get();
        ASSERT_TRUE(c);
        conn_.emplace(std::move(*c));
        // The CHECK on status gives the failure cases a constraint to break. Rows inserted without
        // a status still pass, as a CHECK that comes out NULL is not a violation.
        ASSERT_TRUE(
            exec(db(),
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, size INTEGER, ratio REAL, "
                 "status TEXT CHECK (status IN ('a', 'b')))"));
    }
    void TearDown() override {
        conn_.reset();
        pool_.reset();
        DbTest::TearDown();
    }
    // Valid only while conn_ holds a connection; a case that resets conn_ must not call this
    // afterwards.
    sqlite3* db() { return conn_->get(); }

    std::optional<DbPool> pool_;
    std::optional<PooledConnection> conn_;
};

TEST_F(SqliteTest, BoundValuesRoundTripUnchanged) {
    auto ins = Statement::prepare(
        db(), "INSERT INTO t(name, size, ratio, status) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(ins) << ins.error();
    // A quote in a value is data, never SQL.
    const std::string tricky = "x'); DROP TABLE t; --";
    // Parameters count from 1, columns below from 0. 1 << 40 does not fit in 32 bits, so a
    // narrowing on the way in or out would show, and 0.5 is exact in binary.
    ins->bind(1, tricky).bind(2, std::int64_t{1} << 40).bind(3, 0.5).bind(4, "a");
    ASSERT_TRUE(ins->run());
    // SQLite refuses to bind on a statement that was stepped and not reset.
    ins->reset();
    // A default string_view has a null data pointer, which SQLite's own text bind would store as
    // NULL; it must arrive as empty text. The empty optional and nullptr are the values that do
    // become NULL.
    ins->bind(1, std::string_view())
        .bind(2, std::optional<std::int64_t>())
        .bind(3, nullptr)
        .bind(4, "b");
    ASSERT_TRUE(ins->run());

    auto sel = Statement::prepare(db(), "SELECT name, size, ratio FROM t ORDER BY id");
    ASSERT_TRUE(sel);
    ASSERT_TRUE(sel->step().value_or(false));
    EXPECT_EQ(sel->column_text(0), tricky);
    EXPECT_EQ(sel->column_int(1), std::int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(sel->column_double(2), 0.5);
    ASSERT_TRUE(sel->step().value_or(false));
    EXPECT_EQ(sel->column_optional_text(0), std::optional<std::string>(""))
        << "empty text is not NULL";
    EXPECT_EQ(sel->column_optional_int(1), std::nullopt);
    EXPECT_TRUE(sel->is_null(2));
    // The fallback is true here, so an error fails the check as well: only a clean end of the rows
    // gives false.
    EXPECT_EQ(sel->step().value_or(true), false);
}

TEST_F(SqliteTest, FailuresCarrySqlitesOwnText) {
    struct Case {
        const char* sql;
        const char* expected;
    };
    // The second case holds two statements in one exec: the first insert succeeds and the error
    // comes from the second.
    const Case cases[] = {
        {"INSERT INTO t(status) VALUES ('z')", "CHECK constraint failed: status IN ('a', 'b')"},
        {"INSERT INTO t(id) VALUES (1); INSERT INTO t(id) VALUES (1)",
         "UNIQUE constraint failed: t.id"},
        {"SELECT * FROM nowhere", "no such table: nowhere"},
    };
    for (const auto& c : cases) {
        auto r = exec(db(), c.sql);
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error(), c.expected);
    }
    // A syntax error surfaces at prepare, whereas the constraint below is only broken once the
    // statement is stepped.
    auto prep = Statement::prepare(db(), "SELEC 1");
    ASSERT_FALSE(prep);
    EXPECT_EQ(prep.error(), "near \"SELEC\": syntax error");

    auto st = Statement::prepare(db(), "INSERT INTO t(status) VALUES (?1)");
    ASSERT_TRUE(st);
    st->bind(1, "z");
    auto step = st->step();
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), "CHECK constraint failed: status IN ('a', 'b')");

    auto out_of_range = Statement::prepare(db(), "SELECT ?1");
    // The statement has one parameter, so index 5 is out of range. bind returns the statement for
    // chaining and cannot report this itself; the failure is kept and comes out of the next step.
    out_of_range->bind(5, 1);
    auto bad_bind = out_of_range->step();
    ASSERT_FALSE(bad_bind);
    EXPECT_EQ(bad_bind.error(), "column index out of range");
}

// A pooled connection hands a text it prepared before back for the next prepare: it starts from
// its first row with no value of its last use still bound, and two of the same text at once are
// two statements.
TEST_F(SqliteTest, KeptStatementsStartCleanAndNeverShareACursor) {
    ASSERT_TRUE(exec(db(), "INSERT INTO t(id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
    // With 3 bound, one row (id 3) matches; with nothing bound ?1 is NULL and all three do. A
    // value left over from the last use would therefore give 1 instead of 3.
    const std::string_view sql = "SELECT COUNT(*) FROM t WHERE ?1 IS NULL OR id >= ?1";
    // The second round prepares a text that has already been used both bound and unbound.
    for (int round = 0; round < 2; ++round) {
        {
            auto bound = Statement::prepare(db(), sql);
            ASSERT_TRUE(bound) << bound.error();
            bound->bind(1, 3);
            ASSERT_TRUE(bound->step().value_or(false));
            EXPECT_EQ(bound->column_int(0), 1);
        }
        auto unbound = Statement::prepare(db(), sql);
        ASSERT_TRUE(unbound) << unbound.error();
        ASSERT_TRUE(unbound->step().value_or(false));
        EXPECT_EQ(unbound->column_int(0), 3) << "round " << round << ": a value of the last use stayed bound";
    }

    auto a = Statement::prepare(db(), "SELECT id FROM t ORDER BY id");
    auto b = Statement::prepare(db(), "SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->handle(), b->handle());
    // Two steps on one and one on the other: with a shared cursor the third step would have moved
    // on to id 3 for both.
    ASSERT_TRUE(a->step().value_or(false));
    ASSERT_TRUE(a->step().value_or(false));
    ASSERT_TRUE(b->step().value_or(false));
    EXPECT_EQ(a->column_int(0), 2);
    EXPECT_EQ(b->column_int(0), 1);
}

// A statement still held when its pool closes is finalized when it goes, and a half-read one
// given back holds no read snapshot that would keep a writer's change from the next reader.
TEST_F(SqliteTest, KeptStatementsOutliveTheirPoolAndHoldNoSnapshot) {
    ASSERT_TRUE(exec(db(), "INSERT INTO t(id, name) VALUES (1, 'a'), (2, 'b')"));
    {
        // One of two rows is read, so the statement goes back before reaching its end, where
        // SQLite would have closed the read by itself.
        auto half = Statement::prepare(db(), "SELECT name FROM t ORDER BY id");
        ASSERT_TRUE(half && half->step().value_or(false));
    }
    EXPECT_NE(sqlite3_get_autocommit(db()), 0);
    {
        auto other = pool_->get();
        ASSERT_TRUE(other);
        ASSERT_TRUE(exec(*other, "INSERT INTO t(id, name) VALUES (3, 'c')"));
    }
    // Three rows means this connection sees the other's commit; a snapshot left from the half-read
    // statement would still show two.
    EXPECT_EQ(query_text(db(), "SELECT COUNT(*) FROM t"), "3");

    auto held = Statement::prepare(db(), "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(held);
    // The connection, the fixture's handle and the shared pool are all let go while the statement
    // is still held, so the statement is the last thing to refer to the connection.
    conn_.reset();
    pool_.reset();
    clear_db_pool();
    held = Statement{};  // finalized now, after its connection's close was asked for
}

// A read whose caller took its one row and moved on must not keep its snapshot under the next
// write on the same connection: with another connection's commit in between, SQLite cannot
// upgrade that snapshot and the write failed "database is locked" at once (no busy wait helps).
TEST_F(SqliteTest, AReadLeftOpenNeverHoldsItsSnapshotIntoTheNextWrite) {
    ASSERT_TRUE(exec(db(), "INSERT INTO t(id, name) VALUES (1, 'a'), (2, 'b')"));
    auto other = pool_->get();
    ASSERT_TRUE(other);
    // One entry for each way a write can start: a prepared statement, a plain exec and an explicit
    // transaction.
    struct Case {
        const char* label;
        std::function<std::expected<void, std::string>(sqlite3*)> write;
    };
    // Shared by both writers and kept from colliding: the first round inserts 110 from the other
    // connection and 10 from this one, then the counter goes to 12 and the next rounds insert 112
    // and 113.
    int next_id = 10;
    const Case cases[] = {
        {"prepared INSERT",
         [&](sqlite3* c) -> std::expected<void, std::string> {
             auto ins = Statement::prepare(c, "INSERT INTO t(id, name) VALUES (?1, 'w')");
             if (!ins) return std::unexpected(ins.error());
             ins->bind(1, next_id++);
             return ins->run();
         }},
        {"exec UPDATE", [](sqlite3* c) { return exec(c, "UPDATE t SET name = 'u' WHERE id = 1"); }},
        {"BEGIN IMMEDIATE", [](sqlite3* c) -> std::expected<void, std::string> {
             // Takes the write lock at once, so a stale snapshot would fail here rather than at
             // the UPDATE. If that UPDATE fails, the early return drops the transaction
             // uncommitted, which rolls it back.
             auto tx = Transaction::begin_immediate(c);
             if (!tx) return std::unexpected(tx.error());
             if (auto r = exec(c, "UPDATE t SET name = 'x' WHERE id = 2"); !r) return r;
             return tx->commit();
         }},
    };
    for (const auto& c : cases) {
        // Kept open on purpose: the count's statement is still in scope when the write runs.
        auto count = Statement::prepare(db(), "SELECT COUNT(*) FROM t");
        ASSERT_TRUE(count);
        ASSERT_TRUE(count->step().value_or(false));
        // Taken before the write, which ends this read.
        const auto seen = count->column_int(0);
        ASSERT_TRUE(exec(*other, fmt::format("INSERT INTO t(id, name) VALUES ({}, 'o')", 100 + next_id)));
        auto written = c.write(db());
        EXPECT_TRUE(written) << c.label << ": " << written.error();
        // The other connection added a row in each round, so the count must grow even where the
        // write is an UPDATE: the second round goes from 4 to 5.
        EXPECT_GT(query_int(db(), "SELECT COUNT(*) FROM t"), seen) << c.label;
        ++next_id;
    }

    // A cursor that a write ended says so at its next step rather than starting over.
    auto cursor = Statement::prepare(db(), "SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(cursor && cursor->step().value_or(false));
    ASSERT_TRUE(exec(db(), "UPDATE t SET name = 'y' WHERE id = 1"));
    auto after = cursor->step();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), kReadEndedByWrite);
    // Reset, it reads again from its first row.
    cursor->reset();
    ASSERT_TRUE(cursor->step().value_or(false));
    EXPECT_EQ(cursor->column_int(0), 1);

    // Inside a transaction the reads belong to it and are left alone.
    ASSERT_TRUE(exec(db(), "BEGIN"));
    auto inside = Statement::prepare(db(), "SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(inside && inside->step().value_or(false));
    ASSERT_TRUE(exec(db(), "UPDATE t SET name = 'z' WHERE id = 1"));
    // The cursor carries on to its second row, unlike the one above that was cut off by a write
    // outside a transaction.
    EXPECT_TRUE(inside->step().value_or(false));
    EXPECT_EQ(inside->column_int(0), 2);
    // Ends the read before COMMIT, so that none is left running when the transaction closes.
    inside->reset();
    ASSERT_TRUE(exec(db(), "COMMIT"));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
    {
        // No commit before the block ends, so the destructor rolls the insert back. A nonzero
        // autocommit below shows that the transaction is really closed, not just that its row is
        // gone.
        auto tx = Transaction::begin_immediate(db());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(exec(db(), "INSERT INTO t(name) VALUES ('dropped')"));
    }
    EXPECT_EQ(query_int(db(), "SELECT count(*) FROM t"), 0);
    EXPECT_NE(sqlite3_get_autocommit(db()), 0);
    {
        auto tx = Transaction::begin(db());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(exec(db(), "INSERT INTO t(name) VALUES ('kept')"));
        ASSERT_TRUE(tx->commit());
        // Once committed the object no longer counts as open, which leaves its destructor nothing
        // to roll back.
        EXPECT_FALSE(tx->still_open());
    }
    EXPECT_EQ(query_text(db(), "SELECT name FROM t"), "kept");
}

TEST_F(SqliteTest, CommitThatFailsLeavesNoTransactionOpen) {
    // A deferred foreign-key violation makes COMMIT itself fail.
    ASSERT_TRUE(exec(db(),
                     "CREATE TABLE p(id INTEGER PRIMARY KEY);"
                     "CREATE TABLE c(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
    // The parent 42 does not exist, but the constraint is deferred, so the insert passes and the
    // violation is only found at COMMIT.
    ASSERT_TRUE(exec(db(), "BEGIN; INSERT INTO c VALUES (42);"));
    // SQLite leaves the transaction open after such a COMMIT. The rollback therefore has to come
    // from this call: autocommit is on again and the row is gone, with nothing else run in
    // between.
    auto r = commit_transaction(db());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
    EXPECT_NE(sqlite3_get_autocommit(db()), 0);
    EXPECT_EQ(query_int(db(), "SELECT count(*) FROM c"), 0);
}

TEST_F(SqliteTest, CollectQueryRowsStopsAtTheFirstUnreadableRow) {
    ASSERT_TRUE(exec(
        db(), "INSERT INTO t(name, size, status) VALUES ('a.jpg', 10, 'a'), ('b.jpg', 20, 'b')"));
    // Columns are read by position, not by name: the third, status here, lands in file_path.
    auto q = Statement::prepare(db(), "SELECT name, size, status FROM t ORDER BY id");
    auto rows = collect_query_rows(*q);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].file_name, "b.jpg");
    EXPECT_EQ((*rows)[1].file_size, 20);
    EXPECT_EQ((*rows)[1].file_path, "b");

    ASSERT_TRUE(exec(db(), "INSERT INTO t(name, size, status) VALUES ('c.jpg', NULL, 'a')"));
    auto bad = Statement::prepare(db(), "SELECT name, size, status FROM t ORDER BY id");
    // One bad row fails the whole call; the two good rows before it are not handed back as a
    // partial result.
    EXPECT_FALSE(collect_query_rows(*bad)) << "a NULL size is not read as 0";
}

TEST_F(SqliteTest, LogSqlErrorWarnsOnlyForBusyTexts) {
    struct Case {
        const char* error;
        log::Level level;
        const char* message;
    };
    const Case cases[] = {
        {"database is locked", log::Level::Warn, "[Database] - erro SQL transitório (retry cuida)"},
        {"no such table: x", log::Level::Error, "[Database] - erro SQL"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the count of one event is not disturbed by the case
        // before.
        orvane::testing::LogCapture logs;
        // The level depends on the error text, but the returned string does not: it is the
        // context, a colon and SQLite's message, without the JSON details.
        EXPECT_EQ(log_sql_error("incrementar total_fotos para target t1", c.error,
                                std::string(R"({"a":1})")),
                  std::string("incrementar total_fotos para target t1: ") + c.error);
        auto events = logs.with_message(c.message);
        ASSERT_EQ(events.size(), 1u) << c.error;
        EXPECT_EQ(events[0].level, c.level);
    }
    EXPECT_EQ(err_finish_transaction("x"), "Erro ao finalizar transação: x");
    EXPECT_EQ(err_check_existing_upload("x"), "Erro ao verificar upload existente: x");
    // Details are optional, and the folder's number becomes part of the context text.
    EXPECT_EQ(err_increment_video_count(9, "disk I/O error", std::nullopt),
              "incrementar quantidade_videos para folder remoto 9: disk I/O error");
}

}  // namespace
}  // namespace orvane::db::test
