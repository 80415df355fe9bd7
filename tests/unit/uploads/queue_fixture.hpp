// A real user database in the test's sandbox, installed as the program's pool, with helpers to
// seed and read rows of the upload queue.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/uploads/target_midias_cache.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "shared/async/clock.hpp"
#include "support/test_env.hpp"

namespace orvane::testing {

// Rows are seeded and read through connections that the helpers borrow from the pool per call.
// SetUp installs the manual clock, opens the database, creates the schema and adds targets t1 and
// t2; TearDown takes the pool and the clock away again. A lock test seeds its rows first, then
// calls no_busy_wait and hold_write_lock, runs the call under test, reads its waits from sleeps_ms
// and ends with release_lock. ActingClock replaces the manual clock when the lock has to go
// between two attempts. Seeds use designated initializers, which C++ accepts only in field order.
struct UploadSeed {
    std::string id;
    // SetUp inserts t1, so a seed that keeps this default refers to a target that exists.
    std::string target_id = "t1";
    std::string status = "pending";
    std::int64_t file_size = 1000;
    std::optional<std::int64_t> file_id = std::nullopt;
    std::optional<std::int64_t> folder_id = std::nullopt;
    std::optional<std::string> media_type = std::string("photo");
    std::string file_name = "IMG_0001.jpg";
    std::string file_path = "/photos/IMG_0001.jpg";
    std::int64_t retries = 0;
    std::int64_t progress = 0;
    // SQL expressions (not values) for the timestamps; test-only, never user input.
    std::string updated_at = "CURRENT_TIMESTAMP";
    // Spliced into the INSERT as written, so a fixed date must bring its own SQL quotes:
    // '2020-01-01' with quotes is text, without them SQLite computes 2020 - 1 - 1 = 2018.
    std::string created_at = "CURRENT_TIMESTAMP";
    // The word turns into SQL NULL inside the statement: an upload that has no start time.
    std::string upload_started_at = "NULL";
};

// The manual clock, plus an action run right after the n-th wait (blocking or not): lets a test
// free a locked database between two attempts.
class ActingClock final : public rt::Clock {
  public:
    // The inner clock is held by reference and must outlive this one.
    ActingClock(rt::ManualClock& inner, int after, std::function<void()> action)
        : inner_(inner), after_(after), action_(std::move(action)) {}
    std::chrono::steady_clock::time_point now() override { return inner_.now(); }
    std::chrono::system_clock::time_point system_now() override { return inner_.system_now(); }
    // Uses the inner clock's blocking wait, so both kinds of wait land in one record and count
    // towards the same n. There is no co_await here, so the action has run before the caller
    // resumes.
    boost::asio::awaitable<void> sleep_for(Duration d) override {
        inner_.sleep_blocking(d);
        tick();
        co_return;
    }
    void sleep_blocking(Duration d) override {
        inner_.sleep_blocking(d);
        tick();
    }

  private:
    void tick() {
        // Counts before comparing, so the action runs on one wait alone. With after_ = 2 the first
        // wait gives 1, the second gives 2 and acts, the third gives 3 and does nothing.
        if (++count_ == after_) action_();
    }
    rt::ManualClock& inner_;
    int after_;
    std::function<void()> action_;
    std::atomic<int> count_{0};
};

class QueueDb : public ::testing::Test {
  protected:
    void SetUp() override {
        rt::set_app_clock(&clock_);
        auto pool = db::init_db_pool(sandbox() / "orvane.db");
        ASSERT_TRUE(pool) << pool.error();
        pool_.emplace(*pool);
        auto conn = pool_->get();
        ASSERT_TRUE(conn) << conn.error();
        auto schema = db::create_schema(*conn);
        ASSERT_TRUE(schema) << schema.error();
        for (const char* t : {"t1", "t2"}) add_target(t);
        // Waits recorded during set-up would otherwise show up in a test's expected list.
        clock_.clear_sleeps();
    }

    void TearDown() override {
        // The global cache outlives the fixture, so folders read from this test's database would
        // answer for the next one.
        for (const char* t : {"t1", "t2", "t3"}) db::TargetMidiasCache::global().invalidate(t);
        // The fixture's handle and the program's are separate; both are dropped to let go of the
        // database.
        pool_.reset();
        db::clear_db_pool();
        // clock_ dies with the fixture, so the program must not keep its address.
        rt::set_app_clock(nullptr);
    }

    // Needs a filled pool_: a test that resets it must emplace a new pool before calling this or a
    // seeding helper.
    db::DbPool& pool() { return *pool_; }

    void exec(const std::string& sql) {
        auto conn = pool_->get();
        ASSERT_TRUE(conn) << conn.error();
        auto r = db::exec(*conn, sql);
        ASSERT_TRUE(r) << sql << ": " << r.error();
    }

    // First column of the first row, as text ("NULL" for NULL, "<none>" for no row).
    std::string scalar(const std::string& sql, const std::string& bind1 = {}) {
        auto conn = pool_->get();
        if (!conn) return "<no connection>";
        auto s = db::Statement::prepare(*conn, sql);
        if (!s) return "<prepare: " + s.error() + ">";
        // An empty bind1 leaves ?1 unbound, which SQLite treats as NULL, so "id = ?1" then matches
        // no row.
        if (!bind1.empty()) s->bind(1, bind1);
        auto row = s->step();
        if (!row) return "<step: " + row.error() + ">";
        if (!*row) return "<none>";
        return s->is_null(0) ? "NULL" : s->column_text(0);
    }

    void add_target(const std::string& id, const std::string& type = "album") {
        auto conn = pool_->get();
        ASSERT_TRUE(conn);
        auto s = db::Statement::prepare(*conn,
                                        "INSERT INTO targets (id, type, name) VALUES (?1, ?2, ?3)");
        ASSERT_TRUE(s) << s.error();
        s->bind(1, id).bind(2, type).bind(3, "Alvo " + id);
        auto r = s->run();
        ASSERT_TRUE(r) << r.error();
    }

    std::int64_t add_file(const std::string& name, const std::optional<std::string>& media_type) {
        auto conn = pool_->get();
        // The ASSERT macros return without a value, so a helper with a result has to use EXPECT.
        EXPECT_TRUE(conn);
        auto s = db::Statement::prepare(
            *conn,
            "INSERT INTO files (directory_path, file_name, full_path, file_size, media_type) "
            "VALUES ('/photos', ?1, '/photos/' || ?1, 1000, ?2)");
        EXPECT_TRUE(s) << s.error();
        s->bind(1, name).bind(2, media_type);
        auto r = s->run();
        EXPECT_TRUE(r) << r.error();
        // SQLite keeps the last rowid per connection, so it is read from the one that did the
        // insert.
        return db::last_insert_rowid(*conn);
    }

    void add_upload(const UploadSeed& u) {
        auto conn = pool_->get();
        ASSERT_TRUE(conn);
        const std::string sql =
            "INSERT INTO uploads (id, target_id, status, file_size, file_id, folder_id, "
            "media_type, file_name, "
            "file_path, retries, progress, updated_at, created_at, upload_started_at) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, " +
            u.updated_at + ", " + u.created_at + ", " + u.upload_started_at + ")";
        auto s = db::Statement::prepare(*conn, sql);
        ASSERT_TRUE(s) << s.error();
        s->bind(1, u.id)
            .bind(2, u.target_id)
            .bind(3, u.status)
            .bind(4, u.file_size)
            .bind(5, u.file_id);
        s->bind(6, u.folder_id).bind(7, u.media_type).bind(8, u.file_name).bind(9, u.file_path);
        s->bind(10, u.retries).bind(11, u.progress);
        auto r = s->run();
        ASSERT_TRUE(r) << r.error();
    }

    // Every pooled connection fails at once on a lock instead of waiting its busy time-out, so
    // the store's own retries are what the test sees.
    void no_busy_wait() {
        // The time-out belongs to a single connection. Holding the four together makes the pool
        // hand out different ones; returned one by one, the same connection could come back four
        // times.
        std::vector<db::PooledConnection> held;
        for (int i = 0; i < 4; ++i) {
            auto c = pool_->get();
            ASSERT_TRUE(c) << c.error();
            sqlite3_busy_timeout(*c, 0);
            held.push_back(std::move(*c));
        }
    }

    // A second, raw connection that holds the write lock until release_lock().
    void hold_write_lock() {
        ASSERT_EQ(sqlite3_open((sandbox() / "orvane.db").c_str(), &locker_), SQLITE_OK);
        // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
        // write.
        ASSERT_EQ(sqlite3_exec(locker_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void release_lock() {
        if (locker_) {
            sqlite3_exec(locker_, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(locker_);
            // Makes a second call harmless, since the destructor releases again after a test has
            // done so.
            locker_ = nullptr;
        }
    }

    std::vector<std::int64_t> sleeps_ms() const {
        std::vector<std::int64_t> out;
        for (auto d : clock_.sleeps())
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        return out;
    }

    rt::ManualClock clock_;
    std::optional<db::DbPool> pool_;
    sqlite3* locker_ = nullptr;

  public:
    // Covers a test that a failed ASSERT ended while the lock was still held.
    ~QueueDb() override { release_lock(); }
};

}  // namespace orvane::testing
