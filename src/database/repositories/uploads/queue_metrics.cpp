/*
 * Takes one pooled connection and runs five aggregate queries over the uploads table on it, so
 * that only a missing pool or connection fails the call.
 */
#include "database/repositories/uploads/queue_metrics.hpp"

#include "database/connection.hpp"
#include "database/sqlite.hpp"

namespace orvane::db {

std::expected<QueueMetrics, std::string> collect_queue_metrics() {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(std::string("Erro ao obter conexão com DB"));
    // One unreadable figure doesn't disturb the others, because a failed prepare, a failed step
    // and a first column that isn't an integer all end here.
    auto count = [&](std::string_view sql) -> std::int64_t {
        auto st = Statement::prepare(conn->get(), sql);
        if (!st) return 0;
        auto row = st->step();
        if (!row || !*row || sqlite3_column_type(st->handle(), 0) != SQLITE_INTEGER) return 0;
        return st->column_int(0);
    };
    QueueMetrics m;
    m.pending = count("SELECT COUNT(*) FROM uploads WHERE status = 'pending'");
    m.uploading = count("SELECT COUNT(*) FROM uploads WHERE status = 'uploading'");
    m.done = count("SELECT COUNT(*) FROM uploads WHERE status = 'done'");
    m.failed = count("SELECT COUNT(*) FROM uploads WHERE status = 'failed'");
    // SUM over an empty table is NULL, which COALESCE turns into an integer 0.
    m.total_size_bytes = count("SELECT COALESCE(SUM(file_size), 0) FROM uploads");
    return m;
}

}  // namespace orvane::db
