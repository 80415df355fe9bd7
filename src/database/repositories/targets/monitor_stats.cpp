/*
 * Computes file and byte counts per stage, from discovery to upload, for one target or for all of
 * them, and counts the uploads in progress. Each statistics call picks between two equivalent
 * statements: a cheap sum over the totals table when it is ready, or a full scan of the file and
 * upload tables. Both statements return the same fourteen columns in the same order, and one
 * shared reader maps them by position into MonitorStats. The column lists and the reader's field
 * array therefore have to change together. Failures are logged here and handed back as text.
 */
#include "database/repositories/targets/monitor_stats.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/monitor_counts.hpp"
#include "database/repositories/targets/columns.hpp"
#include "database/sqlite.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::store {
namespace {

constexpr std::string_view kTarget = "app::database::repositories::monitor_stats";

// The full scans, for a file without the totals (an older file that lacks a column they read).
// The totals below give the same figures. The upload figures, in the order the final row uses
// them.
#define ORVANE_UPLOAD_FIGURES                                                                     \
    "COUNT(CASE WHEN u.status = 'pending' THEN 1 END) AS enqueued, "                              \
    "COUNT(CASE WHEN u.status IN ('uploading', 'retrying') THEN 1 END) AS sending, "              \
    "COUNT(CASE WHEN u.status = 'done' THEN 1 END) AS uploaded, "                                 \
    "COUNT(CASE WHEN u.status = 'failed' THEN 1 END) AS failed, "                                 \
    "COUNT(CASE WHEN u.status = 'preparing' THEN 1 END) AS preparing, "                           \
    "COALESCE(SUM(CASE WHEN u.status = 'done' THEN u.file_size ELSE 0 END), 0) AS "               \
    "bytes_uploaded, "                                                                            \
    "COALESCE(SUM(CASE WHEN u.status = 'pending' THEN u.file_size ELSE 0 END), 0) AS "            \
    "bytes_enqueued, "                                                                            \
    "COALESCE(SUM(CASE WHEN u.status IN ('uploading', 'retrying') THEN u.file_size ELSE 0 END), " \
    "0) "                                                                                         \
    "AS bytes_sending, "                                                                          \
    "COALESCE(SUM(CASE WHEN u.status = 'failed' THEN u.file_size ELSE 0 END), 0) AS "             \
    "bytes_failed, "                                                                              \
    "COALESCE(SUM(CASE WHEN u.status = 'preparing' THEN u.file_size ELSE 0 END), 0) AS "          \
    "bytes_preparing "

// Each part is a one-row aggregate; joining them reads every part once.
#define ORVANE_FINAL_ROW                                                                         \
    "SELECT m.c, COALESCE(u.sending, 0), COALESCE(u.enqueued, 0), COALESCE(u.uploaded, 0), "     \
    "COALESCE(u.failed, 0), i.c, COALESCE(u.preparing, 0), COALESCE(u.bytes_uploaded, 0), m.b, " \
    "i.b, "                                                                                      \
    "COALESCE(u.bytes_enqueued, 0), COALESCE(u.bytes_sending, 0), COALESCE(u.bytes_failed, 0), " \
    "COALESCE(u.bytes_preparing, 0) FROM monitoring m, upload_stats u, ignored i"

// The single bound ?1 serves all three parts. An ignored file is also in the monitoring part, so
// the discovered figures include the ignored ones: 10 files of which 3 are not 'valid' read as 10
// discovered and 3 ignored. Uploads without a monitoring_id are left out.
constexpr std::string_view kTargetScanSql =
    "WITH monitoring AS (SELECT COUNT(*) AS c, COALESCE(SUM(f.file_size), 0) AS b "
    "FROM monitoring_files mf INNER JOIN files f ON mf.file_id = f.id WHERE mf.target_id = ?1), "
    "upload_stats AS (SELECT " ORVANE_UPLOAD_FIGURES
    "FROM uploads u WHERE u.target_id = ?1 AND u.monitoring_id IS NOT NULL), "
    "ignored AS (SELECT COUNT(*) AS c, COALESCE(SUM(f.file_size), 0) AS b "
    "FROM monitoring_files mf INNER JOIN files f ON mf.file_id = f.id "
    "WHERE mf.target_id = ?1 AND mf.status != 'valid') " ORVANE_FINAL_ROW;

// Uploads are tied to monitoring here by their file and target, not by monitoring_id. An upload
// with a NULL monitoring_id counts if its file is monitored for that target, so these figures need
// not equal the sum of the per-target ones.
constexpr std::string_view kGlobalScanSql =
    "WITH monitoring AS (SELECT COUNT(*) AS c, COALESCE(SUM(f.file_size), 0) AS b "
    "FROM monitoring_files mf INNER JOIN files f ON mf.file_id = f.id), "
    "upload_stats AS (SELECT " ORVANE_UPLOAD_FIGURES
    "FROM uploads u INNER JOIN monitoring_files mf ON mf.file_id = u.file_id AND mf.target_id = "
    "u.target_id), "
    "ignored AS (SELECT COUNT(*) AS c, COALESCE(SUM(f.file_size), 0) AS b "
    "FROM monitoring_files mf INNER JOIN files f ON mf.file_id = f.id WHERE mf.status != "
    "'valid') " ORVANE_FINAL_ROW;

#undef ORVANE_UPLOAD_FIGURES
#undef ORVANE_FINAL_ROW

// The figures read from the running totals that triggers keep (database/monitor_counts.hpp):
// files_* give the discovered and ignored figures; the upload figures come from monitored_*
// for one target and from linked_* over all of them.
#define ORVANE_SUM(cond, col) "COALESCE(SUM(CASE WHEN " cond " THEN " col " END), 0), "
// The columns follow the order of the scan's final row. k is a string literal joined to its suffix
// by the compiler: "monitored" with "_c" names the column monitored_c. ORVANE_SUM ends in a comma,
// so the last column is written out by hand; using the macro there would leave a comma before
// FROM.
#define ORVANE_STATS_ROW(k)                                                                        \
    "SELECT COALESCE(SUM(files_c), 0), " ORVANE_SUM("status IN ('uploading', 'retrying')", k "_c") \
        ORVANE_SUM("status = 'pending'", k "_c") ORVANE_SUM("status = 'done'", k "_c") ORVANE_SUM( \
            "status = 'failed'", k "_c") ORVANE_SUM("status != 'valid'", "files_c")                \
            ORVANE_SUM("status = 'preparing'", k "_c")                                             \
                ORVANE_SUM("status = 'done'", k "_b") "COALESCE(SUM(files_b), 0), " ORVANE_SUM(    \
                    "status != 'valid'", "files_b") ORVANE_SUM("status = 'pending'", k "_b")       \
                    ORVANE_SUM("status IN ('uploading', 'retrying')", k "_b")                      \
                        ORVANE_SUM("status = 'failed'",                                            \
                                   k "_b") "COALESCE(SUM(CASE WHEN status = 'preparing' THEN " k   \
                                           "_b END), 0) "                                          \
                                           "FROM monitor_stats_counts"

// Uploads of the target that came from its monitoring (monitoring_id IS NOT NULL).
constexpr std::string_view kTargetStatsSql = ORVANE_STATS_ROW("monitored") " WHERE target_id = ?1";

// Uploads whose (file_id, target_id) has a monitoring_files row, over every target.
constexpr std::string_view kGlobalStatsSql = ORVANE_STATS_ROW("linked");

#undef ORVANE_STATS_ROW
#undef ORVANE_SUM

// The statement over the totals when they are there, else the full scan.
std::expected<std::string_view, std::string> stats_sql(sqlite3* conn, std::string_view totals,
                                                       std::string_view scan) {
    // A failed readiness check is passed on as an error. The scan is chosen when the check
    // succeeds and answers no.
    auto ready = db::monitor_stats_counts_ready(conn);
    if (!ready) return std::unexpected(ready.error());
    return *ready ? totals : scan;
}

}  // namespace

// The returned view points at a string constant, so it stays valid for the whole run of the
// program.
std::string_view monitor_stats_scan_sql(bool all_targets) {
    return all_targets ? kGlobalScanSql : kTargetScanSql;
}

// Works for the totals and the scans alike, since it relies on column positions alone. No row at
// all is an error: the statements used here are aggregates and give one row even over empty
// tables.
std::expected<MonitorStats, std::string> query_monitor_stats_row(
    sqlite3* conn, std::string_view sql, const std::optional<std::string>& target_id) {
    auto st = db::Statement::prepare(conn, sql);
    if (!st) return std::unexpected(st.error());
    // The global statements have no parameter, so nothing is bound when target_id is empty.
    if (target_id) st->bind(1, *target_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    MonitorStats m;
    // Position i here receives column i of the statement. Swapping two entries would still compile
    // and run but would exchange two figures, for example sending (column 1) and enqueued (column
    // 2).
    std::int64_t* fields[] = {&m.files_discovered, &m.files_sending,  &m.files_enqueued,
                              &m.files_uploaded,   &m.files_failed,   &m.files_ignored,
                              &m.files_preparing,  &m.bytes_uploaded, &m.bytes_discovered,
                              &m.bytes_ignored,    &m.bytes_enqueued, &m.bytes_sending,
                              &m.bytes_failed,     &m.bytes_preparing};
    for (int i = 0; i < 14; ++i) {
        // One unreadable column fails the whole call, so a caller does not get a half-filled
        // MonitorStats.
        auto v = col::integer(*st, i);
        if (!v) return std::unexpected(v.error());
        *fields[i] = *v;
    }
    return m;
}

// Asks first whether the target has a live monitoring, then runs the statistics statement on the
// same connection. The two steps log and word their errors differently, so the message tells which
// one failed.
std::expected<MonitorStats, std::string> get_monitor_stats(const std::string& target_id) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));

    auto check_fail = [&](const std::string& e) {
        log::error(kTarget, "[Database] - erro ao verificar se há monitoramento",
                   {{"target_id", target_id}, {"error", e}});
        return std::unexpected(fmt::format("Erro ao verificar monitoramento: {}", e));
    };
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT EXISTS(SELECT 1 FROM monitorings WHERE target_id = ?1 AND deleted_at IS NULL)");
    if (!st) return check_fail(st.error());
    st->bind(1, target_id);
    auto row = st->step();
    if (!row) return check_fail(row.error());
    if (!*row) return check_fail("Query returned no rows");
    // Returns before the totals are looked at. A target whose monitorings are all softly deleted
    // reads as zeros even if its file and upload rows are still there.
    if (st->column_int(0) == 0) {
        log::debug(
            kTarget,
            "[Database] - target não tem monitoramento configurado, retornando stats zeradas",
            {{"target_id", target_id}});
        return MonitorStats{};
    }
    auto sql = stats_sql(conn->get(), kTargetStatsSql, kTargetScanSql);
    // A failed choice of statement is turned into a failed result, so that it and a failed query
    // share the logging and the message below.
    auto stats = sql ? query_monitor_stats_row(conn->get(), *sql, target_id)
                     : std::expected<MonitorStats, std::string>(std::unexpect, sql.error());
    if (!stats) {
        log::error(kTarget, "[Database] - deu erro ao calcular stats",
                   {{"target_id", target_id}, {"error", stats.error()}});
        return std::unexpected(fmt::format("Erro ao calcular stats: {}", stats.error()));
    }
    return stats;
}

namespace {
// Takes a connection for the calls that cover all targets; op names the caller in the log. A busy
// database is logged as a warning and other connection errors as errors, but the caller gets the
// same text for both. A missing pool is returned without a log entry.
std::expected<db::PooledConnection, std::string> checkout_logged(std::string_view op) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) {
        if (is_db_busy_error(conn.error())) {
            log::warn(kTarget,
                      fmt::format("[Database] - conexão indisponível temporariamente ({})", op),
                      {{"error", conn.error()}});
        } else {
            log::error(kTarget,
                       fmt::format("[Database] - deu erro ao pegar conexão do banco ({})", op),
                       {{"error", conn.error()}});
        }
        return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    }
    return conn;
}
}  // namespace

// Unlike the per-target call, this one does not check for a live monitoring first; it sums
// whatever rows the tables hold.
std::expected<MonitorStats, std::string> get_all_monitor_stats() {
    auto conn = checkout_logged("get_all_monitor_stats");
    if (!conn) return std::unexpected(conn.error());
    auto sql = stats_sql(conn->get(), kGlobalStatsSql, kGlobalScanSql);
    auto stats = sql ? query_monitor_stats_row(conn->get(), *sql, std::nullopt)
                     : std::expected<MonitorStats, std::string>(std::unexpect, sql.error());
    if (!stats) {
        log::error(kTarget, "[Database] - deu erro ao calcular todas as stats",
                   {{"error", stats.error()}});
        return std::unexpected(fmt::format("Erro ao calcular stats: {}", stats.error()));
    }
    return stats;
}

// Counts the whole uploads table, whether or not an upload came from a monitoring, so the result
// can be larger than the sending and enqueued figures of the global statistics.
std::expected<ActiveUploadCounts, std::string> get_all_active_uploads() {
    auto conn = checkout_logged("get_all_active_uploads");
    if (!conn) return std::unexpected(conn.error());
    auto fail = [](const std::string& e) {
        log::error(kTarget, "[Database] - deu erro ao contar uploads ativos", {{"error", e}});
        return std::unexpected(fmt::format("Erro ao contar uploads ativos: {}", e));
    };
    // SUM over an empty table is NULL, which COALESCE turns into 0 so that the integer reads below
    // succeed.
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT COALESCE(SUM(CASE WHEN status IN ('uploading', 'retrying') THEN 1 ELSE 0 "
        "END), 0), COALESCE(SUM(CASE WHEN status IN ('pending', 'preparing') THEN 1 ELSE "
        "0 END), 0) FROM uploads");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("Query returned no rows");
    auto active = col::integer(*st, 0);
    if (!active) return fail(active.error());
    auto queued = col::integer(*st, 1);
    if (!queued) return fail(queued.error());
    // With 2 uploading, 1 retrying, 4 pending, 1 preparing and 10 done, this gives 3 active, 5
    // queued and 8 together; finished and failed uploads are in none of the three.
    return ActiveUploadCounts{*active, *queued, *active + *queued};
}

}  // namespace orvane::store
