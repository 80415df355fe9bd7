/*
 * Turns log filters into SQL, maps rows of the two log tables to structs, counts entries and
 * deletes old ones. The mappers read a statement that the caller has already stepped to a row;
 * they go through Reader, which remembers the first bad column, and check its failure before
 * returning anything. The cleanup and count functions run their own statements, held in Stmt so
 * that these are finalized on every return path.
 */
#include "modules/logging/log_queries.hpp"

#include "database/sqlite.hpp"

#include <fmt/format.h>

#include <limits>

#include "database/connection.hpp"

namespace orvane::logging {
namespace {

using db::column_type_name;
std::string type_error(sqlite3_stmt* s, int i, std::string_view type) { return db::column_type_error(s, i, type); }

// Reads columns by position; the first failure is kept and every later read is skipped.
class Reader {
  public:
    // Borrows the statement: it must stand on a row while columns are read, and finalizing it
    // stays with its owner.
    explicit Reader(sqlite3_stmt* s) : s_(s) {}

    // A required column: NULL is a failure here, unlike in opt_text. A wrong type was already
    // recorded by opt_text, and the failure_ test keeps that first error from being replaced. The
    // empty string returned after a failure is a filler, not data.
    std::string text(int i) {
        if (auto v = opt_text(i)) return *v;
        if (!failure_ && sqlite3_column_type(s_, i) == SQLITE_NULL)
            failure_ = type_error(s_, i, "Null");
        return {};
    }
    std::optional<std::string> opt_text(int i) {
        if (failure_) return std::nullopt;
        const int t = sqlite3_column_type(s_, i);
        if (t == SQLITE_NULL) return std::nullopt;
        // Checked by hand because sqlite3_column_text converts silently: an integer 42 would come
        // back as "42".
        if (t != SQLITE_TEXT) {
            failure_ = type_error(s_, i, column_type_name(t));
            return std::nullopt;
        }
        // The text is fetched before its length, because fetching may convert the value and change
        // the byte count. Using the length also keeps embedded NUL characters.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
        return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i)));
    }
    std::optional<std::int64_t> opt_int(int i) {
        if (failure_) return std::nullopt;
        const int t = sqlite3_column_type(s_, i);
        if (t == SQLITE_NULL) return std::nullopt;
        if (t != SQLITE_INTEGER) {
            failure_ = type_error(s_, i, column_type_name(t));
            return std::nullopt;
        }
        return sqlite3_column_int64(s_, i);
    }
    std::optional<std::int32_t> opt_int32(int i) {
        auto v = opt_int(i);
        if (!v) return std::nullopt;
        // Out-of-range values fail instead of being cut: 3000000000 would otherwise turn into
        // -1294967296.
        if (*v < std::numeric_limits<std::int32_t>::min() ||
            *v > std::numeric_limits<std::int32_t>::max()) {
            failure_ = fmt::format("Integral value out of range at index: {}, name: {}", i,
                                   sqlite3_column_name(s_, i) ? sqlite3_column_name(s_, i) : "");
            return std::nullopt;
        }
        return static_cast<std::int32_t>(*v);
    }
    std::int32_t int32(int i) {
        auto v = opt_int32(i);
        // No value and no failure means that the column was NULL, which a required column does not
        // allow.
        if (!v && !failure_) failure_ = type_error(s_, i, "Null");
        return v.value_or(0);
    }
    const std::optional<std::string>& failure() const { return failure_; }

  private:
    sqlite3_stmt* s_;
    std::optional<std::string> failure_;
};

// sqlite3_finalize accepts null, so a failed prepare needs no special case. Declare it after the
// connection, so that it is destroyed first.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

}  // namespace

// Checks the form, not the calendar: "2024-99-99" passes, SQLite's datetime() then gives NULL, and
// the comparison matches no row. The size test comes first so that the indexes stay in range.
bool is_bare_date(const std::string& s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Values are bound by position, so each condition must push as many parameters as it has question
// marks, in the same order. Level "error" with search "disk" gives "WHERE level = ? AND (message
// LIKE ? OR details LIKE ?)" and the parameters error, %disk%, %disk%.
LogsFilter build_logs_filter(const records::LogsQueryParams& p) {
    LogsFilter f;
    std::vector<std::string> conditions;
    if (p.level) {
        conditions.push_back("level = ?");
        f.params.push_back(*p.level);
    }
    if (p.event_type) {
        conditions.push_back("event_type = ?");
        f.params.push_back(*p.event_type);
    }
    if (p.target_id) {
        conditions.push_back("target_id = ?");
        f.params.push_back(*p.target_id);
    }
    if (p.search) {
        conditions.push_back("(message LIKE ? OR details LIKE ?)");
        f.params.push_back("%" + *p.search + "%");
        f.params.push_back("%" + *p.search + "%");
    }
    if (p.date_from) {
        // datetime() on both sides brings different notations, such as one with "T" and "Z", to
        // the same form before comparing. The date conditions use the alias l, so the query must
        // give the logs table that name.
        conditions.push_back("datetime(l.created_at) >= datetime(?)");
        f.params.push_back(*p.date_from);
    }
    if (p.date_to) {
        // A bare date means its whole day; a bound with a time part is used as given.
        conditions.push_back(is_bare_date(*p.date_to)
                                 ? "datetime(l.created_at) <= datetime(?, '+1 day', '-1 second')"
                                 : "datetime(l.created_at) <= datetime(?)");
        f.params.push_back(*p.date_to);
    }
    // Without conditions the clause stays empty, with no dangling WHERE.
    if (conditions.empty()) return f;
    f.where = "WHERE ";
    for (size_t i = 0; i < conditions.size(); ++i) {
        if (i) f.where += " AND ";
        f.where += conditions[i];
    }
    return f;
}

std::expected<LogPageRow, std::string> map_log_row_paginated(sqlite3_stmt* s) {
    Reader r(s);
    // Braces evaluate from left to right, so the failure reported is that of the lowest failing
    // index. The SELECT's columns, these indexes and the struct's members must keep the same
    // order.
    LogPageRow row{r.text(0),      r.text(1),     r.text(2),      r.text(3),     r.opt_text(4),
                   r.opt_text(5),  r.opt_text(6), r.opt_int(7),   r.opt_text(8), r.opt_text(9),
                   r.opt_text(10), r.opt_int(11), r.opt_text(12), r.text(13)};
    if (r.failure()) return std::unexpected(*r.failure());
    return row;
}

std::string invalid_details_column_error() {
    return "Invalid column type Text at index: 0, name: details";
}

std::expected<records::Log, std::string> map_log_row(sqlite3_stmt* s) {
    Reader r(s);
    records::LogRow row;
    row.id = r.text(0);
    row.event_type = r.text(1);
    row.level = r.text(2);
    row.message = r.text(3);
    row.details = r.text(4);
    row.target_id = r.opt_text(5);
    row.file_id = r.opt_int(6);
    row.upload_id = r.opt_text(7);
    row.monitoring_id = r.opt_int(8);
    row.notification_id = r.opt_text(9);
    row.created_at = r.text(10);
    // Must come before log_from_row: after a failure the later fields hold fillers.
    if (r.failure()) return std::unexpected(*r.failure());
    auto log = records::log_from_row(row);
    if (!log) return std::unexpected(invalid_details_column_error());
    // The table's own columns take precedence over what log_from_row rebuilt: a NULL target
    // becomes empty, the status follows the stored level, and an error row's message also serves
    // as its error text.
    log->target_id = row.target_id.value_or("");
    log->status = std::string(records::status_for_level(row.level));
    if (row.level == "error") log->error = row.message;
    return log;
}

// The modifier is joined in SQL: 30 becomes "-30 days", counted back from the current UTC time. A
// negative number gives an invalid "--5 days", hence NULL, and deletes nothing; rows with an
// unreadable created_at are kept for the same reason.
std::expected<std::int64_t, std::string> cleanup_old_logs_by_days(std::int64_t days) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
    sqlite3* db = conn->get();
    Stmt st;
    const char* sql =
        "DELETE FROM logs WHERE datetime(created_at) < datetime('now', '-' || ? || ' days')";
    if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK ||
        sqlite3_bind_int64(st.s, 1, days) != SQLITE_OK || sqlite3_step(st.s) != SQLITE_DONE)
        return std::unexpected("Erro ao limpar logs: " + std::string(sqlite3_errmsg(db)));
    // Read directly after the DELETE on the same connection, since a later change there would
    // replace the count.
    return sqlite3_changes64(db);
}

std::expected<LogsStats, std::string> get_log_counts() {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected("Erro ao obter conexão com DB: " + conn.error());
    sqlite3* db = conn->get();
    // A query that cannot be prepared or stepped counts as 0; get_log_counts itself fails only
    // when it gets no pool or connection.
    auto count = [&](const char* sql) -> std::int64_t {
        Stmt st;
        if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK) return 0;
        if (sqlite3_step(st.s) != SQLITE_ROW) return 0;
        return sqlite3_column_int64(st.s, 0);
    };
    // Four separate queries with no transaction opened here, so a write in between can make the
    // numbers differ slightly. SUM over an empty table is NULL, hence COALESCE; LENGTH counts
    // characters of text, not bytes.
    return LogsStats{count("SELECT COUNT(*) FROM logs"),
                     count("SELECT COUNT(*) FROM logs WHERE level = 'error'"),
                     count("SELECT COUNT(*) FROM logs WHERE level = 'warning'"),
                     count("SELECT COALESCE(SUM(LENGTH(message)), 0) FROM logs")};
}

std::expected<SystemLogRow, std::string> map_system_log_row(sqlite3_stmt* s) {
    Reader r(s);
    // Column 2 is a required 32-bit integer and column 12 an optional one, so NULL fails the row
    // in the first and passes in the second.
    SystemLogRow row{r.text(0),      r.text(1),      r.int32(2),      r.text(3),      r.opt_text(4),
                     r.opt_text(5),  r.opt_text(6),  r.opt_text(7),   r.opt_text(8),  r.opt_text(9),
                     r.opt_text(10), r.opt_text(11), r.opt_int32(12), r.opt_text(13), r.text(14)};
    if (r.failure()) return std::unexpected(*r.failure());
    return row;
}

// Works on the caller's pool, unlike cleanup_old_logs_by_days, which fetches the open one itself.
std::expected<std::int64_t, std::string> cleanup_old_system_logs_by_age(const db::DbPool& pool,
                                                                        std::int64_t days) {
    auto conn = pool.get();
    if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
    sqlite3* db = conn->get();
    // Here the whole modifier is built first and bound as text: 7 gives "-7 days".
    const std::string modifier = fmt::format("-{} days", days);
    Stmt st;
    const char* sql = "DELETE FROM system_logs WHERE datetime(timestamp) < datetime('now', ?)";
    if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(st.s, 1, modifier.data(), static_cast<int>(modifier.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_step(st.s) != SQLITE_DONE)
        return std::unexpected("Erro ao deletar logs antigos: " + std::string(sqlite3_errmsg(db)));
    return sqlite3_changes64(db);
}

}  // namespace orvane::logging
