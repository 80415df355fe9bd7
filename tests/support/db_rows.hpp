// Running SQL against the open user database in tests: a statement, or every row as text.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "support/test_env.hpp"

namespace orvane::testing {

inline void exec_sql(const std::string& sql) {
    auto pool = db::get_db_pool();
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto r = db::exec(conn->get(), sql);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << sql;
}

// Every row of `sql`, columns joined with "|" (NULL as "NULL"); a failure as one "ERR: …" row.
inline std::vector<std::string> query_rows(const std::string& sql) {
    std::vector<std::string> out;
    auto pool = db::get_db_pool();
    if (!pool) return {"ERR: " + pool.error()};
    auto conn = pool->get();
    if (!conn) return {"ERR: " + conn.error()};
    auto st = db::Statement::prepare(conn->get(), sql);
    if (!st) return {"ERR: " + st.error()};
    for (;;) {
        auto row = st->step();
        if (!row) return {"ERR: " + row.error()};
        if (!*row) break;
        std::string line;
        for (int i = 0; i < st->column_count(); ++i) {
            if (i) line += "|";
            line += st->is_null(i) ? std::string("NULL") : st->column_text(i);
        }
        out.push_back(line);
    }
    return out;
}

// The first column of the first row of `sql` ("NULL" for NULL, "<none>" without a row).
inline std::string row_text(const std::string& sql) {
    auto conn = db::get_db_pool().value().get().value();
    auto st = db::Statement::prepare(conn, sql).value();
    auto row = st.step();
    if (!row || !*row) return "<none>";
    return st.is_null(0) ? "NULL" : st.column_text(0);
}

// The database's own clock (UTC, whatever the machine's zone), in whole seconds since 1970.
inline std::int64_t db_now_seconds() { return std::stoll(row_text("SELECT strftime('%s', 'now')")); }

// The times an upload session and its metric rows store.
inline constexpr std::pair<const char*, const char*> kUploadTimes[] = {{"upload_sessions", "started_at"},
                                                                       {"upload_sessions", "ended_at"},
                                                                       {"upload_metrics", "upload_started_at"},
                                                                       {"upload_metrics", "upload_completed_at"}};

// The rows of `table` whose stored time `column` is missing or, read as UTC, outside `from`..`to`
// (seconds since 1970), each as "rowid: text".
inline std::vector<std::string> times_outside(const std::string& table, const std::string& column, std::int64_t from,
                                              std::int64_t to) {
    return query_rows(fmt::format("SELECT rowid || ': ' || COALESCE({1}, 'NULL') FROM {0} WHERE {1} IS NULL OR "
                                  "CAST(strftime('%s', {1}) AS INTEGER) NOT BETWEEN {2} AND {3}",
                                  table, column, from, to));
}

// Photo number `i` written as "fotos/<name>" and queued "pending" for `album` as upload
// "up-<i>", the rows a scan would leave; the caller holds the transaction.
inline std::filesystem::path queue_pending_photo(sqlite3* conn, const std::string& album, const std::string& name,
                                                 int i) {
    const auto path = write_file("fotos/" + name, fmt::format("photo {} ", i) + std::string(2048, 'x'));
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    auto f = db::Statement::prepare(conn, "INSERT INTO files (directory_path, file_name, full_path, file_size, "
                                          "file_extension, media_type) VALUES (?1, ?2, ?3, ?4, 'jpg', 'photo')")
                 .value();
    f.bind(1, path.parent_path().string()).bind(2, name).bind(3, path.string()).bind(4, size);
    EXPECT_TRUE(f.run());
    auto u = db::Statement::prepare(conn, "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, "
                                          "file_size, file_extension, media_type, status) VALUES (?1, ?2, ?3, ?4, "
                                          "?5, ?6, 'jpg', 'photo', 'pending')")
                 .value();
    u.bind(1, fmt::format("up-{}", i))
        .bind(2, album)
        .bind(3, db::last_insert_rowid(conn))
        .bind(4, name)
        .bind(5, path.string())
        .bind(6, size);
    EXPECT_TRUE(u.run());
    return path;
}

}  // namespace orvane::testing
