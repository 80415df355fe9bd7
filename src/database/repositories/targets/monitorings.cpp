/*
 * Resolves monitor ids, looks up a target's live monitoring, changes its status or marks it
 * deleted, and turns statement rows into records. The mappers at the end serve the listings
 * elsewhere, while `read_monitoring` is shared between them and the single look-up here, so both
 * SELECTs must keep its column order. Look-ups separate three outcomes: an error, an empty
 * optional when no live row matches, and a value. Updates go through `run_update`, which takes its
 * own connection.
 */
#include "database/repositories/targets/monitorings.hpp"
#include "database/repositories/targets/store_common.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/repositories/targets/columns.hpp"
#include "shared/unicode.hpp"

namespace orvane::store {

using detail::checkout;
namespace {

// Evaluates `expr` once and either moves its value into `dst` or returns its error from the
// enclosing function, so it fits only functions returning an `expected` with a string error. The
// do-while makes it a single statement, so it stays whole under an `if` without braces.
#define ORVANE_READ(dst, expr)                                  \
    do {                                                        \
        auto v_ = (expr);                                       \
        if (!v_) return std::unexpected(std::move(v_.error())); \
        dst = std::move(*v_);                                   \
    } while (0)

bool is_blank(const std::string& s) {
    return trim_unicode_space(s).empty();
}

// The prefix is put before prepare and run failures only; a failure to get a connection is passed
// on as it came.
std::expected<void, std::string> run_update(const std::string& sql, const std::string& error_prefix,
                                            auto&& bind) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto st = db::Statement::prepare(conn->get(), sql);
    if (!st) return std::unexpected(error_prefix + st.error());
    bind(*st);
    if (auto r = st->run(); !r) return std::unexpected(error_prefix + r.error());
    return {};
}

// The thirteen monitoring columns shared by the config look-up and the full listing.
std::expected<Monitoring, std::string> read_monitoring(const db::Statement& s) {
    // Positions 0 to 12 are fixed by the SELECT. Name comes before type, and as both are text,
    // swapping them in the SQL would raise no error but fill the wrong fields.
    Monitoring m;
    ORVANE_READ(m.id, col::integer(s, 0));
    ORVANE_READ(m.target_id, col::text(s, 1));
    ORVANE_READ(m.target_name, col::text(s, 2));
    ORVANE_READ(m.target_type, col::text(s, 3));
    ORVANE_READ(m.folder_path, col::text(s, 4));
    ORVANE_READ(m.status, col::text(s, 5));
    // Flags are stored as integers, so they are read into a number first; any value other than 0
    // counts as true.
    std::int64_t subdirs = 0;
    ORVANE_READ(subdirs, col::integer(s, 6));
    m.include_subdirs = subdirs != 0;
    ORVANE_READ(m.last_error, col::optional_text(s, 7));
    ORVANE_READ(m.last_scan_at, col::optional_text(s, 8));
    ORVANE_READ(m.created_at, col::text(s, 9));
    ORVANE_READ(m.updated_at, col::text(s, 10));
    ORVANE_READ(m.access_bookmark_base64, col::optional_text(s, 11));
    std::int64_t stale = 0;
    ORVANE_READ(stale, col::integer(s, 12));
    m.access_bookmark_stale = stale != 0;
    return m;
}

}  // namespace

// Accepts a bare target id or one with a type before it: "42" and "album:42" both give "42". Blank
// means empty or only white space, but the id itself is returned untrimmed.
std::expected<std::string, std::string> parse_monitor_id(const std::string& monitor_id) {
    if (is_blank(monitor_id)) return std::unexpected(std::string("ID de monitor vazio"));
    // Only the first colon separates, so "evento:a:b" gives "a:b".
    const auto colon = monitor_id.find(':');
    if (colon == std::string::npos) return monitor_id;
    const std::string type = monitor_id.substr(0, colon);
    const std::string rest = monitor_id.substr(colon + 1);
    // The id part is tested before the type, so "foto:" is reported as an invalid id and "foto:42"
    // as an invalid type.
    if (is_blank(rest))
        return std::unexpected(fmt::format("ID de monitor inválido: {}", monitor_id));
    if (type != "album" && type != "evento")
        return std::unexpected(fmt::format("Tipo de monitor inválido: {}", type));
    return rest;
}

std::expected<void, std::string> update_monitor_status_by_target(
    const std::string& monitor_id, const std::string& status,
    const std::optional<std::string>& last_error) {
    auto target_id = parse_monitor_id(monitor_id);
    if (!target_id) return std::unexpected(target_id.error());
    // `last_error` is written on each call, so an earlier error text does not outlive a status
    // change, and the scan time is stamped whatever the new status is.
    return run_update(
        "UPDATE monitorings SET status = ?2, last_error = ?3, last_scan_at = datetime('now'), "
        "updated_at = datetime('now') WHERE target_id = ?1",
        "Erro ao atualizar status do monitoring: ", [&](db::Statement& st) {
            st.bind(1, *target_id).bind(2, status).bind(3, last_error);
        });
}

std::expected<std::optional<std::int64_t>, std::string> get_active_monitoring_id(
    const std::string& target_id) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    // A cache for this one look-up. It is declared after the connection, so it is destroyed first
    // and its statements never outlive the connection they belong to.
    db::StatementCache statements(conn->get());
    return get_active_monitoring_id(statements, target_id);
}

// Runs on the connection behind the caller's cache, which lets repeated look-ups share one cache
// instead of each taking a connection.
std::expected<std::optional<std::int64_t>, std::string> get_active_monitoring_id(
    db::StatementCache& statements, const std::string& target_id) {
    auto fail = [](const std::string& e) {
        return std::unexpected(fmt::format("Erro ao buscar monitoring_id: {}", e));
    };
    auto st = statements.get("SELECT id FROM monitorings WHERE target_id = ?1 AND deleted_at IS NULL");
    if (!st) return fail(st.error());
    (*st)->bind(1, target_id);
    auto row = (*st)->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    auto id = col::integer(**st, 0);
    if (!id) return fail(id.error());
    return std::optional<std::int64_t>(*id);
}

std::expected<std::optional<Monitoring>, std::string> get_monitoring_config_by_target(
    const std::string& target_id) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto fail = [](const std::string& e) {
        return std::unexpected(fmt::format("Erro ao buscar monitor config: {}", e));
    };
    // Selects no file counters, so the two totals of the returned record keep their initial
    // values. Because of the inner join, a monitoring without its target row gives the same empty
    // answer as no monitoring.
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT m.id, m.target_id, t.name as target_name, t.type as target_type, m.root_path, "
        "m.status, "
        "m.include_subdirs, m.last_error, m.last_scan_at, m.created_at, m.updated_at, "
        "m.access_bookmark_base64, "
        "m.access_bookmark_stale FROM monitorings m INNER JOIN targets t ON m.target_id = t.id "
        "WHERE m.target_id = ?1 AND m.deleted_at IS NULL");
    if (!st) return fail(st.error());
    st->bind(1, target_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Monitoring>{};
    auto m = read_monitoring(*st);
    if (!m) return fail(m.error());
    return std::optional<Monitoring>(std::move(*m));
}

std::expected<void, std::string> mark_monitoring_deleted(const std::string& target_id) {
    // The row stays in the table, where a later save or start can revive it. The `IS NULL`
    // condition keeps the first deletion time: a second call matches no row.
    return run_update(
        "UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP WHERE target_id = ?1 AND deleted_at "
        "IS NULL",
        "Erro ao marcar monitoring como deletado: ", [&](db::Statement& st) {
            st.bind(1, target_id);
        });
}

// Adds the two counters at positions 13 and 14, which only the full listing selects; a row without
// them needs `read_monitoring` alone.
std::expected<Monitoring, std::string> map_monitoring_row(const db::Statement& s) {
    auto m = read_monitoring(s);
    if (!m) return m;
    ORVANE_READ(m->total_files_discovered, col::integer(s, 13));
    ORVANE_READ(m->total_files_uploaded, col::integer(s, 14));
    return m;
}

// Type is at position 1 and name at 2 here, the reverse of their order in `read_monitoring`.
std::expected<MonitoringState, std::string> map_monitoring_state_row(const db::Statement& s) {
    // The bookmark columns are read (so a wrong type still fails the row) and then dropped.
    if (auto b = col::optional_text(s, 6); !b) return std::unexpected(b.error());
    if (auto b = col::integer(s, 7); !b) return std::unexpected(b.error());
    MonitoringState m;
    ORVANE_READ(m.target_id, col::text(s, 0));
    ORVANE_READ(m.target_type, col::text(s, 1));
    ORVANE_READ(m.target_name, col::text(s, 2));
    ORVANE_READ(m.watch_path, col::text(s, 3));
    std::int64_t subdirs = 0;
    ORVANE_READ(subdirs, col::integer(s, 4));
    m.watch_subdirs = subdirs != 0;
    ORVANE_READ(m.status, col::text(s, 5));
    return m;
}

// The counters are read as plain integers, which relies on the query turning a missing count into
// 0 instead of leaving NULL.
std::expected<TargetStatsRow, std::string> map_target_stats_row(const db::Statement& s) {
    TargetStatsRow r;
    ORVANE_READ(r.target_id, col::text(s, 0));
    ORVANE_READ(r.total_files_discovered, col::integer(s, 1));
    ORVANE_READ(r.total_files_uploaded, col::integer(s, 2));
    return r;
}

#undef ORVANE_READ

}  // namespace orvane::store
