// A fresh data directory per test and an empty pool slot before and after.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "database/connection.hpp"
#include "database/sqlite.hpp"

namespace orvane::db::test {

class DbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_db_pool();
        set_db_ready(false);
        set_default_pool_options(fast_options());
    }
    void TearDown() override {
        clear_db_pool();
        set_db_ready(false);
        set_default_pool_options(PoolOptions{});
    }

    // The real settings with a short wait, so a failing case does not take seconds.
    static PoolOptions fast_options() {
        PoolOptions o;
        o.connection_timeout = std::chrono::milliseconds(2000);
        o.probe_timeout = std::chrono::milliseconds(300);
        return o;
    }

    static std::filesystem::path user_path(const std::string& user = "u1") {
        auto p = get_user_db_path(user);
        EXPECT_TRUE(p.has_value()) << p.error();
        return p.value_or(std::filesystem::path());
    }

    static DbPool open_pool(const std::string& user = "u1") {
        auto pool = init_db_pool(user_path(user));
        EXPECT_TRUE(pool.has_value()) << pool.error();
        return *pool;
    }
};

// First column of the first row as text, or the failure.
inline std::string query_text(sqlite3* db, const std::string& sql) {
    auto st = Statement::prepare(db, sql);
    if (!st) return "ERR: " + st.error();
    auto row = st->step();
    if (!row) return "ERR: " + row.error();
    if (!*row) return "NO ROW";
    return st->column_text(0);
}

inline std::int64_t query_int(sqlite3* db, const std::string& sql) {
    auto st = Statement::prepare(db, sql);
    if (!st || !st->step().value_or(false)) return -999999;
    return st->column_int(0);
}

}  // namespace orvane::db::test
