/*
 * Answers one filtered page of `system_logs`, stores batches of entries in it, and writes a page
 * as JSON text. The filters become a WHERE text and a list of typed parameters, used first for the
 * count and then for the page. The count has to come first, because the requested page number is
 * clamped to the number of pages it yields. Storing is separate from reading: the batch is handed
 * to the telemetry store inside a transaction opened here.
 */
#include "modules/logging/system_logs_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "database/sqlite.hpp"
#include "modules/logging/log_queries.hpp"
#include "shared/records/writer.hpp"
#include "telemetry/system_log_store.hpp"

namespace orvane::logging {
namespace {

using Param = std::variant<std::int64_t, std::string>;

// The variant keeps the level an integer and the other filters text, so each is bound with its own
// type. Positions follow the order in which the conditions were appended.
void bind_all(db::Statement& st, const std::vector<Param>& params) {
    int i = 1;
    for (const auto& p : params) std::visit([&](const auto& v) { st.bind(i++, v); }, p);
}

}  // namespace

std::expected<SystemLogsPage, std::string> query_system_logs_paginated(
    sqlite3* db, const records::SystemLogsQueryParams& p) {
    // An always-true start lets each filter append its own " AND ..." and leaves a valid WHERE
    // when no filter is set.
    std::string where = "1=1";
    std::vector<Param> params;
    if (p.level) {
        where += " AND level = ?";
        params.emplace_back(std::int64_t{*p.level});
    }
    if (p.correlation_id) {
        where += " AND correlation_id = ?";
        params.emplace_back(*p.correlation_id);
    }
    if (p.context_service) {
        where += " AND context_service = ?";
        params.emplace_back(*p.context_service);
    }
    // Stored times carry a "T" and a fraction, the page's bounds a blank: compare them parsed.
    if (p.start_date) {
        where += " AND datetime(timestamp) >= datetime(?)";
        params.emplace_back(*p.start_date);
    }
    // For a bare date the modifiers move midnight to 23:59:59 of the same day. `datetime()` yields
    // whole seconds, so an entry stamped 23:59:59.7 still falls inside. A bound SQLite cannot
    // parse becomes NULL, and the comparison then matches no rows.
    if (p.end_date) {
        where += is_bare_date(*p.end_date)
                     ? " AND datetime(timestamp) <= datetime(?, '+1 day', '-1 second')"
                     : " AND datetime(timestamp) <= datetime(?)";
        params.emplace_back(*p.end_date);
    }
    // The full-text index is tied to the table by rowid. The search text is read as a MATCH
    // expression with its own syntax, so a malformed one fails the count query and is reported
    // with that prefix.
    if (p.search) {
        where += " AND rowid IN (SELECT rowid FROM system_logs_fts WHERE system_logs_fts MATCH ?)";
        params.emplace_back(*p.search);
    }

    SystemLogsPage out;
    {
        auto st = db::Statement::prepare(db, "SELECT COUNT(*) FROM system_logs WHERE " + where);
        if (!st) return std::unexpected(fmt::format("Erro ao contar logs: {}", st.error()));
        bind_all(*st, params);
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("Erro ao contar logs: {}", row.error()));
        out.total = *row ? st->column_int(0) : 0;
    }

    // The order matters: the size is clamped before it divides, and the page count is known before
    // it limits the page. With 101 rows at 50 a page there are (101 + 49) / 50 = 3 pages, so a
    // request for page 9 answers page 3 with offset 100. An empty result still answers page 1,
    // with 0 pages.
    out.per_page = std::clamp<std::int64_t>(p.per_page, 1, 500);
    out.total_pages = out.total <= 0 ? 0 : (out.total + out.per_page - 1) / out.per_page;
    out.page = std::clamp<std::int64_t>(p.page, 1, std::max<std::int64_t>(out.total_pages, 1));
    const std::int64_t offset = (out.page - 1) * out.per_page;

    auto st = db::Statement::prepare(db,
                                     "SELECT id, timestamp, level, message, correlation_id, "
                                     "user_id, error_name, error_message, error_stack, "
                                     "context_service, context_function, context_file, "
                                     "context_line, metadata, created_at FROM system_logs WHERE " +
                                         where + " ORDER BY timestamp DESC LIMIT ? OFFSET ?");
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    bind_all(*st, params);
    const int n = static_cast<int>(params.size());
    st->bind(n + 1, out.per_page).bind(n + 2, offset);
    // The flag separates a query that fails at once from one that fails midway; either way the
    // rows collected so far are discarded.
    for (bool first = true;; first = false) {
        auto row = st->step();
        if (!row)
            return std::unexpected(
                first ? fmt::format("Erro ao executar query: {}", row.error())
                      : fmt::format("Erro ao coletar resultados: {}", row.error()));
        if (!*row) break;
        auto item = map_system_log_row(st->handle());
        if (!item)
            return std::unexpected(fmt::format("Erro ao coletar resultados: {}", item.error()));
        out.items.push_back(std::move(*item));
    }
    return out;
}

std::expected<void, std::string> save_system_log_batch(sqlite3* db,
                                                       std::vector<telemetry::LogEntry> entries) {
    // An immediate transaction takes SQLite's write lock at the start, so a competing writer shows
    // up here, before an entry is inserted. A failed insert returns before the commit, and its
    // text is passed on without a further prefix.
    auto tx = db::Transaction::begin_immediate(db);
    if (!tx) return std::unexpected(fmt::format("Erro ao inserir log: {}", tx.error()));
    if (auto r = telemetry::insert_system_log_on(db, std::move(entries)); !r)
        return std::unexpected(r.error());
    if (auto r = tx->commit(); !r)
        return std::unexpected(fmt::format("Erro ao inserir log: {}", r.error()));
    return {};
}

std::string to_json_text(const SystemLogsPage& page) {
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    w.key("items");
    w.begin_array();
    // The keys are spelled out per row, so a new `SystemLogRow` field needs a line here to reach
    // the front end.
    for (const auto& r : page.items) {
        w.begin_object();
        w.member("id", r.id);
        w.member("timestamp", r.timestamp);
        w.member("level", r.level);
        w.member("message", r.message);
        w.member("correlation_id", r.correlation_id);
        w.member("user_id", r.user_id);
        w.member("error_name", r.error_name);
        w.member("error_message", r.error_message);
        w.member("error_stack", r.error_stack);
        w.member("context_service", r.context_service);
        w.member("context_function", r.context_function);
        w.member("context_file", r.context_file);
        w.member("context_line", r.context_line);
        w.member("metadata", r.metadata);
        w.member("created_at", r.created_at);
        w.end_object();
    }
    w.end_array();
    w.member("page", page.page);
    w.member("per_page", page.per_page);
    w.member("total", page.total);
    w.member("total_pages", page.total_pages);
    w.end_object();
    return out;
}

}  // namespace orvane::logging
