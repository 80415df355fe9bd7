/*
 * Changes the status of many uploads at once: failed rows return to 'pending', for one target or
 * for all, and the unfinished rows of a target become 'cancelled'. Both writes run inside
 * with_write_retry and take a connection from the pool for each attempt, logging a failed one
 * before its text is returned. Cancelling reads the affected files first and updates afterwards,
 * because once the status is overwritten they can't be told from rows cancelled earlier.
 */
#include <fmt/format.h>

#include "database/helpers.hpp"
#include "database/repositories/uploads/store_support.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"
#include "shared/log.hpp"

namespace orvane::db {

using namespace uploads_detail;

std::expected<std::uint64_t, std::string> requeue_failed_uploads_by_target(
    const std::optional<std::string>& target_id, std::uint32_t max_retries) {
    // Feeds the log fields only; the statement and its bindings go by whether target_id is set.
    const std::string target_field = target_id.value_or("");
    auto n = with_write_retry(
        "queue.requeue_failed_uploads_by_target", kDefaultRetry,
        [&]() -> std::expected<std::uint64_t, std::string> {
            auto pool = get_db_pool();
            if (!pool) return std::unexpected(pool.error());
            auto conn = pool->get();
            if (!conn) {
                log::error(kQueueDbTarget, "[Database] - erro ao obter conexão",
                           {{"error", conn.error()}});
                return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
            }
            // Logs and builds the returned text from the same cause. It sits inside the retried
            // block, so each failing attempt leaves its own log entry.
            auto fail = [&](const std::string& cause) -> std::expected<std::uint64_t, std::string> {
                log::error(
                    kQueueDbTarget, "[Database] - erro ao reenfileirar uploads falhados",
                    {{"target_id", target_field}, {"error", cause}, {"max_retries", max_retries}});
                return std::unexpected(fmt::format("Erro ao reenfileirar falhados: {}", cause));
            };
            // The attempt limit is ?2 when a target is given and ?1 when not, so the bindings
            // below must change together with the text. The limit is exclusive: with max_retries
            // 3, rows with 0 to 2 retries are taken and a row with 3 stays 'failed'. The retries
            // column itself is left as it is.
            auto stmt = Statement::prepare(
                *conn,
                target_id ? "UPDATE uploads SET status = 'pending', updated_at = CURRENT_TIMESTAMP "
                            "WHERE status = 'failed' AND target_id = ?1 AND retries < ?2 AND "
                            "retryable_error = 1"
                          : "UPDATE uploads SET status = 'pending', updated_at = CURRENT_TIMESTAMP "
                            "WHERE status = 'failed' AND retries < ?1 AND retryable_error = 1");
            if (!stmt) return fail(stmt.error());
            if (target_id)
                stmt->bind(1, *target_id).bind(2, static_cast<std::int64_t>(max_retries));
            else
                stmt->bind(1, static_cast<std::int64_t>(max_retries));
            if (auto ran = stmt->run(); !ran) return fail(ran.error());
            return static_cast<std::uint64_t>(changes(*conn));
        });
    if (n && *n > 0)
        log::info(
            kQueueDbTarget,
            fmt::format("[Database] - {} upload(s) falhado(s) reenfileirado(s) para retry", *n),
            {{"target_id", target_field}, {"affected", *n}, {"max_retries", max_retries}});
    return n;
}

std::expected<std::vector<CancelledUpload>, std::string> cancel_pending_uploads_for_target(
    const DbPool& pool, std::string_view target_id, std::string_view reason) {
    // Filled in an inner block, so that the statement and the connection are given up before the
    // update asks the pool for its own.
    std::vector<CancelledUpload> listed;
    {
        auto conn = pool.get();
        if (!conn) {
            log::error(kQueueDbTarget,
                       fmt::format("[Database] - deu erro ao pegar conexão: {}", conn.error()));
            return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
        }
        // The four states must stay the same as in the update below, or the returned list and the
        // cancelled rows would follow different rules.
        auto stmt = Statement::prepare(
            *conn,
            "SELECT file_name, file_size, file_path FROM uploads WHERE target_id = ?1 AND "
            "status IN ('pending', 'uploading', 'retrying', 'preparing')");
        if (!stmt) return std::unexpected(fmt::format("Erro ao preparar query: {}", stmt.error()));
        stmt->bind(1, target_id);
        // `first` only picks the error text: a failure on the very first step is reported as the
        // query failing, while one on the third step, after two rows, is reported as a failure to
        // collect results.
        for (bool first = true;; first = false) {
            auto row = stmt->step();
            if (!row)
                return std::unexpected(
                    first ? fmt::format("Erro ao executar query: {}", row.error())
                          : fmt::format("Erro ao coletar resultados: {}", row.error()));
            if (!*row) break;
            ColumnReader r{*stmt, {}};
            CancelledUpload u{r.bytes(0, "file_name"), r.integer(1, "file_size"),
                              r.bytes(2, "file_path")};
            // A column that can't be read ends the call before the update, so no row has been
            // cancelled at that point.
            if (!r.problem.empty())
                return std::unexpected(fmt::format("Erro ao coletar resultados: {}", r.problem));
            listed.push_back(std::move(u));
        }
    }

    // Runs even when nothing was listed. `reason` is stored in the error column of every row it
    // changes.
    auto cancelled = with_write_retry(
        "queue.cancel_pending_uploads_for_target", kDefaultRetry,
        [&]() -> std::expected<void, std::string> {
            auto conn = pool.get();
            if (!conn) {
                log::error(kQueueDbTarget,
                           fmt::format("[Database] - deu erro ao pegar conexão: {}", conn.error()));
                return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
            }
            auto fail = [&](const std::string& cause) -> std::expected<void, std::string> {
                log::error(kQueueDbTarget, "[Database] - deu erro ao cancelar uploads do target",
                           {{"target_id", std::string(target_id)}, {"error", cause}});
                return std::unexpected(fmt::format("Erro ao cancelar uploads: {}", cause));
            };
            auto stmt =
                Statement::prepare(*conn,
                                   "UPDATE uploads SET status = 'cancelled', error = ?1, "
                                   "updated_at = CURRENT_TIMESTAMP WHERE target_id = ?2 AND "
                                   "status IN ('pending', 'uploading', 'retrying', 'preparing')");
            if (!stmt) return fail(stmt.error());
            stmt->bind(1, reason).bind(2, target_id);
            if (auto ran = stmt->run(); !ran) return fail(ran.error());
            return {};
        });
    // On failure the list is dropped, so a caller gets file entries only after the update has gone
    // through.
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    return listed;
}

}  // namespace orvane::db
