/*
 * Reads and writes the `monitorings` table, which keeps one row per target even after a soft
 * delete. Listings run a prepared SELECT through `collect`, whose mappers read columns by
 * position, so the column order in the SQL and in the mapper must change together. The save and
 * the two upserts first ask `find_any_row` what the target already has, then choose between
 * updating a live row, reviving a softly deleted one and inserting. The writes go through
 * `run_statement` inside `db::with_write_retry`, and failures come back as texts with a prefix
 * naming the step.
 */
#include "database/repositories/targets/monitoring_queries.hpp"
#include "database/repositories/targets/store_common.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "database/connection.hpp"
#include "database/repositories/targets/columns.hpp"
#include "database/repositories/targets/monitorings.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"

namespace orvane::store {

using detail::checkout;
using detail::fail;
namespace {

// Reads every row of a prepared listing with `map`; the first bad row ends it.
template <class T, class Map>
std::expected<std::vector<T>, std::string> collect(db::Statement& st, Map map) {
    // Rows gather here and are handed over only when the statement reports its end. A failure
    // after, say, five good rows returns the error alone, so a caller never mistakes a partial
    // list for a full one.
    std::vector<T> out;
    for (;;) {
        auto row = st.step();
        if (!row) return fail("Erro ao coletar resultados: ", row.error());
        if (!*row) return out;
        // `map` sees the statement standing on the current row, so it must take its values out
        // before the next step moves on.
        auto item = map(st);
        if (!item) return fail("Erro ao coletar resultados: ", item.error());
        out.push_back(std::move(*item));
    }
}

// What the writers need to choose their statement: the key for `WHERE id = ?1`, and whether the
// row has to be revived instead of just updated.
struct FoundRow {
    std::int64_t id = 0;
    bool soft_deleted = false;
};

// The target's one row, live or softly deleted.
std::expected<std::optional<FoundRow>, std::string> find_any_row(sqlite3* conn,
                                                                 const std::string& target_id) {
    // There is deliberately no `deleted_at IS NULL` condition: a hidden row still occupies the
    // target's place, and a writer that missed it would try an insert and break the one-row rule.
    // The second column is 1 for a softly deleted row and 0 for a live one.
    auto st = db::Statement::prepare(
        conn, "SELECT id, deleted_at IS NOT NULL FROM monitorings WHERE target_id = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, target_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // No row is a normal answer, not an error, hence the empty optional inside a successful
    // result. Callers therefore test twice: `!found` for a failure, `!*found` for absence.
    if (!*row) return std::optional<FoundRow>{};
    auto id = col::integer(*st, 0);
    if (!id) return std::unexpected(id.error());
    return std::optional<FoundRow>(FoundRow{*id, st->column_int(1) != 0});
}

// Prepares, binds and runs one statement that returns no rows. `bind` is called only after a
// successful prepare and must fill the parameters of `sql`; the same prefix goes before a prepare
// failure and a run failure.
template <class Bind>
std::expected<void, std::string> run_statement(sqlite3* conn, std::string_view sql,
                                               std::string_view error_prefix, Bind bind) {
    auto st = db::Statement::prepare(conn, sql);
    if (!st) return fail(error_prefix, st.error());
    bind(*st);
    if (auto r = st->run(); !r) return fail(error_prefix, r.error());
    return {};
}

}  // namespace

std::expected<std::vector<Monitoring>, std::string> list_live_monitorings() {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    // Each count is grouped per target before it is joined. Joining both tables directly would
    // multiply the rows: 3 discovered files and 2 finished uploads would count as 6. A target
    // absent from a subquery gives NULL, which COALESCE turns into 0. Only uploads with status
    // 'done' count as uploaded. The inner join leaves out a monitoring whose target row is gone.
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT m.id, m.target_id, t.name as target_name, t.type as target_type, m.root_path, "
        "m.status, m.include_subdirs, m.last_error, m.last_scan_at, m.created_at, m.updated_at, "
        "m.access_bookmark_base64, m.access_bookmark_stale, "
        "COALESCE(discovered.count, 0) as total_files_discovered, "
        "COALESCE(uploaded.count, 0) as total_files_uploaded "
        "FROM monitorings m INNER JOIN targets t ON m.target_id = t.id "
        "LEFT JOIN (SELECT target_id, COUNT(*) as count FROM monitoring_files GROUP BY target_id) "
        "discovered ON discovered.target_id = m.target_id "
        "LEFT JOIN (SELECT target_id, COUNT(*) as count FROM uploads WHERE status = 'done' GROUP BY "
        "target_id) uploaded ON uploaded.target_id = m.target_id "
        "WHERE m.deleted_at IS NULL ORDER BY m.created_at DESC");
    if (!st) return fail("Erro ao preparar query: ", st.error());
    return collect<Monitoring>(*st, [](const db::Statement& s) { return map_monitoring_row(s); });
}

std::expected<void, std::string> save_monitoring_record(const Monitoring& m) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    // The connection and the look-up are taken inside the lambda, so each run of it decides from
    // the row as it stands then, not from an earlier reading.
    return db::with_write_retry("monitorings.save_monitoring", [&]() -> std::expected<void, std::string> {
        auto conn = pool->get();
        if (!conn) return fail("Erro ao obter conexão: ", conn.error());
        auto found = find_any_row(conn->get(), m.target_id);
        if (!found) return fail("Erro ao verificar monitoring existente: ", found.error());
        // Fills ?2 to ?8, which mean the same in all three statements below. ?1 is left to the
        // caller, since it is the target id for the insert and the row id for both updates. A new
        // column needs the same number in all three texts.
        auto bind_values = [&](db::Statement& st) {
            st.bind(2, m.folder_path)
                .bind(3, m.status)
                .bind(4, m.include_subdirs ? 1 : 0)
                .bind(5, m.last_scan_at)
                .bind(6, m.last_error)
                .bind(7, m.access_bookmark_base64)
                .bind(8, m.access_bookmark_stale ? 1 : 0);
        };
        if (!*found) {
            return run_statement(
                conn->get(),
                "INSERT INTO monitorings (target_id, root_path, status, include_subdirs, "
                "last_scan_at, last_error, access_bookmark_base64, access_bookmark_stale, "
                "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now'), "
                "datetime('now'))",
                "Erro ao inserir monitoring: ", [&](db::Statement& st) {
                    st.bind(1, m.target_id);
                    bind_values(st);
                });
        }
        if ((*found)->soft_deleted) {
            // Revived as an insert would have made it: the sent values, no stale bookmark rule.
            return run_statement(
                conn->get(),
                "UPDATE monitorings SET root_path = ?2, status = ?3, include_subdirs = ?4, "
                "last_scan_at = ?5, last_error = ?6, access_bookmark_base64 = ?7, "
                "access_bookmark_stale = ?8, deleted_at = NULL, created_at = datetime('now'), "
                "updated_at = datetime('now') WHERE id = ?1",
                "Erro ao atualizar monitoring: ", [&](db::Statement& st) {
                    st.bind(1, (*found)->id);
                    bind_values(st);
                });
        }
        // For a live row the bookmark depends on the path. SQLite works out the right-hand sides
        // from the old row, so `root_path` inside CASE is still the stored path although it is
        // assigned earlier in the list. Take a row with path /a, bookmark B and stale 1. Saving /a
        // without a bookmark keeps B and 1; saving /a with C and 0 stores C and 0; saving /b
        // without a bookmark stores NULL and the sent flag. `created_at` stays as it was.
        return run_statement(
            conn->get(),
            "UPDATE monitorings SET root_path = ?2, status = ?3, include_subdirs = ?4, "
            "last_scan_at = ?5, last_error = ?6, "
            "access_bookmark_base64 = CASE WHEN root_path = ?2 THEN COALESCE(?7, "
            "access_bookmark_base64) ELSE ?7 END, "
            "access_bookmark_stale = CASE WHEN root_path = ?2 AND ?7 IS NULL THEN "
            "access_bookmark_stale ELSE ?8 END, "
            "updated_at = datetime('now') WHERE id = ?1",
            "Erro ao atualizar monitoring: ", [&](db::Statement& st) {
                st.bind(1, (*found)->id);
                bind_values(st);
            });
    });
}

std::expected<void, std::string> update_monitoring_config(
    const std::string& target_id, const std::optional<std::string>& watch_path,
    std::optional<bool> watch_subdirs) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    return db::with_write_retry(
        "monitorings.update_monitoring_config", [&]() -> std::expected<void, std::string> {
            auto conn = pool->get();
            if (!conn) return fail("Erro ao obter conexão: ", conn.error());
            // The SET list holds only what was given, and each piece uses a plain `?`, so
            // parameters are numbered by their place in the finished text. The order of the pieces
            // here and the order of binding below must match.
            std::vector<std::string> sets;
            if (watch_path) {
                // The path is compared in SQL with the stored one, which avoids a separate read.
                // Sending the same path again keeps the bookmark and its flag; another path sets
                // them to NULL and 0.
                sets.emplace_back(
                    "access_bookmark_base64 = CASE WHEN root_path = ? THEN "
                    "access_bookmark_base64 ELSE NULL END");
                sets.emplace_back(
                    "access_bookmark_stale = CASE WHEN root_path = ? THEN access_bookmark_stale "
                    "ELSE 0 END");
                sets.emplace_back("root_path = ?");
            }
            if (watch_subdirs) sets.emplace_back("include_subdirs = ?");
            if (sets.empty()) return {};
            // Added after the emptiness test, because a timestamp in the list would make it look
            // as if there were something to change.
            sets.emplace_back("updated_at = CURRENT_TIMESTAMP");
            const std::string sql = fmt::format("UPDATE monitorings SET {} WHERE target_id = ?",
                                                fmt::join(sets, ", "));
            return run_statement(conn->get(), sql, "Erro ao atualizar config: ",
                                 [&](db::Statement& st) {
                                     // The path fills three places: two comparisons and the
                                     // assignment. With both values given, 1 to 3 are the path, 4
                                     // the flag and 5 the target id; with the flag alone, 1 is the
                                     // flag and 2 the target id.
                                     int i = 1;
                                     if (watch_path)
                                         for (int k = 0; k < 3; ++k) st.bind(i++, *watch_path);
                                     if (watch_subdirs) st.bind(i++, *watch_subdirs ? 1 : 0);
                                     st.bind(i, target_id);
                                 });
        });
}

std::expected<std::vector<std::string>, std::string> list_all_monitoring_targets() {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    // `targets` is not joined, so an id is listed even when its target row no longer exists.
    auto st = db::Statement::prepare(conn->get(), "SELECT target_id FROM monitorings ORDER BY id");
    if (!st) return fail("Erro ao preparar query: ", st.error());
    return collect<std::string>(*st, [](const db::Statement& s) { return col::text(s, 0); });
}

std::expected<void, std::string> delete_all_monitorings() {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    return db::with_write_retry(
        "monitorings.clear_all_monitorings", [&]() -> std::expected<void, std::string> {
            auto conn = pool->get();
            if (!conn) return fail("Erro ao obter conexão: ", conn.error());
            // The DELETE has no parameters, so the binder is empty. Having no condition, it also
            // removes softly deleted rows, after which nothing is left to revive and a later save
            // inserts anew.
            return run_statement(conn->get(), "DELETE FROM monitorings",
                                 "Erro ao limpar monitorings: ", [](db::Statement&) {});
        });
}

std::expected<std::vector<MonitoringState>, std::string> list_monitoring_states() {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    // The two bookmark columns must stay at positions 6 and 7: `map_monitoring_state_row` reads
    // them there to check their types, though `MonitoringState` does not carry them.
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT m.target_id, t.type as target_type, t.name as target_name, m.root_path, "
        "m.include_subdirs, m.status, m.access_bookmark_base64, m.access_bookmark_stale "
        "FROM monitorings m INNER JOIN targets t ON m.target_id = t.id "
        "WHERE m.deleted_at IS NULL ORDER BY m.created_at DESC");
    if (!st) return fail("Erro ao preparar query: ", st.error());
    return collect<MonitoringState>(
        *st, [](const db::Statement& s) { return map_monitoring_state_row(s); });
}

std::expected<std::vector<TargetStatsRow>, std::string> get_targets_stats(
    const std::vector<std::string>& target_ids) {
    // Answered before a connection is taken: with no ids there is nothing to look up and no
    // placeholder to build.
    if (target_ids.empty()) return std::vector<TargetStatsRow>{};
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    std::string placeholders;
    // Only question marks enter the SQL text; the ids themselves are bound. Two ids give "?, ?".
    for (std::size_t i = 0; i < target_ids.size(); ++i) placeholders += i ? ", ?" : "?";
    // The list appears three times: both subqueries are narrowed to the asked targets, so they
    // need not count the others, and the outer WHERE picks the result rows. An id given twice
    // still yields one row, and with no ORDER BY the caller must match rows by `target_id`, not by
    // position.
    const std::string sql = fmt::format(
        "SELECT t.id as target_id, COALESCE(discovered.count, 0) as total_files_discovered, "
        "COALESCE(uploaded.count, 0) as total_files_uploaded FROM targets t "
        "LEFT JOIN (SELECT target_id, COUNT(*) as count FROM monitoring_files WHERE target_id IN "
        "({0}) GROUP BY target_id) discovered ON discovered.target_id = t.id "
        "LEFT JOIN (SELECT target_id, COUNT(*) as count FROM uploads WHERE target_id IN ({0}) AND "
        "status = 'done' GROUP BY target_id) uploaded ON uploaded.target_id = t.id "
        "WHERE t.id IN ({0})",
        placeholders);
    auto st = db::Statement::prepare(conn->get(), sql);
    if (!st) return fail("Erro ao preparar query: ", st.error());
    // The whole id list is bound once per appearance. For ids a and b the six parameters are a, b,
    // a, b, a, b.
    int index = 1;
    for (int round = 0; round < 3; ++round)
        for (const auto& id : target_ids) st->bind(index++, id);
    return collect<TargetStatsRow>(*st,
                                   [](const db::Statement& s) { return map_target_stats_row(s); });
}

std::expected<void, std::string> upsert_selected_folder(const std::string& target_id,
                                                        const std::string& root_path,
                                                        bool include_subdirs) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto found = find_any_row(conn->get(), target_id);
    if (!found) return fail("Erro ao buscar monitoring existente: ", found.error());
    const int subdirs = include_subdirs ? 1 : 0;
    return db::with_write_retry(
        "monitorings.select_folder", [&]() -> std::expected<void, std::string> {
            // Here the bookmark goes even when the same folder is picked again, unlike in
            // `upsert_started_monitoring`. The status, last scan and last error are not in the SET
            // list and so survive the change of folder.
            if (*found && !(*found)->soft_deleted) {
                return run_statement(
                    conn->get(),
                    "UPDATE monitorings SET root_path = ?2, include_subdirs = ?3, "
                    "access_bookmark_base64 = ?4, access_bookmark_stale = ?5, updated_at = "
                    "CURRENT_TIMESTAMP WHERE id = ?1",
                    "Erro ao salvar bookmark do monitoring: ", [&](db::Statement& st) {
                        st.bind(1, (*found)->id)
                            .bind(2, root_path)
                            .bind(3, subdirs)
                            .bind(4, nullptr)
                            .bind(5, 0);
                    });
            }
            if (*found) {
                // A softly deleted row holds the target's one place in the table: it becomes the
                // new "stopped" monitoring, as an insert would have made it.
                return run_statement(
                    conn->get(),
                    "UPDATE monitorings SET root_path = ?2, status = 'stopped', include_subdirs = "
                    "?3, access_bookmark_base64 = ?4, access_bookmark_stale = ?5, last_scan_at = "
                    "NULL, last_error = NULL, deleted_at = NULL, created_at = CURRENT_TIMESTAMP, "
                    "updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                    "Erro ao inserir monitoring com bookmark: ", [&](db::Statement& st) {
                        st.bind(1, (*found)->id)
                            .bind(2, root_path)
                            .bind(3, subdirs)
                            .bind(4, nullptr)
                            .bind(5, 0);
                    });
            }
            // Reached only when the target has no row at all, since both kinds of existing row
            // have returned above.
            return run_statement(
                conn->get(),
                "INSERT INTO monitorings (target_id, root_path, status, include_subdirs, "
                "access_bookmark_base64, access_bookmark_stale, created_at, updated_at) VALUES "
                "(?1, ?2, 'stopped', ?3, ?4, ?5, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                "Erro ao inserir monitoring com bookmark: ", [&](db::Statement& st) {
                    st.bind(1, target_id).bind(2, root_path).bind(3, subdirs).bind(4, nullptr).bind(5, 0);
                });
        });
}

std::expected<std::int64_t, std::string> upsert_started_monitoring(const std::string& target_id,
                                                                   const std::string& root_path,
                                                                   bool include_subdirs) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto found = find_any_row(conn->get(), target_id);
    if (!found) return fail("Erro ao verificar monitoring existente: ", found.error());
    const int subdirs = include_subdirs ? 1 : 0;
    return db::with_write_retry(
        "monitorings.start_monitor", [&]() -> std::expected<std::int64_t, std::string> {
            if (*found) {
                // Both UPDATE texts number their parameters alike (id, path, flag), so one binder
                // serves either. Only the revival sets the status: a live row that is "stopped"
                // keeps that status here and still gets its id returned.
                const std::int64_t id = (*found)->id;
                // A softly deleted row is revived as a fresh active monitoring; watching a
                // monitoring the user cannot see would leave it unmanageable.
                const std::string_view sql =
                    (*found)->soft_deleted
                        ? "UPDATE monitorings SET root_path = ?2, include_subdirs = ?3, status = "
                          "'active', access_bookmark_base64 = NULL, access_bookmark_stale = 0, "
                          "last_scan_at = NULL, last_error = NULL, deleted_at = NULL, created_at = "
                          "datetime('now'), updated_at = datetime('now') WHERE id = ?1"
                        : "UPDATE monitorings SET root_path = ?2, include_subdirs = ?3, "
                          "access_bookmark_base64 = CASE WHEN root_path = ?2 THEN "
                          "access_bookmark_base64 ELSE NULL END, access_bookmark_stale = CASE WHEN "
                          "root_path = ?2 THEN access_bookmark_stale ELSE 0 END, updated_at = "
                          "datetime('now') WHERE id = ?1";
                auto r = run_statement(conn->get(), sql, "Erro ao atualizar monitoring: ",
                                       [&](db::Statement& st) {
                                           st.bind(1, id).bind(2, root_path).bind(3, subdirs);
                                       });
                // The statement yields no value while this lambda returns an id, so the error has
                // to be wrapped again.
                if (!r) return std::unexpected(r.error());
                return id;
            }
            auto r = run_statement(
                conn->get(),
                "INSERT INTO monitorings (target_id, root_path, status, include_subdirs, "
                "created_at, updated_at) VALUES (?1, ?2, 'active', ?3, datetime('now'), "
                "datetime('now'))",
                "Erro ao inserir monitoring: ", [&](db::Statement& st) {
                    st.bind(1, target_id).bind(2, root_path).bind(3, subdirs);
                });
            if (!r) return std::unexpected(r.error());
            // SQLite keeps the last inserted rowid per connection, so it must be asked on the
            // connection that ran the insert, before anything else inserts through it.
            return db::last_insert_rowid(conn->get());
        });
}

// The connection and the open statement are held while `visit` runs, so a slow visitor keeps them
// busy. Stopping early and reaching the end both return success; a caller that needs to know which
// happened must record it in the visitor.
std::expected<void, std::string> for_each_active_monitoring(
    const std::function<bool(const ActiveMonitoringRow&)>& visit) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    // The left join keeps an active row whose target is missing, so its folder still takes part in
    // the visit, with the target id standing in for the name.
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT m.target_id, COALESCE(t.name, m.target_id), m.root_path, m.include_subdirs "
        "FROM monitorings m LEFT JOIN targets t ON t.id = m.target_id "
        "WHERE m.status = 'active' AND m.deleted_at IS NULL");
    if (!st) return fail("Erro ao preparar busca de monitoramentos ativos: ", st.error());
    for (;;) {
        auto row = st->step();
        if (!row) return fail("Erro ao buscar monitoramentos ativos: ", row.error());
        if (!*row) return {};
        ActiveMonitoringRow r;
        auto id = col::text(*st, 0);
        auto name = col::text(*st, 1);
        auto path = col::text(*st, 2);
        auto subdirs = col::integer(*st, 3);
        // Collects a pointer to each failed column's text, or null where the read succeeded, and
        // reports the first in column order. `error()` is touched only when there is no value, and
        // the values are moved out below only once all four are known to be present.
        for (const std::string* e : {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
                                     path ? nullptr : &path.error(),
                                     subdirs ? nullptr : &subdirs.error()})
            if (e) return fail("Erro ao ler monitoramento ativo: ", *e);
        r.target_id = std::move(*id);
        r.target_name = std::move(*name);
        r.root_path = std::move(*path);
        r.include_subdirs = *subdirs != 0;
        if (visit(r)) return {};
    }
}

}  // namespace orvane::store
