/*
 * Stores finished upload attempts as metric rows and keeps the session rows that group them. A
 * session counts as open while its ended_at is NULL, and that column is what the functions here
 * share. The order is: open_upload_session gives an id, metrics are inserted under that id, and
 * close_upload_session sums those rows into the session's totals and its per-target rows. The
 * totals are read at the moment of closing, so a metric inserted afterwards is not in them. Errors
 * come back as text, with the database's own cause at the end.
 */
#include "database/repositories/upload_sessions/upload_sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"
#include "shared/ids.hpp"
#include "shared/log.hpp"

namespace orvane::db {
namespace {

constexpr std::string_view kPoolLogTarget = "app::actors::upload::pool_actor";

// A missing pool passes its own text on unchanged; only a failed check-out gets the prefix.
std::expected<PooledConnection, std::string> connection() {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    // Moves the connection out of the local expected; a plain `*conn` is an lvalue and would ask
    // for a copy.
    return std::move(*conn);
}

// Keeps SQL NULL apart from a real zero: SQLite reads a NULL as 0.0, so without the test a session
// with no metrics would seem to have a measured speed of 0.
std::optional<double> column_optional_double(const Statement& st, int col) {
    if (st.is_null(col)) return std::nullopt;
    return st.column_double(col);
}

}  // namespace

// A single attempt with no retry and no transaction of its own, so it can be one step of a
// caller's larger write.
std::expected<void, std::string> insert_upload_metric_on(sqlite3* db, const UploadMetric& m) {
    auto st = Statement::prepare(
        db,
        "INSERT INTO upload_metrics (upload_id, session_id, target_id, worker_id, file_name, file_size, media_type, "
        "upload_started_at, upload_completed_at, duration_ms, bytes_uploaded, speed_bytes_per_sec, retries, status, "
        "error_message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    if (!st) return std::unexpected(fmt::format("Erro ao registrar métrica: {}", st.error()));
    // The numbers follow the column list of the INSERT. A new column changes three places
    // together: the list, the placeholders and this chain.
    st->bind(1, m.upload_id)
        .bind(2, m.session_id)
        .bind(3, m.target_id)
        .bind(4, m.worker_id)
        .bind(5, m.file_name)
        .bind(6, m.file_size)
        .bind(7, m.media_type)
        .bind(8, m.started_at)
        .bind(9, m.completed_at)
        .bind(10, m.duration_ms)
        .bind(11, m.bytes_uploaded)
        .bind(12, m.speed_bytes_per_sec)
        .bind(13, m.retries)
        .bind(14, m.status)
        .bind(15, m.error_message);
    if (auto r = st->run(); !r) return std::unexpected(fmt::format("Erro ao registrar métrica: {}", r.error()));
    return {};
}

// The connection is taken inside the retried function, so each attempt has its own and none is
// held from one attempt to the next.
std::expected<void, std::string> insert_upload_metric(const UploadMetric& m) {
    return with_write_retry("upload_sessions.record_upload_metric", [&]() -> std::expected<void, std::string> {
        auto conn = connection();
        if (!conn) return std::unexpected(conn.error());
        return insert_upload_metric_on(*conn, m);
    });
}

// With no `keep`, each session still open is closed by this one UPDATE.
std::expected<void, std::string> close_orphan_upload_sessions(const std::optional<std::string>& keep) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    // Whole milliseconds, as the close of a running session stores them: the product is a REAL,
    // and a fractional one would be kept as such in the INTEGER column.
    auto st = Statement::prepare(
        *conn,
        "UPDATE upload_sessions SET ended_at = ?1, duration_ms = CAST((julianday(?1) - julianday(started_at)) * 24 * "
        "60 * 60 * 1000 AS INTEGER) WHERE ended_at IS NULL AND (?2 IS NULL OR id <> ?2)");
    if (!st) return std::unexpected(fmt::format("Erro ao encerrar sessões órfãs: {}", st.error()));
    // One time text serves as both ended_at and the end of the duration, so the two agree. A gap
    // of 0.25 day gives 0.25 * 86,400,000 = 21,600,000 ms. The `?2 IS NULL` test is needed because
    // `id <> NULL` is not true for a row, and without it an empty `keep` would close nothing.
    st->bind(1, utc_now_text()).bind(2, keep);
    if (auto r = st->run(); !r) return std::unexpected(fmt::format("Erro ao encerrar sessões órfãs: {}", r.error()));
    return {};
}

// The count and the insert share one write transaction, so two callers cannot both count zero and
// open two sessions.
std::expected<std::string, std::string> open_upload_session(const std::function<void(const std::string&)>& chosen) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    // One transaction with the write lock from the start, so `chosen` hears of the id before
    // the row is visible and no metric row can name it before the row exists.
    auto tx = Transaction::begin_immediate(*conn);
    if (!tx) return std::unexpected(fmt::format("Erro ao verificar sessão ativa: {}", tx.error()));
    auto count = Statement::prepare(*conn, "SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL");
    if (!count) return std::unexpected(fmt::format("Erro ao verificar sessão ativa: {}", count.error()));
    auto row = count->step();
    if (!row) return std::unexpected(fmt::format("Erro ao verificar sessão ativa: {}", row.error()));
    const std::int64_t open = *row ? count->column_int(0) : 0;
    // Ends the SELECT before the writes and the commit on the same connection.
    count->reset();
    std::string id;
    // With 0 open sessions a new row is inserted. With 2 open, the one with the greatest
    // started_at is reused and the other stays open.
    if (open < 1) {
        id = new_uuid_v4();
        auto ins = Statement::prepare(*conn, "INSERT INTO upload_sessions (id, started_at) VALUES (?1, ?2)");
        if (!ins) return std::unexpected(fmt::format("Erro ao criar sessão: {}", ins.error()));
        ins->bind(1, id).bind(2, utc_now_text());
        if (auto r = ins->run(); !r) return std::unexpected(fmt::format("Erro ao criar sessão: {}", r.error()));
    } else {
        auto newest = Statement::prepare(
            *conn, "SELECT id FROM upload_sessions WHERE ended_at IS NULL ORDER BY started_at DESC LIMIT 1");
        if (!newest) return std::unexpected(fmt::format("Erro ao obter sessão ativa: {}", newest.error()));
        auto r = newest->step();
        if (!r) return std::unexpected(fmt::format("Erro ao obter sessão ativa: {}", r.error()));
        // The count ran in this same transaction, so a row is expected; the test keeps column_text
        // from reading where there is none.
        if (!*r) return std::unexpected("Erro ao obter sessão ativa: sessão sumiu");
        id = newest->column_text(0);
        newest->reset();
    }
    // Runs under the write lock, so the callback should be short and must not wait for a write on
    // another connection. Being called is no proof that the row is stored: the commit below can
    // still fail.
    if (chosen) chosen(id);
    if (auto c = tx->commit(); !c)
        return std::unexpected(fmt::format(fmt::runtime(open < 1 ? "Erro ao criar sessão: {}" : "Erro ao obter sessão ativa: {}"),
                                           c.error()));
    return id;
}

// The statements run one after another without a shared transaction, so an error from the
// per-target step arrives when the session row is already closed. A repeated call computes the
// totals again from the metric rows.
std::expected<void, std::string> close_upload_session(const std::string& session_id,
                                                      const std::vector<std::uint64_t>& snapshots) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    // Read once, so ended_at and the duration refer to the same instant.
    const std::string ended_at = utc_now_text();

    // These stay empty when no worker count was seen, which stores NULL and not a misleading 0.
    std::optional<double> avg_workers;
    std::optional<std::int64_t> min_workers, max_workers;
    if (!snapshots.empty()) {
        // The sum is kept in double so the average has its fraction: counts 2, 4 and 3 give 9.0 /
        // 3 = 3.0, with minimum 2 and maximum 4.
        const double sum = std::accumulate(snapshots.begin(), snapshots.end(), 0.0,
                                           [](double a, std::uint64_t b) { return a + static_cast<double>(b); });
        avg_workers = sum / static_cast<double>(snapshots.size());
        min_workers = static_cast<std::int64_t>(*std::min_element(snapshots.begin(), snapshots.end()));
        max_workers = static_cast<std::int64_t>(*std::max_element(snapshots.begin(), snapshots.end()));
    }

    // SUM over no rows is NULL, so COALESCE turns the counts and bytes of a session without
    // metrics into 0. The speeds have no such default and stay NULL.
    auto agg = Statement::prepare(
        *conn,
        "SELECT COALESCE(SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0), COALESCE(SUM(bytes_uploaded), 0), "
        "AVG(speed_bytes_per_sec), MIN(speed_bytes_per_sec), MAX(speed_bytes_per_sec) "
        "FROM upload_metrics WHERE session_id = ?1");
    if (!agg) return std::unexpected(fmt::format("Erro ao calcular agregados: {}", agg.error()));
    agg->bind(1, session_id);
    auto agg_row = agg->step();
    if (!agg_row || !*agg_row)
        return std::unexpected(fmt::format("Erro ao calcular agregados: {}", agg_row ? "sem resultado" : agg_row.error()));
    const std::int64_t uploaded = agg->column_int(0), failed = agg->column_int(1), bytes = agg->column_int(2);
    const auto avg_speed = column_optional_double(*agg, 3), min_speed = column_optional_double(*agg, 4),
               max_speed = column_optional_double(*agg, 5);
    agg->reset();  // read: the writes below must not run inside its snapshot

    // A duration that cannot be read leaves the column NULL; the close goes on, but says so.
    std::optional<std::int64_t> duration_ms;
    // Empty means no error. A missing session row or a NULL result leaves it empty too, so neither
    // is logged.
    std::string duration_error;
    // The cast to integer cuts the fraction: 1500.9 ms is stored as 1500.
    if (auto dur = Statement::prepare(
            *conn, "SELECT (julianday(?1) - julianday(started_at)) * 24 * 60 * 60 * 1000 FROM upload_sessions WHERE id = ?2")) {
        dur->bind(1, ended_at).bind(2, session_id);
        if (auto r = dur->step(); !r)
            duration_error = r.error();
        else if (*r && !dur->is_null(0))
            duration_ms = static_cast<std::int64_t>(dur->column_double(0));
        dur->reset();
    } else {
        duration_error = dur.error();
    }
    if (!duration_error.empty())
        log::warn(kPoolLogTarget, "[Pool] Erro ao calcular duração da sessão",
                  {{"target", "upload.pool"}, {"session_id", session_id}, {"error", duration_error}});

    auto upd = Statement::prepare(
        *conn,
        "UPDATE upload_sessions SET ended_at = ?1, duration_ms = ?2, total_files_uploaded = ?3, total_files_failed = ?4, "
        "total_bytes_uploaded = ?5, avg_speed_bytes_per_sec = ?6, min_speed_bytes_per_sec = ?7, "
        "max_speed_bytes_per_sec = ?8, avg_workers = ?9, min_workers = ?10, max_workers = ?11 WHERE id = ?12");
    if (!upd) return std::unexpected(fmt::format("Erro ao encerrar sessão: {}", upd.error()));
    upd->bind(1, ended_at)
        .bind(2, duration_ms)
        .bind(3, uploaded)
        .bind(4, failed)
        .bind(5, bytes)
        .bind(6, avg_speed)
        .bind(7, min_speed)
        .bind(8, max_speed)
        .bind(9, avg_workers)
        .bind(10, min_workers)
        .bind(11, max_workers)
        .bind(12, session_id);
    if (auto r = upd->run(); !r) return std::unexpected(fmt::format("Erro ao encerrar sessão: {}", r.error()));

    // The target's name is copied as it is at closing, and is NULL when targets has no such row.
    // One success of 100 bytes and one failure of 20 bytes for a target give 1 uploaded, 1 failed
    // and 120 bytes. A session without metrics forms no group, so no row is written.
    auto targets = Statement::prepare(
        *conn,
        "INSERT OR REPLACE INTO upload_session_targets (session_id, target_id, target_name, files_uploaded, "
        "files_failed, bytes_uploaded, avg_speed_bytes_per_sec, min_speed_bytes_per_sec, max_speed_bytes_per_sec) "
        "SELECT session_id, target_id, (SELECT name FROM targets WHERE id = um.target_id LIMIT 1), SUM(CASE WHEN "
        "status = 'success' THEN 1 ELSE 0 END), SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), "
        "SUM(bytes_uploaded), AVG(speed_bytes_per_sec), MIN(speed_bytes_per_sec), MAX(speed_bytes_per_sec) FROM "
        "upload_metrics um WHERE session_id = ?1 GROUP BY session_id, target_id");
    if (!targets) return std::unexpected(fmt::format("Erro ao atualizar targets: {}", targets.error()));
    targets->bind(1, session_id);
    if (auto r = targets->run(); !r) return std::unexpected(fmt::format("Erro ao atualizar targets: {}", r.error()));
    return {};
}

}  // namespace orvane::db
