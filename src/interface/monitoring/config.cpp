// Monitoring records: reading, saving, status and folder changes, removal, states and the
// per-target file counters.
#include <fmt/format.h>

#include "actors/registry.hpp"
#include "database/repositories/targets/monitoring_queries.hpp"
#include "database/repositories/targets/monitorings.hpp"
#include "interface/monitoring/handlers.hpp"
#include "shared/log.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::monitoring {
namespace {

constexpr std::string_view kConfigLog = "app::interface::monitoring::config";

// "tipo:hash": exactly two parts around one colon; the type is not checked.
std::optional<std::string> target_of_monitor_id(const std::string& id) {
    // For example, "a:9f2" gives "9f2", while "9f2" and "a:9f:2" give nothing. A text that ends in
    // its only colon, such as "a:", passes and gives an empty target id.
    const auto colon = id.find(':');
    if (colon == std::string::npos || id.find(':', colon + 1) != std::string::npos)
        return std::nullopt;
    return id.substr(colon + 1);
}

// Malformed monitor ids are answered through here as well, so a caller sees them in the same
// database category as a failed query.
Answer db_error(const std::string& text) { return Answer::error(AppError::database(text)); }

// Shared end of both single-monitoring commands. The target id is held by reference across a
// suspension, so the caller must keep the string alive until the task ends; both callers do,
// because they await it from the frame that owns the string.
rt::Task<Answer> answer_monitoring_of(const std::string& target_id) {
    auto job = [&] { return store::get_monitoring_config_by_target(target_id); };
    auto m = co_await rt::run_blocking(job);
    if (!m) co_return db_error(m.error());
    // The result has two layers: the outer one tells whether the query worked, the inner one
    // whether a monitoring was found. Finding none is a normal outcome and is answered as null,
    // not as an error.
    if (!*m) co_return Answer::null();
    co_return Answer::value(records::to_json_text(**m));
}

// A watcher left running would keep feeding files to a monitoring that no longer exists.
void stop_watcher_before_delete(const std::string& target_id) {
    // A failed stop is only logged, because the watcher may simply not be running. The function
    // returns nothing, so no caller can make the deletion depend on it.
    log::info(kConfigLog, "Parando watcher antes de deletar monitoramento",
              {{"target_id", target_id}});
    if (auto r = actors::stop_watching(target_id); !r)
        log::warn(kConfigLog,
                  "Erro ao parar watcher (pode não estar ativo), continuando com deleção",
                  {{"target_id", target_id}, {"error", r.error()}});
}

// The watcher is stopped before the record is marked, so that it is not still delivering files
// when the monitoring goes away. If marking then fails, the error is answered with the stop
// already requested; nothing here starts the watcher again.
rt::Task<Answer> soft_delete(const std::string& target_id) {
    stop_watcher_before_delete(target_id);
    auto job = [&] { return store::mark_monitoring_deleted(target_id); };
    auto r = co_await rt::run_blocking(job);
    if (!r) co_return db_error(r.error());
    co_return Answer::null();
}

}  // namespace

rt::Task<Answer> get_monitoring(Request& req) {
    Args args(req);
    std::string id;
    if (!args.read("id", id)) co_return args.failure();
    // The store look-up works on the target id alone, so the type in front of the colon is dropped
    // here.
    auto target_id = target_of_monitor_id(id);
    if (!target_id)
        co_return db_error(fmt::format("ID de monitor inválido (esperado 'tipo:hash'): {}", id));
    co_return co_await answer_monitoring_of(*target_id);
}

rt::Task<Answer> get_monitoring_by_target(Request& req) {
    Args args(req);
    std::string target_id, target_type;
    // The type is required of the caller but takes no part in the look-up, which goes by target id
    // only.
    if (!args.read("targetId", target_id) || !args.read("targetType", target_type))
        co_return args.failure();
    co_return co_await answer_monitoring_of(target_id);
}

rt::Task<Answer> get_all_monitorings(Request&) {
    auto list = co_await rt::run_blocking([] { return store::list_live_monitorings(); });
    if (!list) co_return db_error(list.error());
    co_return Answer::value(records::to_json_text(*list));
}

rt::Task<Answer> save_monitoring(Request& req) {
    Args args(req);
    records::Monitoring config;
    if (!args.read("config", config)) co_return args.failure();
    // The job captures by reference. That holds because this coroutine stays suspended, with its
    // locals alive in its frame, until the blocking pool has finished the job.
    auto job = [&] { return store::save_monitoring_record(config); };
    auto r = co_await rt::run_blocking(job);
    if (!r) co_return db_error(r.error());
    co_return Answer::null();
}

rt::Task<Answer> update_monitor_status(Request& req) {
    Args args(req);
    std::string id, status;
    // An optional argument: when it holds nothing, that nothing is passed on to the store as it
    // is.
    std::optional<std::string> last_error;
    if (!args.read("id", id) || !args.read("status", status) ||
        !args.read("lastError", last_error))
        co_return args.failure();
    auto job = [&] { return store::update_monitor_status_by_target(id, status, last_error); };
    auto r = co_await rt::run_blocking(job);
    if (!r) co_return db_error(r.error());
    co_return Answer::null();
}

rt::Task<Answer> update_monitoring_config(Request& req) {
    Args args(req);
    std::string target_id;
    // Path and subfolder flag are optional independently of each other, so the store receives for
    // each one either a value or nothing.
    std::optional<std::string> watch_path;
    std::optional<bool> watch_subdirs;
    if (!args.read("targetId", target_id) || !args.read("watchPath", watch_path) ||
        !args.read("watchSubdirs", watch_subdirs))
        co_return args.failure();
    auto job = [&] { return store::update_monitoring_config(target_id, watch_path, watch_subdirs); };
    auto r = co_await rt::run_blocking(job);
    if (!r) co_return db_error(r.error());
    log::info(kConfigLog, "[interface] Config de monitoring atualizada",
              {{"target_id", target_id}});
    co_return Answer::null();
}

rt::Task<Answer> increment_monitor_counters(Request& req) {
    Args args(req);
    std::string id;
    // The numbers are read only to check the request: a request whose arguments cannot be read
    // fails, any other gets null whatever the counts are.
    std::int64_t discovered = 0, uploaded = 0;
    if (!args.read("id", id) || !args.read("discovered", discovered) ||
        !args.read("uploaded", uploaded))
        co_return args.failure();
    // The counters are derived by the listing; nothing is stored.
    co_return Answer::null();
}

rt::Task<Answer> delete_monitoring(Request& req) {
    Args args(req);
    std::string id;
    if (!args.read("id", id)) co_return args.failure();
    auto target_id = target_of_monitor_id(id);
    // Parsing comes before any side effect, so a malformed id stops no watcher and touches no
    // record.
    if (!target_id) co_return db_error(fmt::format("ID de monitor inválido: {}", id));
    co_return co_await soft_delete(*target_id);
}

rt::Task<Answer> delete_monitoring_by_target(Request& req) {
    Args args(req);
    std::string target_id, target_type;
    if (!args.read("targetId", target_id) || !args.read("targetType", target_type))
        co_return args.failure();
    co_return co_await soft_delete(target_id);
}

// Three steps in a fixed order: list the targets, stop their watchers, delete the records. The
// list has to come first, since it is what names the watchers to stop. If listing fails, nothing
// has been stopped or deleted; a failed stop does not end the loop.
rt::Task<Answer> clear_all_monitorings(Request&) {
    auto targets = co_await rt::run_blocking([] { return store::list_all_monitoring_targets(); });
    if (!targets) co_return db_error(targets.error());
    for (const auto& target_id : *targets) stop_watcher_before_delete(target_id);
    auto r = co_await rt::run_blocking([] { return store::delete_all_monitorings(); });
    if (!r) co_return db_error(r.error());
    co_return Answer::null();
}

rt::Task<Answer> get_monitorings_states(Request&) {
    auto list = co_await rt::run_blocking([] { return store::list_monitoring_states(); });
    if (!list) co_return db_error(list.error());
    std::string out;
    records::JsonWriter w(out);
    w.begin_array();
    for (const auto& s : *list) {
        w.begin_object();
        w.member("target_id", s.target_id);
        w.member("target_type", s.target_type);
        w.member("target_name", s.target_name);
        w.member("watch_path", s.watch_path);
        w.member("watch_subdirs", s.watch_subdirs);
        w.member("status", s.status);
        // The folder id and the two flags after it are constants here and do not come from the
        // row: the id is written as null and both flags as false for each monitoring.
        w.key("folder_id");
        w.null();
        w.member("requires_reauthorization", false);
        w.member("access_bookmark_stale", false);
        w.end_object();
    }
    w.end_array();
    co_return Answer::value(std::move(out));
}

rt::Task<Answer> get_targets_stats(Request& req) {
    Args args(req);
    std::vector<std::string> ids;
    if (!args.read("targetIds", ids)) co_return args.failure();
    // With no ids there is nothing to ask, so an empty array is answered without going to the
    // database.
    if (ids.empty()) co_return Answer::value(std::string("[]"));
    auto job = [&] { return store::get_targets_stats(ids); };
    auto rows = co_await rt::run_blocking(job);
    if (!rows) co_return db_error(rows.error());
    std::string out;
    records::JsonWriter w(out);
    w.begin_array();
    for (const auto& r : *rows) {
        w.begin_object();
        w.member("target_id", r.target_id);
        // The counters get shorter names in the answer than in the row. The array follows the rows
        // the store returned, so match entries by target_id and not by their position in the
        // request.
        w.member("discovered", r.total_files_discovered);
        w.member("uploaded", r.total_files_uploaded);
        w.end_object();
    }
    w.end_array();
    co_return Answer::value(std::move(out));
}

}  // namespace orvane::ipc::monitoring
