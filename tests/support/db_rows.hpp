// Running SQL against the open user database in tests: a statement, or every row as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/sqlite.hpp"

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

}  // namespace orvane::testing
