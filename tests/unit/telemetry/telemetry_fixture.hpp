// What the telemetry tests share: environment guards, file reading, a user database.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/schema.hpp"
#include "support/test_env.hpp"

namespace orvane::telemetry::test {

// Sets (or unsets, with nullopt) a variable for the guard's lifetime.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the variable changes, because the pointer from getenv may
        // not survive setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset before is unset again, not left empty. Guards nested on the same
    // name restore correctly because they are destroyed in reverse order.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the guard; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    // With the error code, a missing directory gives an empty list instead of an exception.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path());
    // Directory order is unspecified, so sorting makes the results comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// A user database opened through the real pool, with the real schema.
inline db::DbPool open_user_db(const std::string& user = "u1") {
    auto path = db::get_user_db_path(user);
    EXPECT_TRUE(path.has_value());
    auto pool = db::init_db_pool(*path);
    EXPECT_TRUE(pool.has_value()) << pool.error();
    auto conn = pool->get();
    EXPECT_TRUE(conn.has_value());
    auto made = db::create_schema(conn->get());
    EXPECT_TRUE(made.has_value()) << made.error();
    return *pool;
}

struct Rows {
    std::vector<std::vector<std::optional<std::string>>> rows;
};

// Returns every value as text and SQL NULL as nullopt, so an empty text and a missing value stay
// distinct.
inline Rows query(sqlite3* db, const std::string& sql) {
    Rows r;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    // After a failed prepare the statement is null and the loop is skipped; finalizing null is
    // harmless.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::optional<std::string>> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // The type is asked for before the text, since reading a column as text may convert
            // it. The text is copied into the row because SQLite's pointer dies with the next
            // step.
            if (sqlite3_column_type(st, i) == SQLITE_NULL)
                row.push_back(std::nullopt);
            else
                row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
        r.rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return r;
}

}  // namespace orvane::telemetry::test
