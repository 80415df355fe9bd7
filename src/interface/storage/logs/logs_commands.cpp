// The business-log commands: add one entry, the upload-event page and counts, clearing the upload
// events, the event types, the age clean-up and the filtered listing over every row. Failures are
// AppError objects: Internal when no database is open (except where noted), Database otherwise.
#include <fmt/format.h>

#include "database/connection.hpp"
#include "modules/logging/logs_pagination.hpp"
#include "database/write_retry.hpp"
#include "interface/storage/handlers.hpp"
#include "modules/logging/business_log.hpp"
#include "modules/logging/log_queries.hpp"
#include "shared/log.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::storage {
namespace {

// The handlers share one path: read the arguments, get the open user's pool, run the query through
// rt::run_blocking, then wrap the result or its error text in an Answer. A connection is taken
// inside the blocking step, so neither waiting for it nor the query holds up the coroutine's
// thread. The two deleting commands also pass through db::with_write_retry. The age clean-up takes
// no pool here and leaves finding the database to the logging module.
constexpr std::string_view kLogsCommandsTarget = "app::interface::storage::logs";

// Logs the cause and returns the text for the caller in one step. The two paginated reads build
// the same text themselves and leave out the log line.
std::string connection_failure(const std::string& cause) {
    log::error(kLogsCommandsTarget, fmt::format("ao obter conexão: {}", cause));
    return fmt::format("Erro ao obter conexão: {}", cause);
}

rt::Task<Answer> add_log(Request& req) {
    Args args(req);
    records::Log entry;
    if (!args.read("log", entry)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    // pool and entry are borrowed from the coroutine frame, which outlives the blocking call
    // because the handler is suspended on it. The other lambdas here that capture by reference
    // rely on the same thing.
    auto write = [&] { return logging::add_log(*pool, entry); };
    auto written = co_await rt::run_blocking(write);
    if (!written) co_return Answer::error(AppError::database(written.error()));
    // Success carries no data, so the front end gets null and not the stored entry.
    co_return Answer::null();
}

rt::Task<Answer> get_logs_paginated(Request& req) {
    Args args(req);
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    std::optional<std::string> target_id;
    std::optional<std::string> status;
    if (!args.read("page", page) || !args.read("pageSize", page_size) ||
        !args.read("targetId", target_id) || !args.read("status", status))
        co_return args.failure();
    // An absent filter appears in this log line as empty text. The query below still receives the
    // optional itself, so it can tell "no filter" from an empty one.
    log::debug(kLogsCommandsTarget, "Buscando logs paginados",
               {{"page", page},
                {"page_size", page_size},
                {"target_id", target_id.value_or("")},
                {"status", status.value_or("")}});
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    auto read = [&]() -> std::expected<logging::UploadLogsPage, std::string> {
        // The connection belongs to this lambda and is released when it returns, before the page
        // is turned into JSON.
        auto conn = pool->get();
        if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
        return logging::upload_logs_page(*conn, page, page_size, target_id, status);
    };
    auto result = co_await rt::run_blocking(read);
    if (!result) co_return Answer::error(AppError::database(result.error()));
    co_return Answer::value(logging::to_json_text(*result));
}

rt::Task<Answer> get_logs_stats(Request& req) {
    Args args(req);
    std::optional<std::string> target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    log::debug(kLogsCommandsTarget, "Obtendo estatísticas de logs",
               {{"target_id", target_id.value_or("")}});
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    // Failures are logged here with the bare cause, and the caller gets the same cause behind a
    // prefix. The handler then only has to choose the error kind.
    auto read = [&]() -> std::expected<logging::UploadLogStats, std::string> {
        auto conn = pool->get();
        if (!conn) return std::unexpected(connection_failure(conn.error()));
        auto stats = logging::upload_log_stats(*conn, target_id);
        if (!stats) {
            log::error(kLogsCommandsTarget,
                       fmt::format("ao obter estatísticas: {}", stats.error()));
            return std::unexpected(fmt::format("Erro ao obter stats: {}", stats.error()));
        }
        return stats;
    };
    auto result = co_await rt::run_blocking(read);
    if (!result) co_return Answer::error(AppError::database(result.error()));
    co_return Answer::value(logging::to_json_text(*result));
}

// Takes no arguments, hence the unnamed request. Despite the wording of the log line, what gets
// deleted is whatever logging::clear_upload_logs covers, the upload events.
rt::Task<Answer> clear_all_logs(Request&) {
    log::warn(kLogsCommandsTarget, "[Interface] - limpando TODOS os logs");
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    auto clear = [&]() -> std::expected<std::int64_t, std::string> {
        // The connection is taken inside the retried function, so each attempt gets its own and
        // gives it back before the next one. A failure to get one is returned through the same
        // retry wrapper as a failed delete.
        return db::with_write_retry(
            "logs.clear_upload_logs", [&]() -> std::expected<std::int64_t, std::string> {
                auto conn = pool->get();
                if (!conn) return std::unexpected(connection_failure(conn.error()));
                auto cleared = logging::clear_upload_logs(*conn);
                if (!cleared) {
                    log::error(kLogsCommandsTarget,
                               fmt::format("ao limpar logs de upload: {}", cleared.error()));
                    return std::unexpected(fmt::format("Erro ao limpar logs: {}", cleared.error()));
                }
                // The number of removed rows gets this far only to fit the return type; the
                // command answers null.
                return cleared;
            });
    };
    auto result = co_await rt::run_blocking(clear);
    if (!result) co_return Answer::error(AppError::database(result.error()));
    co_return Answer::null();
}

rt::Task<Answer> get_event_types(Request&) {
    log::debug(kLogsCommandsTarget, "Obtendo tipos de eventos distintos");
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    // The list is returned as the query gives it; an empty vector is still a success and is
    // answered as JSON.
    auto read = [&]() -> std::expected<std::vector<std::string>, std::string> {
        auto conn = pool->get();
        if (!conn) return std::unexpected(connection_failure(conn.error()));
        return logging::log_event_types(*conn);
    };
    auto result = co_await rt::run_blocking(read);
    if (!result) co_return Answer::error(AppError::database(result.error()));
    co_return Answer::value(records::to_json_text(*result));
}

rt::Task<Answer> cleanup_old_logs(Request& req) {
    Args args(req);
    std::int64_t days = 0;
    if (!args.read("days", days)) co_return args.failure();
    log::info(kLogsCommandsTarget,
              fmt::format("[Interface] - limpando logs antigos ({} dias)", days), {{"days", days}});
    // days is copied into both lambdas, so neither depends on the frame. No pool is fetched
    // beforehand, unlike in the other handlers, so a closed database shows up as the error of the
    // clean-up call itself.
    auto cleanup = [days] {
        return db::with_write_retry("logs.cleanup_old",
                                    [days] { return logging::cleanup_old_logs_by_days(days); });
    };
    auto result = co_await rt::run_blocking(cleanup);
    // Here even a missing database is the Database kind.
    if (!result) co_return Answer::error(AppError::database(result.error()));
    log::info(kLogsCommandsTarget,
              fmt::format("[Interface] - {} logs antigos removidos com sucesso", *result),
              {{"count", *result}});
    // Answers the number of rows removed; 0 is an ordinary success when nothing was old enough.
    co_return Answer::integer(*result);
}

rt::Task<Answer> query_logs_paginated(Request& req) {
    Args args(req);
    records::LogsQueryParams params;
    if (!args.read("params", params)) co_return args.failure();
    log::debug(kLogsCommandsTarget, "Consultando logs paginados com filtros",
               {{"params", records::debug_text(params)}});
    auto pool = db::get_db_pool();
    // A closed database is the Database kind here, where get_logs_paginated answers Internal. A
    // front end that tells the two kinds apart depends on this.
    if (!pool) co_return Answer::error(AppError::database(pool.error()));
    auto read = [&]() -> std::expected<logging::LogsPaginatedResult, std::string> {
        auto conn = pool->get();
        if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
        return logging::query_logs_paginated(*conn, params);
    };
    auto result = co_await rt::run_blocking(read);
    if (!result) co_return Answer::error(AppError::database(result.error()));
    co_return Answer::value(logging::to_json_text(*result));
}

}  // namespace

// The strings are the names the commands are called by, so renaming one breaks its callers even
// though everything still compiles.
void register_log_commands(Registry& r) {
    r.async("add_log", &add_log);
    r.async("get_logs_paginated", &get_logs_paginated);
    r.async("get_logs_stats", &get_logs_stats);
    r.async("clear_all_logs", &clear_all_logs);
    r.async("get_event_types", &get_event_types);
    r.async("cleanup_old_logs", &cleanup_old_logs);
    r.async("query_logs_paginated", &query_logs_paginated);
}

}  // namespace orvane::ipc::storage
