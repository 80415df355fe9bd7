#include <fmt/format.h>

#include "database/repositories/uploads/store_support.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::db {

using namespace uploads_detail;

namespace {

constexpr std::string_view kProgressSql =
    "UPDATE uploads SET status = ?1, progress = ?2, error = ?3, retryable_error = ?4, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ?5 AND status NOT IN ('done', 'failed', "
    "'cancelled')";
constexpr std::string_view kTerminalSql =
    "UPDATE uploads SET status = ?1, progress = ?2, error = ?3, retryable_error = ?4, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ?5";

}  // namespace

std::expected<void, std::string> update_status(const DbPool& pool, std::string_view id,
                                               std::string_view status, std::int64_t progress,
                                               const std::optional<std::string>& error) {
    const bool retryable = !(status == "failed" && error && is_non_retryable_error(*error));
    // A late progress report must never reopen a finished upload, so only this variant is guarded.
    const bool progress_variant = status == "uploading";
    const std::string_view op =
        progress_variant ? "queue.update_status.progress" : "queue.update_status.terminal";
    const RetryScheme scheme = progress_variant ? kDefaultRetry : kTerminalStatusRetry;

    auto result = with_write_retry(op, scheme, [&]() -> std::expected<std::int64_t, std::string> {
        auto conn = pool.get();
        if (!conn) {
            log::error(kQueueDbTarget,
                       fmt::format("[Database] - deu erro ao pegar conexão: {}", conn.error()));
            return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
        }
        auto stmt = Statement::prepare(*conn, progress_variant ? kProgressSql : kTerminalSql);
        if (!stmt)
            return std::unexpected(fmt::format("Erro ao atualizar status: {}", stmt.error()));
        stmt->bind(1, status)
            .bind(2, progress)
            .bind(3, error)
            .bind(4, retryable ? 1 : 0)
            .bind(5, id);
        if (auto ran = stmt->run(); !ran)
            return std::unexpected(fmt::format("Erro ao atualizar status: {}", ran.error()));
        return changes(*conn);
    });

    if (!result) {
        std::vector<log::Field> fields{{"upload_id", std::string(id)},
                                       {"status", std::string(status)},
                                       {"progress", progress},
                                       {"error", result.error()}};
        if (is_db_busy_error(result.error()))
            log::warn(kQueueDbTarget, "[Database] - deu erro ao atualizar status",
                      std::move(fields));
        else
            log::error(kQueueDbTarget, "[Database] - deu erro ao atualizar status",
                       std::move(fields));
        return std::unexpected(result.error());
    }
    if (*result == 0 && progress_variant) {
        log::debug(kQueueDbTarget,
                   "[Database] update de progresso ignorado porque upload está em estado terminal "
                   "ou não existe",
                   {{"upload_id", std::string(id)}, {"progress", progress}});
    }
    return {};
}

std::expected<void, std::string> update_progress_batch(const DbPool& pool,
                                                       const std::vector<ProgressValue>& values) {
    if (values.empty()) return {};
    auto result = with_write_retry("queue.update_status.progress", [&]() -> std::expected<void, std::string> {
        auto conn = pool.get();
        if (!conn) {
            log::error(kQueueDbTarget,
                       fmt::format("[Database] - deu erro ao pegar conexão: {}", conn.error()));
            return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
        }
        auto stmt = Statement::prepare(*conn, kProgressSql);
        if (!stmt) return std::unexpected(fmt::format("Erro ao atualizar status: {}", stmt.error()));
        auto tx = Transaction::begin_immediate(*conn);
        if (!tx) return std::unexpected(fmt::format("Erro ao atualizar status: {}", tx.error()));
        for (const auto& v : values) {
            stmt->reset();
            stmt->bind(1, "uploading").bind(2, v.progress).bind(3, nullptr).bind(4, 1).bind(5, v.upload_id);
            if (auto ran = stmt->run(); !ran)
                return std::unexpected(fmt::format("Erro ao atualizar status: {}", ran.error()));
            if (changes(*conn) == 0)
                log::debug(kQueueDbTarget,
                           "[Database] update de progresso ignorado porque upload está em estado "
                           "terminal ou não existe",
                           {{"upload_id", v.upload_id}, {"progress", v.progress}});
        }
        stmt->reset();
        return tx->commit();
    });
    if (!result) {
        const bool busy = is_db_busy_error(result.error());
        for (const auto& v : values) {
            std::vector<log::Field> fields{{"upload_id", v.upload_id},
                                           {"status", "uploading"},
                                           {"progress", v.progress},
                                           {"error", result.error()}};
            if (busy)
                log::warn(kQueueDbTarget, "[Database] - deu erro ao atualizar status", std::move(fields));
            else
                log::error(kQueueDbTarget, "[Database] - deu erro ao atualizar status", std::move(fields));
        }
    }
    return result;
}

}  // namespace orvane::db
