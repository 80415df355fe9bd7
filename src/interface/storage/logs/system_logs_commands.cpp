// The system-log commands: a batch of front-end entries, the filtered page, the age clean-up.
// Failures are AppError objects: Internal when no database is open, Database otherwise.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "modules/logging/system_logs_page.hpp"
#include "database/write_retry.hpp"
#include "interface/storage/handlers.hpp"
#include "modules/logging/log_queries.hpp"
#include "shared/log.hpp"
#include "shared/records/reader.hpp"

namespace orvane::ipc::storage {
namespace {

// Takes in log entries from the front end, stores them as a batch, and serves or trims the stored
// ones. An incoming entry is read into FrontendLogEntry, whose JSON keys describe() sets, and
// to_entry then converts it to the telemetry type that the logging module saves. All three
// handlers check for an open pool before any database work and go through rt::run_blocking; saving
// and clean-up are also wrapped in the write retry.
constexpr std::string_view kSystemLogsCommandsTarget = "app::interface::storage::system_logs";

// One entry as the front end's logger sends it.
struct FrontendLogEntry {
    // Kept as the text that was sent; nothing in this conversion parses or checks it.
    std::string timestamp;
    std::int32_t level = 0;
    std::string message;
    std::optional<std::string> correlation_id;
    std::optional<std::string> user_id;
    // The ordered type keeps members as they were sent: {"b":1,"a":2} stays in that order here and
    // becomes {"a":2,"b":1} in to_entry.
    std::optional<nlohmann::ordered_json> metadata;
    std::optional<records::ErrorInfo> error;
    std::optional<records::ContextInfo> context;
};

// Pairs each JSON key with its member; the keys are camelCase where the members use underscores,
// as with correlationId and correlation_id. A member added to the struct but not here would never
// be filled from a request.
void describe(records::Fields& f, FrontendLogEntry& r) {
    f.name("LogEntry");
    f.field("timestamp", r.timestamp);
    f.field("level", r.level);
    f.field("message", r.message);
    f.field("correlationId", r.correlation_id);
    f.field("userId", r.user_id);
    f.field("metadata", r.metadata);
    f.field("error", r.error);
    f.field("context", r.context);
}

// Empties its argument: strings and optionals are moved out, so an entry can be converted only
// once.
telemetry::LogEntry to_entry(FrontendLogEntry&& e) {
    telemetry::LogEntry out;
    out.timestamp = std::move(e.timestamp);
    out.level = e.level;
    out.message = std::move(e.message);
    out.correlation_id = std::move(e.correlation_id);
    out.user_id = std::move(e.user_id);
    // Stored compact with its members in byte order, as every stored metadata object is.
    if (e.metadata) out.metadata = nlohmann::json::parse(e.metadata->dump());
    out.error = std::move(e.error);
    out.context = std::move(e.context);
    return out;
}

rt::Task<Answer> save_system_logs(Request& req) {
    Args args(req);
    std::vector<FrontendLogEntry> logs;
    if (!args.read("logs", logs)) co_return args.failure();
    log::debug(kSystemLogsCommandsTarget, "Salvando logs estruturados em batch",
               {{"count", logs.size()}});
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    // Conversion comes before the retried function because it consumes logs. Done inside, a second
    // attempt would find moved-from entries; this way every attempt is given the same batch.
    std::vector<telemetry::LogEntry> entries;
    entries.reserve(logs.size());
    for (auto& e : logs) entries.push_back(to_entry(std::move(e)));
    auto save = [&]() -> std::expected<void, std::string> {
        // Each attempt takes a fresh connection and passes the whole batch again, not just a
        // remainder. An error that outlasts the retries reaches the caller as a Database failure.
        return db::with_write_retry(
            "system_logs.save_batch", [&]() -> std::expected<void, std::string> {
                auto conn = pool->get();
                if (!conn)
                    return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
                return logging::save_system_log_batch(*conn, entries);
            });
    };
    auto saved = co_await rt::run_blocking(save);
    if (!saved) co_return Answer::error(AppError::database(saved.error()));
    co_return Answer::null();
}

rt::Task<Answer> query_system_logs_paginated(Request& req) {
    Args args(req);
    records::SystemLogsQueryParams params;
    if (!args.read("params", params)) co_return args.failure();
    log::debug(kSystemLogsCommandsTarget, "Consultando system logs paginados",
               {{"params", records::debug_text(params)}});
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    // The filters are passed on as read, with no defaults or limits applied at this level.
    auto read = [&]() -> std::expected<logging::SystemLogsPage, std::string> {
        auto conn = pool->get();
        if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
        return logging::query_system_logs_paginated(*conn, params);
    };
    auto result = co_await rt::run_blocking(read);
    if (!result) co_return Answer::error(AppError::database(result.error()));
    co_return Answer::value(logging::to_json_text(*result));
}

rt::Task<Answer> cleanup_old_system_logs(Request& req) {
    Args args(req);
    std::int64_t days = 0;
    if (!args.read("days", days)) co_return args.failure();
    log::info(kSystemLogsCommandsTarget,
              fmt::format("[Interface] - limpando system logs antigos ({} dias)", days),
              {{"days", days}});
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    // Capturing by reference works because pool and days stay in the suspended frame until the
    // clean-up ends. The pool itself is passed, not a connection, so the logging function obtains
    // its own.
    auto cleanup = [&] {
        return db::with_write_retry("system_logs.cleanup_old", [&] {
            return logging::cleanup_old_system_logs_by_age(*pool, days);
        });
    };
    auto result = co_await rt::run_blocking(cleanup);
    if (!result) co_return Answer::error(AppError::database(result.error()));
    log::info(kSystemLogsCommandsTarget,
              fmt::format("[Interface] - {} system logs antigos removidos", *result),
              {{"count", *result}});
    // The front end receives the count of removed rows, the same number as in the log line above.
    co_return Answer::integer(*result);
}

}  // namespace

// All three are registered as async because they are coroutines that wait on blocking work.
void register_system_log_commands(Registry& r) {
    r.async("save_system_logs", &save_system_logs);
    r.async("query_system_logs_paginated", &query_system_logs_paginated);
    r.async("cleanup_old_system_logs", &cleanup_old_system_logs);
}

}  // namespace orvane::ipc::storage
