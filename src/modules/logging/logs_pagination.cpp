/*
 * Reads the `logs` table for the front end one page at a time and turns the results into JSON
 * text. The two page functions share a pattern: build one WHERE text with its parameters, count
 * with it, work out limit and offset, then select with the same text and map the rows. Values
 * travel as bound parameters, with LIMIT and OFFSET bound after the filter's. The upload page uses
 * signed numbers and the general listing unsigned ones, so they treat out-of-range pages
 * differently. Callers pass the connection, and a failed step ends the call with a text instead of
 * a partial page.
 */
#include "modules/logging/logs_pagination.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "database/sqlite.hpp"
#include "shared/records/writer.hpp"

namespace orvane::logging {
namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Rounds the quotient up in floating point: 101 rows at 25 a page give 4.04, so 5 pages. The
// self-comparison is false only for NaN, which 0 divided by 0 yields; that and negative results
// count as 0 pages.
std::int64_t saturating_ceil_div(std::int64_t total, std::int64_t size) {
    const double pages = std::ceil(static_cast<double>(total) / static_cast<double>(size));
    if (!(pages == pages) || pages <= 0) return 0;
    // The limit is 2^63, the first double above the signed 64-bit range. Casting a double that
    // large to int64 is undefined, so it has to be caught before the cast below.
    if (pages >= 9.2233720368547758e18) return kMaxI64;
    return static_cast<std::int64_t>(pages);
}

struct Condition {
    std::string sql;
    std::vector<std::string> params;
};

// SQLite numbers its placeholders from 1. A query with n filter parameters therefore has its LIMIT
// at n + 1 and its OFFSET at n + 2.
void bind_all(db::Statement& st, const std::vector<std::string>& params) {
    int i = 1;
    for (const auto& p : params) st.bind(i++, p);
}

// Runs a one-value COUNT query with the parameters of the page query that follows it. COUNT yields
// a row even on an empty table, so a missing row is reported as a failure and not read as 0.
std::expected<std::int64_t, std::string> count(sqlite3* db, const std::string& sql,
                                               const std::vector<std::string>& params) {
    auto st = db::Statement::prepare(db, sql);
    if (!st) return std::unexpected(fmt::format("Erro ao contar logs: {}", st.error()));
    bind_all(*st, params);
    auto row = st->step();
    if (!row) return std::unexpected(fmt::format("Erro ao contar logs: {}", row.error()));
    if (!*row) return std::unexpected(std::string("Erro ao contar logs: Query returned no rows"));
    return st->column_int(0);
}

}  // namespace

std::expected<UploadLogsPage, std::string> upload_logs_page(
    sqlite3* db, std::int64_t page, std::int64_t page_size,
    const std::optional<std::string>& target_id, const std::optional<std::string>& status) {
    // Conditions and parameters have to be appended in the same order, since the placeholders are
    // matched by position. The finished text serves both the count and the page, which keeps the
    // total in step with the rows.
    std::string where = "WHERE event_type LIKE 'upload%'";
    std::vector<std::string> params;
    if (target_id) {
        where += " AND target_id = ?";
        params.push_back(*target_id);
    }
    if (status) {
        where += " AND level = ?";
        params.emplace_back(records::level_for_status(*status));
    }

    UploadLogsPage out;
    out.page = page;
    out.page_size = page_size;
    auto total = count(db, "SELECT COUNT(*) FROM logs " + where, params);
    if (!total) return std::unexpected(total.error());
    out.total = *total;
    // A negative size would be an unlimited page to the database; no size means no rows.
    if (page_size <= 0) return out;
    out.total_pages = saturating_ceil_div(out.total, page_size);

    std::int64_t offset = 0;
    // Page 3 at 20 rows skips 40. If the product overflows for a positive page, the largest offset
    // is used, which lies past the last row and gives an empty page. For page 0 or below the
    // overflow is a negative one, so the offset becomes 0.
    if (__builtin_mul_overflow(page - 1, page_size, &offset)) offset = page > 0 ? kMaxI64 : 0;
    // Page 0 at 20 rows would give -20; it is read as the first page, while `out.page` still
    // reports the number the caller sent.
    if (offset < 0) offset = 0;

    auto st = db::Statement::prepare(
        db,
        "SELECT id, event_type, level, message, details, target_id, file_id, upload_id, "
        "monitoring_id, notification_id, created_at FROM logs " +
            where + " ORDER BY created_at DESC LIMIT ? OFFSET ?");
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    bind_all(*st, params);
    const int n = static_cast<int>(params.size());
    st->bind(n + 1, page_size).bind(n + 2, offset);
    // `first` only picks the error text: a failure on the first step counts as the query failing,
    // a later one as a failure while collecting. Rows gathered before a failure are dropped with
    // `out`.
    for (bool first = true;; first = false) {
        auto row = st->step();
        if (!row)
            return std::unexpected(first ? fmt::format("Erro ao query logs: {}", row.error())
                                         : fmt::format("Erro ao coletar logs: {}", row.error()));
        if (!*row) break;
        auto log = map_log_row(st->handle());
        if (!log) return std::unexpected(fmt::format("Erro ao coletar logs: {}", log.error()));
        out.logs.push_back(std::move(*log));
    }
    return out;
}

// One pass over the upload events yields all the counts. SUM over no rows is NULL, so COALESCE
// turns it into 0 for a table without uploads. A row whose level is not info, error or warning
// counts in the total alone, so the three others need not add up to it.
std::expected<UploadLogStats, std::string> upload_log_stats(
    sqlite3* db, const std::optional<std::string>& target_id) {
    std::string sql =
        "SELECT COALESCE(COUNT(*), 0) as total, COALESCE(SUM(CASE WHEN level = 'info' THEN 1 ELSE "
        "0 END), 0) as "
        "success, COALESCE(SUM(CASE WHEN level = 'error' THEN 1 ELSE 0 END), 0) as errors, "
        "COALESCE(SUM(CASE WHEN "
        "level = 'warning' THEN 1 ELSE 0 END), 0) as warnings, 0 as total_size FROM logs WHERE "
        "event_type LIKE "
        "'upload%'";
    if (target_id) sql += " AND target_id = ?";
    auto st = db::Statement::prepare(db, sql);
    if (!st) return std::unexpected(st.error());
    // The target is the statement's only placeholder, present only when the condition was
    // appended, so the bind has to hang on the same test.
    if (target_id) st->bind(1, *target_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    return UploadLogStats{st->column_int(0), st->column_int(1), st->column_int(2),
                          st->column_int(3)};
}

std::expected<std::int64_t, std::string> clear_upload_logs(sqlite3* db) {
    auto st = db::Statement::prepare(db, "DELETE FROM logs WHERE event_type LIKE 'upload%'");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // The number of deleted rows is asked of the connection, not of the statement, so it has to be
    // read before another write runs on `db`.
    return db::changes(db);
}

std::expected<std::vector<std::string>, std::string> log_event_types(sqlite3* db) {
    auto st = db::Statement::prepare(db,
                                     "SELECT DISTINCT event_type FROM logs WHERE event_type IS NOT "
                                     "NULL AND event_type != '' ORDER BY "
                                     "event_type ASC");
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("Erro ao executar query: {}", row.error()));
        if (!*row) return out;
        // SQLite columns can hold values of other types than declared, and a blob passes the WHERE
        // test above. Such a value fails the whole call instead of being converted to text.
        if (sqlite3_column_type(st->handle(), 0) != SQLITE_TEXT)
            return std::unexpected(
                fmt::format("Erro ao executar query: {}", db::column_type_error(st->handle(), 0)));
        out.push_back(st->column_text(0));
    }
}

std::expected<LogsPaginatedResult, std::string> query_logs_paginated(
    sqlite3* db, const records::LogsQueryParams& p) {
    const auto filter = build_logs_filter(p);
    // Both the count and the page query use these joins, because the same filter text must find
    // the same aliases in each. LEFT JOIN keeps log rows whose target or file does not exist;
    // their joined columns come back NULL.
    constexpr std::string_view kFrom =
        " FROM logs l LEFT JOIN targets t ON l.target_id = t.id LEFT JOIN files f ON l.file_id = "
        "f.id";

    LogsPaginatedResult out;
    out.page = p.page;
    out.per_page = p.per_page;
    std::string count_sql = fmt::format("SELECT COUNT(*){}", kFrom);
    if (!filter.where.empty()) count_sql += " " + filter.where;
    auto total = count(db, count_sql, filter.params);
    if (!total) return std::unexpected(total.error());
    out.total = *total;

    // A negative total would turn into a huge number when cast to unsigned, so it is read as 0.
    const std::uint64_t total_u = out.total < 0 ? 0 : static_cast<std::uint64_t>(out.total);
    // Guards the division below. Otherwise the page count is rounded up in whole numbers: 101 rows
    // at 25 a page give (101 + 24) / 25 = 5. If the sum overflows, it stays at the largest value
    // instead of wrapping to a small one.
    if (p.per_page == 0) {
        out.total_pages = 0;
    } else {
        std::uint64_t sum = 0;
        if (__builtin_add_overflow(total_u, p.per_page - 1, &sum))
            sum = std::numeric_limits<std::uint64_t>::max();
        out.total_pages = sum / p.per_page;
    }
    // An offset that does not fit in a signed 64-bit number (nor, beyond, in an unsigned one)
    // binds 0: the first page.
    const std::uint64_t page = p.page == 0 ? 1 : p.page;
    std::uint64_t offset = 0;
    const bool beyond = __builtin_mul_overflow(page - 1, p.per_page, &offset) ||
                        offset > static_cast<std::uint64_t>(kMaxI64);
    const std::int64_t bound_offset = beyond ? 0 : static_cast<std::int64_t>(offset);
    // SQLite reads a negative LIMIT as no limit. Casting a size above the signed range directly
    // could produce one, so it is capped first. A size of 0 binds LIMIT 0 and returns no rows,
    // though the total is still filled in.
    const std::int64_t bound_limit = p.per_page > static_cast<std::uint64_t>(kMaxI64)
                                         ? kMaxI64
                                         : static_cast<std::int64_t>(p.per_page);

    // Sort column and direction come from fixed lists only.
    const char* column = p.order_by == "event_type" ? "l.event_type"
                         : p.order_by == "level"    ? "l.level"
                                                    : "l.created_at";
    // The match is exact: only "ASC" in capitals sorts upwards, and other text, "asc" included,
    // sorts downwards.
    const char* direction = p.order_dir == "ASC" ? "ASC" : "DESC";
    std::string sql = fmt::format(
        "SELECT l.id, l.event_type, l.level, l.message, l.details, l.target_id, t.name as "
        "target_name, l.file_id, "
        "f.full_path as file_path, f.file_name, l.upload_id, l.monitoring_id, l.notification_id, "
        "l.created_at{}",
        kFrom);
    if (!filter.where.empty()) sql += " " + filter.where;
    sql += fmt::format(" ORDER BY {} {} LIMIT ? OFFSET ?", column, direction);

    auto st = db::Statement::prepare(db, sql);
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    bind_all(*st, filter.params);
    const int n = static_cast<int>(filter.params.size());
    st->bind(n + 1, bound_limit).bind(n + 2, bound_offset);
    for (bool first = true;; first = false) {
        auto row = st->step();
        if (!row)
            return std::unexpected(
                first ? fmt::format("Erro ao executar query: {}", row.error())
                      : fmt::format("Erro ao coletar resultados: {}", row.error()));
        if (!*row) break;
        auto item = map_log_row_paginated(st->handle());
        if (!item)
            return std::unexpected(fmt::format("Erro ao coletar resultados: {}", item.error()));
        out.items.push_back(std::move(*item));
    }
    return out;
}

std::string to_json_text(const UploadLogsPage& page) {
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    w.member("logs", page.logs);
    w.member("total", page.total);
    w.member("page", page.page);
    w.member("page_size", page.page_size);
    w.member("total_pages", page.total_pages);
    w.end_object();
    return out;
}

std::string to_json_text(const UploadLogStats& s) {
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    w.member("total", s.total);
    w.member("success", s.success);
    w.member("errors", s.errors);
    w.member("warnings", s.warnings);
    // The struct has no size field, so the key is written as a constant 0, matching the constant
    // `total_size` column of the statistics query.
    w.member("total_size", std::int64_t{0});
    w.end_object();
    return out;
}

std::string to_json_text(const LogsPaginatedResult& r) {
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    w.key("items");
    w.begin_array();
    // Rows are written member by member, so a field added to `LogPageRow` appears in the JSON only
    // once it is added here too.
    for (const auto& i : r.items) {
        w.begin_object();
        w.member("id", i.id);
        w.member("event_type", i.event_type);
        w.member("level", i.level);
        w.member("message", i.message);
        w.member("details", i.details);
        w.member("target_id", i.target_id);
        w.member("target_name", i.target_name);
        w.member("file_id", i.file_id);
        w.member("file_path", i.file_path);
        w.member("file_name", i.file_name);
        w.member("upload_id", i.upload_id);
        w.member("monitoring_id", i.monitoring_id);
        w.member("notification_id", i.notification_id);
        w.member("created_at", i.created_at);
        w.end_object();
    }
    w.end_array();
    w.member("total", r.total);
    w.member("page", r.page);
    w.member("per_page", r.per_page);
    w.member("total_pages", r.total_pages);
    w.end_object();
    return out;
}

}  // namespace orvane::logging
