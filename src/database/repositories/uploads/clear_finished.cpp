// Kept apart: the one coroutine of the upload queue store.
#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "database/repositories/uploads/store_support.hpp"
#include "database/repositories/uploads/uploads_cleanup.hpp"
#include "database/sqlite.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::db {

using namespace uploads_detail;

namespace {

// Counts every try, the first included. Five tries leave at most four pauses between them: 50,
// 100, 200 and 400 ms, so 750 ms of waiting in the worst case.
constexpr int kClearAttempts = 5;

// One blocking attempt, run off the coroutine through rt::run_blocking. The count may be 0, which
// is a success and not an error. Each error text embeds its cause, because the retry loop decides
// by searching that text.
std::expected<std::uint64_t, std::string> clear_job(const DbPool& pool,
                                                    const std::string& target_id) {
    auto conn = pool.get();
    if (!conn) {
        log::error(kQueueDbTarget,
                   fmt::format("[Database] - deu erro ao pegar conexão: {}", conn.error()));
        return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    }
    // A busy database is logged only as a warning, since the caller may still try again; other
    // causes are logged as errors.
    auto fail = [&](const std::string& cause) -> std::expected<std::uint64_t, std::string> {
        if (is_db_busy_error(cause))
            log::warn(kQueueDbTarget,
                      fmt::format("[Database] - lock transiente ao limpar concluídos/falhados: {}",
                                  cause));
        else
            log::error(
                kQueueDbTarget,
                fmt::format("[Database] - deu erro ao limpar concluídos/falhados: {}", cause));
        return std::unexpected(fmt::format("Erro ao limpar: {}", cause));
    };
    auto stmt = Statement::prepare(
        *conn, "DELETE FROM uploads WHERE target_id = ? AND status IN ('done', 'failed')");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, target_id);
    if (auto ran = stmt->run(); !ran) return fail(ran.error());
    // The count belongs to the last write on this connection, so it has to be read before another
    // statement runs on it.
    return static_cast<std::uint64_t>(changes(*conn));
}

}  // namespace

// The id is taken by value so that it lives in the coroutine frame across each suspension. Only
// lock failures are retried; an exception or another error ends the call at once.
rt::Task<std::expected<std::uint64_t, std::string>> clear_completed_and_failed(
    std::string target_id) {
    using Result = std::expected<std::uint64_t, std::string>;
    auto pool = get_db_pool();
    if (!pool) co_return Result(std::unexpect, pool.error());

    for (int k = 0; k < kClearAttempts; ++k) {
        Result result;
        try {
            // The job's pool handle and target id live in this frame, which outlasts the job; the
            // job itself captures only pointers (run_blocking may destroy its function object
            // more than once under g++ 12).
            const DbPool job_pool = *pool;
            const std::string job_target = target_id;
            result = co_await rt::run_blocking(
                [p = &job_pool, t = &job_target] { return clear_job(*p, *t); });
        } catch (const std::exception& e) {
            co_return Result(std::unexpect, fmt::format("Task join error: {}", e.what()));
        }
        if (result) {
            if (k > 0) {
                std::vector<log::Field> fields{{"attempt", k + 1}, {"target_id", target_id}};
                log::warn(kQueueDbTarget, "Operação bem-sucedida após retry", std::move(fields));
            }
            co_return result;
        }
        // This is a case-sensitive text match, so a failure to get a connection is retried too
        // when its text holds either phrase.
        const std::string& err = result.error();
        if (err.find("database is locked") == std::string::npos &&
            err.find("busy") == std::string::npos)
            co_return Result(std::unexpect, fmt::format("Erro ao limpar queue: {}", err));
        // The last failed try leaves without sleeping, as no further try would use the pause.
        if (k + 1 >= kClearAttempts) break;
        // The delay doubles with each try: k = 0 gives 50 ms and k = 3 gives 400 ms.
        const std::int64_t delay_ms = std::int64_t{50} << k;
        std::vector<log::Field> fields{{"attempt", k + 1},
                                       {"max_retries", kClearAttempts},
                                       {"delay_ms", delay_ms},
                                       {"target_id", target_id}};
        log::warn(kQueueDbTarget, "Database locked - tentando novamente...", std::move(fields));
        co_await rt::app_clock().sleep_for(std::chrono::milliseconds(delay_ms));
    }
    co_return Result(
        std::unexpect,
        fmt::format("Erro ao limpar queue após {} tentativas: database is locked", kClearAttempts));
}

}  // namespace orvane::db
