/*
 * Deletes failed or cancelled uploads by id, and separately counts uploads by origin. The deletion
 * builds its two statements once, then runs both in a new transaction per attempt, sleeping
 * between attempts while the error text reads as a lock or an exhausted pool. The update of
 * monitoring_files has to come before the delete, because it finds its rows through the uploads
 * that the delete removes. The counting only reads and takes its own pool.
 */
#include <fmt/format.h>

#include <array>
#include <chrono>

#include "database/repositories/uploads/store_support.hpp"
#include "database/repositories/uploads/uploads_cleanup.hpp"
#include "database/sqlite.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::db {

using namespace uploads_detail;

namespace {

constexpr std::string_view kPaginationTarget = "app::database::repositories::uploads_pagination";
constexpr int kDeleteAttempts = 6;
// One wait fewer than there are attempts, since nothing is slept after the sixth. Attempt n uses
// entry n-1, so the fifth failure waits 800 ms and a full run sleeps 1550 ms. More attempts need
// more entries, or the index runs past the end.
constexpr std::array<std::int64_t, 5> kDeleteWaitsMs{50, 100, 200, 400, 800};

// Searches for substrings in the lowered text, so the prefix that delete_attempt puts before the
// cause does not matter. The needles must stay in lower case.
bool deletion_retryable(std::string_view error) {
    const std::string l = lower_text(error);
    for (const char* needle :
         {"database is locked", "database locked", "database table is locked", "database is busy",
          "database busy", "timed out waiting for connection", "timeout waiting for connection",
          "connection pool exhausted", "pool timed out"})
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// One complete try. Each error text carries its cause, because the caller decides from that text
// alone whether to try again.
std::expected<std::uint64_t, std::string> delete_attempt(const DbPool& pool,
                                                         const std::vector<std::string>& ids,
                                                         const std::string& mark_sql,
                                                         const std::string& delete_sql) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    sqlite3* db = *conn;
    auto tx = Transaction::begin(db);
    if (!tx)
        return std::unexpected(
            fmt::format("Erro ao iniciar limpeza de uploads falhados: {}", tx.error()));

    auto mark = Statement::prepare(db, mark_sql);
    if (!mark)
        return std::unexpected(
            fmt::format("Erro ao marcar monitoramentos limpos: {}", mark.error()));
    // The marking statement holds the id list twice, so the ids are bound twice with a running
    // index: three ids fill 1 to 3, then 4 to 6.
    int index = 1;
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& id : ids) mark->bind(index++, id);
    if (auto ran = mark->run(); !ran)
        return std::unexpected(
            fmt::format("Erro ao marcar monitoramentos limpos: {}", ran.error()));

    auto del = Statement::prepare(db, delete_sql);
    if (!del)
        return std::unexpected(fmt::format("Erro ao limpar uploads falhados: {}", del.error()));
    index = 1;
    for (const auto& id : ids) del->bind(index++, id);
    if (auto ran = del->run(); !ran)
        return std::unexpected(fmt::format("Erro ao limpar uploads falhados: {}", ran.error()));
    // Read straight after the delete, so that it counts uploads and not the monitoring_files rows
    // marked before it.
    const auto deleted = static_cast<std::uint64_t>(changes(db));

    // A COMMIT refused as busy leaves the transaction open in SQLite, hence the explicit rollback
    // before the error is returned.
    if (auto c = tx->commit(); !c) {
        rollback_if_open(db);
        return std::unexpected(
            fmt::format("Erro ao finalizar limpeza de uploads falhados: {}", c.error()));
    }
    return deleted;
}

}  // namespace

std::expected<std::uint64_t, std::string> delete_failed_uploads_batch(
    const DbPool& pool, const std::vector<std::string>& upload_ids) {
    if (upload_ids.empty()) return std::uint64_t{0};
    std::string placeholders;
    for (std::size_t i = 0; i < upload_ids.size(); ++i) placeholders += i == 0 ? "?" : ",?";
    // Marks a valid file only when no other upload of the same file_id and target_id stays behind.
    // If the pair has a failed upload A and a done upload B, deleting A marks nothing; if A is the
    // only one, the file is marked.
    const std::string mark_sql = fmt::format(
        "UPDATE monitoring_files SET status = 'deleted' WHERE status = 'valid' "
        "AND (file_id, target_id) IN (SELECT file_id, target_id FROM uploads WHERE id IN ({0}) "
        "AND status IN ('failed', 'cancelled')) "
        "AND NOT EXISTS (SELECT 1 FROM uploads keep WHERE keep.file_id = monitoring_files.file_id "
        "AND keep.target_id = monitoring_files.target_id "
        "AND NOT (keep.id IN ({0}) AND keep.status IN ('failed', 'cancelled')))",
        placeholders);
    // The status is tested again here, so a listed id that is pending or done keeps its row and
    // the count can be lower than the number of ids.
    const std::string delete_sql = fmt::format(
        "DELETE FROM uploads WHERE id IN ({}) AND status IN ('failed', 'cancelled')", placeholders);

    for (int attempt = 1;; ++attempt) {
        auto result = delete_attempt(pool, upload_ids, mark_sql, delete_sql);
        if (result) {
            if (attempt > 1)
                log::info(kPaginationTarget, "[uploads] Limpeza de falhas concluída após retry",
                          {{"attempt", attempt}, {"deleted_count", *result}});
            return result;
        }
        if (attempt >= kDeleteAttempts || !deletion_retryable(result.error())) return result;
        const std::int64_t delay_ms = kDeleteWaitsMs[static_cast<std::size_t>(attempt - 1)];
        log::warn(kPaginationTarget, "[uploads] Banco ocupado ao limpar falhas; tentando novamente",
                  {{"attempt", attempt},
                   {"max_attempts", kDeleteAttempts},
                   {"delay_ms", delay_ms},
                   {"error", result.error()}});
        rt::app_clock().sleep_blocking(std::chrono::milliseconds(delay_ms));
    }
}

// Only a missing pool or connection is an error. The totals include every status: 10 manual
// uploads with 6 done and 1 failed leave 3 in other states. Each figure is its own statement
// outside a transaction, so a write in between can make them disagree slightly.
std::expected<UploadOriginCounts, ChainedError> count_uploads_by_origin() {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(ChainedError{pool.error(), std::nullopt});
    auto conn = pool->get();
    if (!conn) return std::unexpected(ChainedError{"Erro ao obter conexão com DB", conn.error()});

    // A count whose statement fails is 0 and the next one still runs: the figures are a
    // diagnostic, and one broken statement must not hide the others.
    auto count = [&](std::string_view sql) -> std::int64_t {
        auto stmt = Statement::prepare(*conn, sql);
        if (!stmt) return 0;
        auto row = stmt->step();
        if (!row || !*row) return 0;
        return stmt->column_int(0);
    };
    UploadOriginCounts c;
    c.manual_total = count("SELECT COUNT(*) FROM uploads WHERE monitoring_id IS NULL");
    c.manual_successful =
        count("SELECT COUNT(*) FROM uploads WHERE monitoring_id IS NULL AND status = 'done'");
    c.manual_failed =
        count("SELECT COUNT(*) FROM uploads WHERE monitoring_id IS NULL AND status = 'failed'");
    c.sync_total = count("SELECT COUNT(*) FROM uploads WHERE monitoring_id IS NOT NULL");
    c.sync_successful =
        count("SELECT COUNT(*) FROM uploads WHERE monitoring_id IS NOT NULL AND status = 'done'");
    c.sync_failed =
        count("SELECT COUNT(*) FROM uploads WHERE monitoring_id IS NOT NULL AND status = 'failed'");
    return c;
}

}  // namespace orvane::db
