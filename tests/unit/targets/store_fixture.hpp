// A real user database in the test's sandbox, with the full schema, installed in the pool slot.
#pragma once

#include "support/db_rows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "shared/async/clock.hpp"
#include "support/test_env.hpp"

namespace orvane::store::test {

// Base fixture for tests that need a working database. The pool and its default options are
// process-wide state, so both are set before each test and reset after it.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db::clear_db_pool();
        db::PoolOptions o;
        o.connection_timeout = std::chrono::milliseconds(3000);
        o.probe_timeout = std::chrono::milliseconds(1000);
        // Defaults must be in place before init_db_pool, which is given only the path here.
        db::set_default_pool_options(o);
        auto pool = db::init_db_pool(orvane::testing::sandbox() / "orvane.db");
        ASSERT_TRUE(pool.has_value()) << pool.error();
        auto conn = pool->get();
        ASSERT_TRUE(conn.has_value()) << conn.error();
        auto schema = db::create_schema(conn->get());
        ASSERT_TRUE(schema.has_value()) << schema.error();
    }
    // Resets the pool and options so that the short timeouts don't carry over into later tests.
    void TearDown() override {
        db::clear_db_pool();
        db::set_default_pool_options(db::PoolOptions{});
    }

  public:
    static void exec(const std::string& sql) { orvane::testing::exec_sql(sql); }
    static std::vector<std::string> rows(const std::string& sql) { return orvane::testing::query_rows(sql); }

    // Returns the first row only; an empty result gives "NO ROW", so a comparison fails readably
    // instead of reading past the end.
    static std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() ? std::string("NO ROW") : r.front();
    }

    // Arguments are pasted between single quotes, so they must not contain a quote themselves.
    static void add_target(const std::string& id, const std::string& type = "album",
                           const std::string& name = "Alvo") {
        exec("INSERT INTO targets (id, type, name) VALUES ('" + id + "', '" + type + "', '" + name +
             "')");
    }
};

// A clock whose blocking sleeps return at once and run a callback with the sleep's number (1, 2,
// ...).
class HookClock final : public rt::Clock {
  public:
    // May be left empty. It is read without the lock, so set it before another thread starts
    // sleeping.
    std::function<void(int)> on_sleep;
    std::chrono::steady_clock::time_point now() override { return rt::real_clock().now(); }
    std::chrono::system_clock::time_point system_now() override {
        return rt::real_clock().system_now();
    }
    // Completes at once and is neither recorded nor passed to on_sleep; only blocking sleeps are.
    boost::asio::awaitable<void> sleep_for(Duration) override { co_return; }
    void sleep_blocking(Duration d) override {
        int n = 0;
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
            // The number is taken under the lock, so concurrent sleeps get distinct values: the
            // first push gives 1, the next 2.
            n = static_cast<int>(sleeps_.size());
        }
        // Runs after the lock is released, so the callback can call sleeps() without deadlocking
        // on the non-recursive mutex.
        if (on_sleep) on_sleep(n);
    }
    // Returns a copy, which stays valid while other threads add sleeps.
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace orvane::store::test
