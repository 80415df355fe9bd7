/*
 * Gathers the monitoring figures over one pooled connection: three counts that fall back to 0,
 * then one row per monitoring, where a failure on the first step fails the whole call.
 */
#include "database/repositories/targets/monitor_report.hpp"

#include "database/connection.hpp"
#include "database/repositories/targets/columns.hpp"
#include "database/sqlite.hpp"

namespace orvane::store {

std::expected<MonitorMetrics, std::string> collect_monitor_metrics() {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(std::string("Erro ao obter conexão com DB"));
    // A prepare error, a failed step, a missing row and a non-integer column all end as 0, so a 0
    // can also mean that the count could not be read.
    auto count = [&](std::string_view sql) -> std::int64_t {
        auto st = db::Statement::prepare(conn->get(), sql);
        if (!st) return 0;
        auto row = st->step();
        if (!row || !*row || sqlite3_column_type(st->handle(), 0) != SQLITE_INTEGER) return 0;
        return st->column_int(0);
    };
    MonitorMetrics m;
    m.active = count("SELECT COUNT(*) FROM monitorings WHERE status = 'active'");
    m.paused = count("SELECT COUNT(*) FROM monitorings WHERE status = 'paused'");
    // No status filter: 3 active, 1 paused and 1 in some other status give a total of 5.
    m.total = count("SELECT COUNT(*) FROM monitorings");
    auto st = db::Statement::prepare(conn->get(),
                                     "SELECT id, root_path, status, last_scan_at FROM monitorings ORDER BY id");
    if (!st) return std::unexpected(st.error());
    for (bool first = true;; first = false) {
        auto row = st->step();
        if (!row && first) return std::unexpected(row.error());
        if (!row || !*row) break;  // a later failure ends the rows
        auto id = col::integer(*st, 0);
        auto path = col::text(*st, 1);
        auto status = col::text(*st, 2);
        auto last = col::optional_text(*st, 3);
        // A NULL last_scan_at keeps its row, with last_sync empty; a column that fails to read
        // drops it.
        if (!id || !path || !status || !last) continue;
        m.folders.push_back(MonitorFolderRow{*id, std::move(*path), std::move(*status), std::move(*last)});
    }
    return m;
}

}  // namespace orvane::store
