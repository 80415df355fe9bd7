/*
 * Writes the status and progress of uploads to the queue, one at a time or in batches. Single
 * updates choose between a guarded progress statement and an unguarded one for other statuses.
 * Batched reports go through write_progress_values, which touches a row only while the reservation
 * that made the report still holds it. A batch runs either inside a transaction supplied by the
 * write batcher or alone in its own, with retries. Reports that match no row are skipped and count
 * as success.
 */
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "database/repositories/uploads/store_support.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "database/sqlite.hpp"
#include "database/write_batches.hpp"
#include "database/write_retry.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::db {

using namespace uploads_detail;

namespace {

// The guard is part of the UPDATE, so checking and writing are one atomic step; a separate SELECT
// would let an upload finish in between.
constexpr std::string_view kProgressSql =
    "UPDATE uploads SET status = ?1, progress = ?2, error = ?3, retryable_error = ?4, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ?5 AND status NOT IN ('done', 'failed', "
    "'cancelled')";
// A transfer's own report: its row as long as its reservation still holds it, and no other.
constexpr std::string_view kReservedProgressSql =
    "UPDATE uploads SET status = 'uploading', progress = ?1, error = NULL, retryable_error = 1, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND status = 'uploading' AND "
    "upload_started_at = ?3";
// No guard on the current status: this statement also has to move a row out of a finished state,
// for instance from failed back to pending.
constexpr std::string_view kTerminalSql =
    "UPDATE uploads SET status = ?1, progress = ?2, error = ?3, retryable_error = ?4, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ?5";

}  // namespace

std::expected<void, std::string> update_status(const DbPool& pool, std::string_view id,
                                               std::string_view status, std::int64_t progress,
                                               const std::optional<std::string>& error) {
    // The flag is cleared only for "failed" with an error text classed as non-retryable. "failed"
    // without a text stores 1, and so does "done".
    const bool retryable = !(status == "failed" && error && is_non_retryable_error(*error));
    // A late progress report must never reopen a finished upload, so only this variant is guarded.
    const bool progress_variant = status == "uploading";
    const std::string_view op =
        progress_variant ? "queue.update_status.progress" : "queue.update_status.terminal";
    const RetryScheme scheme = progress_variant ? kDefaultRetry : kTerminalStatusRetry;

    // Connection and statement are obtained inside the lambda, so each attempt starts afresh and
    // holds no connection from the one before.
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
        // Must be read on the same connection straight after the run, because SQLite keeps this
        // count per connection and the next write replaces it.
        return changes(*conn);
    });

    if (!result) {
        std::vector<log::Field> fields{{"upload_id", std::string(id)},
                                       {"status", std::string(status)},
                                       {"progress", progress},
                                       {"error", result.error()}};
        // Contention that outlasted the retries is logged as a warning, other failures as errors;
        // the caller gets the error text in both cases.
        if (is_db_busy_error(result.error()))
            log::warn(kQueueDbTarget, "[Database] - deu erro ao atualizar status",
                      std::move(fields));
        else
            log::error(kQueueDbTarget, "[Database] - deu erro ao atualizar status",
                       std::move(fields));
        return std::unexpected(result.error());
    }
    // Zero rows cannot tell a finished upload from an unknown id, so the message names both, and
    // the caller still sees success.
    if (*result == 0 && progress_variant) {
        log::debug(kQueueDbTarget,
                   "[Database] update de progresso ignorado porque upload está em estado terminal "
                   "ou não existe",
                   {{"upload_id", std::string(id)}, {"progress", progress}});
    }
    return {};
}

namespace {

// Opens no transaction of its own; both callers supply one. It stops at the first SQL error and
// leaves the rows already written to that transaction's outcome.
std::expected<void, std::string> write_progress_values(sqlite3* db, const std::vector<ProgressValue>& values) {
    auto stmt = Statement::prepare(db, kReservedProgressSql);
    if (!stmt) return std::unexpected(fmt::format("Erro ao atualizar status: {}", stmt.error()));
    for (const auto& v : values) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        stmt->reset();
        stmt->bind(1, v.progress).bind(2, v.upload_id).bind(3, v.upload_started_at);
        if (auto ran = stmt->run(); !ran)
            return std::unexpected(fmt::format("Erro ao atualizar status: {}", ran.error()));
        // A report of 40 made under start time A changes nothing once the row carries start time
        // B. It is logged and the loop goes on, so one stale report does not fail the batch.
        if (changes(db) == 0)
            log::debug(kQueueDbTarget,
                       "[Database] update de progresso ignorado porque upload está em estado "
                       "terminal ou não existe",
                       {{"upload_id", v.upload_id}, {"progress", v.progress}});
    }
    stmt->reset();
    return {};
}

void log_progress_failure(const std::vector<ProgressValue>& values, const std::string& error) {
    // The values share one error, so it is classified once, while each upload still gets its own
    // log line.
    const bool busy = is_db_busy_error(error);
    for (const auto& v : values) {
        std::vector<log::Field> fields{
            {"upload_id", v.upload_id}, {"status", "uploading"}, {"progress", v.progress}, {"error", error}};
        if (busy)
            log::warn(kQueueDbTarget, "[Database] - deu erro ao atualizar status", std::move(fields));
        else
            log::error(kQueueDbTarget, "[Database] - deu erro ao atualizar status", std::move(fields));
    }
}

}  // namespace

std::expected<void, std::string> update_progress_batch(const DbPool& pool,
                                                       const std::vector<ProgressValue>& values) {
    // An empty batch returns before it takes a connection or the write lock.
    if (values.empty()) return {};
    auto result = with_write_retry("queue.update_status.progress", [&]() -> std::expected<void, std::string> {
        auto conn = pool.get();
        if (!conn) {
            log::error(kQueueDbTarget,
                       fmt::format("[Database] - deu erro ao pegar conexão: {}", conn.error()));
            return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
        }
        // IMMEDIATE takes the write lock at the start, so contention shows up here rather than
        // halfway through the rows.
        auto tx = Transaction::begin_immediate(*conn);
        if (!tx) return std::unexpected(fmt::format("Erro ao atualizar status: {}", tx.error()));
        // Returning here skips the commit, so a batch with a failed row is not committed in part.
        if (auto written = write_progress_values(*conn, values); !written) return written;
        return tx->commit();
    });
    if (!result) log_progress_failure(values, result.error());
    return result;
}

// Nothing is collected when the write is queued: take runs when the write does, so reports that
// arrive in the meantime can still be included. It is called at most once, on whichever thread
// runs or drops the write, so what it captures must still be valid there.
void queue_progress_batch(DbPool pool, std::move_only_function<std::vector<ProgressValue>()> take) {
    struct Values {
        explicit Values(std::move_only_function<std::vector<ProgressValue>()> t) : take(std::move(t)) {}
        std::move_only_function<std::vector<ProgressValue>()> take;
        std::optional<std::vector<ProgressValue>> taken;
        std::vector<ProgressValue>& get() {
            // The list is kept after the first call, so in_batch, its failure log and alone all
            // see the same values even though take empties its source.
            if (!taken) taken = take();
            return *taken;
        }
        // A write dropped unrun (its run time stopped) still takes its values, so the next
        // report queues a write again.
        ~Values() {
            // A destructor is noexcept by default, so take must not throw here; an exception would
            // end the process.
            if (!taken && take) (void)take();
        }
    };
    // Shared because both closures need the same values and a move-only function cannot be copied
    // into each. The last closure to go runs the destructor.
    auto values = std::make_shared<Values>(std::move(take));
    BatchedWrite write;
    // The error is logged per upload and also returned, so the batcher learns that this write
    // failed.
    write.in_batch = [values](sqlite3* db) -> std::expected<void, std::string> {
        auto written = write_progress_values(db, values->get());
        if (!written) log_progress_failure(values->get(), written.error());
        return written;
    };
    // Holds its own copy of pool, since the parameter is moved away on the next line. The result
    // can be dropped because update_progress_batch logs its failures itself.
    write.alone = [values, pool] { (void)update_progress_batch(pool, values->get()); };
    post_in_batch(std::move(pool), std::move(write));
}

}  // namespace orvane::db
