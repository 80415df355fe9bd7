// Starting and stopping the watch of a target's folder, and what is being watched.
#include <sys/stat.h>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "actors/monitoring/coordinator/coordinator.hpp"
#include "actors/registry.hpp"
#include "database/repositories/targets/monitoring_queries.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "http/upload/upload.hpp"
#include "interface/monitoring/handlers.hpp"
#include "interface/monitoring/overlap.hpp"
#include "interface/monitoring/subfolders.hpp"
#include "interface/monitoring/util.hpp"
#include "modules/logging/business_log.hpp"
#include "modules/targets/cleanup.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::monitoring {
namespace {

constexpr std::string_view kLog = "app::interface::monitoring::watcher";

// The arguments of one start. They live in start_monitor's frame, and the blocking jobs refer to
// them there.
struct StartArgs {
    std::string target_id;
    std::string target_type;
    std::string target_name;
    std::string folder_path;
    bool include_subdirs = false;
    bool verify_in_server = true;
};

// The fields every phase event carries.
std::vector<log::Field> phase_fields(const StartArgs& a, std::string_view phase,
                                     std::chrono::steady_clock::time_point since,
                                     std::string_view result, std::vector<log::Field> extra = {}) {
    // The duration is taken at the moment of this call, so a phase must be logged before `phase`
    // is set again for the next one.
    std::vector<log::Field> f{{"target_id", a.target_id},
                              {"folder_path", a.folder_path},
                              {"recursive", a.include_subdirs},
                              {"phase", phase},
                              {"duration_ms", ms_since(since)}};
    // Extra fields go between the common ones and "result", which stays last in every phase event.
    for (auto& e : extra) f.push_back(std::move(e));
    f.emplace_back("result", result);
    return f;
}

// Builds the base of a business log entry. A failed start passes its error text and a successful
// one passes nullopt.
logging::MonitoringLogContext log_context(const StartArgs& a, std::optional<std::string> error) {
    logging::MonitoringLogContext c;
    c.target_id = a.target_id;
    c.target_name = a.target_name;
    c.target_type = a.target_type;
    c.folder_name = a.folder_path;
    c.error = std::move(error);
    return c;
}

enum class PathKind { Missing, NotDirectory, Directory };

// stat follows links, so a link to a folder counts as a directory. Missing covers each failure of
// the first stat, including a parent folder that may not be searched, not only a path that does
// not exist.
PathKind path_kind(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return PathKind::NotDirectory;
    return PathKind::Directory;
}

Answer internal(std::string text) { return Answer::error(AppError::internal(std::move(text))); }

}  // namespace

// Runs the start as a strict sequence of phases and answers with the target id. A bad path, an
// overlap, a failed target or monitoring row, a removed target and a coordinator error each end
// it. A failed lookup of active monitors, other collection errors and a failed log write only
// leave a warning. The order matters: the checks come before anything is stored for the target,
// and the monitoring row exists before the coordinator is asked to watch, so its id is ready for
// the final log entry.
rt::Task<Answer> start_monitor(Request& req) {
    Args args(req);
    StartArgs a;
    std::optional<bool> verify;
    if (!args.read("targetId", a.target_id) || !args.read("targetType", a.target_type) ||
        !args.read("targetName", a.target_name) || !args.read("folderPath", a.folder_path) ||
        !args.read("includeSubdirs", a.include_subdirs) || !args.read("verifyInServer", verify))
        co_return args.failure();
    // A request without a value for verifyInServer means verification is on.
    a.verify_in_server = verify.value_or(true);
    // `started` measures the whole command, while `phase` is set again before each step.
    const auto started = clock_now();
    log::info(kLog, "[Interface] Iniciando monitoramento v2.4 (fases sequenciais)",
              {{"target_id", a.target_id},
               {"target_type", a.target_type},
               {"folder_path", a.folder_path},
               {"include_subdirs", a.include_subdirs},
               {"verify_in_server", a.verify_in_server}});

    // validate_path
    auto phase = clock_now();
    // File system and database calls go through run_blocking so that they do not hold up the
    // coroutine's executor. The jobs capture by reference, which is sound because this frame stays
    // suspended until each one returns.
    auto kind_job = [&] { return path_kind(a.folder_path); };
    const PathKind kind = co_await rt::run_blocking(kind_job);
    if (kind != PathKind::Directory) {
        const bool missing = kind == PathKind::Missing;
        std::string text =
            (missing ? "Pasta não existe: " : "Path não é um diretório: ") + a.folder_path;
        if (missing)
            log::error(kLog, fmt::format("[Interface] - Path não existe, abortando monitoramento: {}",
                                         a.folder_path),
                       phase_fields(a, "validate_path", phase, "error"));
        else
            log::warn(kLog,
                      fmt::format("[Interface] - Path não é diretório, abortando monitoramento: {}",
                                  a.folder_path),
                      phase_fields(a, "validate_path", phase, "error"));
        // A bad path is also recorded in the business log. The result of that write is dropped,
        // because the command is already failing and the path error is the one to report.
        auto record = log_context(a, text);
        auto log_job = [&] { return targets::log_monitoring_error(record); };
        (void)co_await rt::run_blocking(log_job);
        co_return internal(std::move(text));
    }
    log::info(kLog, "[Interface] Fase de start_monitor concluída",
              phase_fields(a, "validate_path", phase, "success"));

    // overlap_check
    phase = clock_now();
    // The phase start is passed in because the check writes its own log event, which is why no
    // phase event follows here.
    auto overlap_job = [&] {
        return check_folder_overlap(a.target_id, a.target_name, a.folder_path, a.include_subdirs,
                                    phase);
    };
    const OverlapOutcome overlap = co_await rt::run_blocking(overlap_job);
    // Only a real conflict stops the start. NoOverlap and OverlapCheckFailed both fall through to
    // the next phase.
    if (const auto* c = std::get_if<OverlapConflict>(&overlap))
        co_return Answer::error(AppError::validation(overlap_message(a.folder_path, *c)));

    // active_monitor_lookup
    phase = clock_now();
    auto active = co_await actors::request_active_monitors();
    if (!active) {
        // Without the list a repeated start cannot be recognised, so the command carries on and
        // asks the coordinator as if the target were not active.
        log::warn(kLog, "[Interface] Não foi possível consultar monitores ativos, seguindo fluxo atual",
                  phase_fields(a, "active_monitor_lookup", phase, "error", {{"error", active.error()}}));
    } else {
        log::info(kLog, "[Interface] Fase de start_monitor concluída",
                  phase_fields(a, "active_monitor_lookup", phase, "success",
                               {{"active_monitors", active->size()}}));
        auto it = active->find(a.target_id);
        if (it != active->end()) {
            const std::string watched = it->second;
            // The comparison resolves both paths through the file system, hence the blocking pool.
            // Two spellings such as "/fotos/./a" and "/fotos/a" can so count as the same folder.
            auto same_job = [&] { return same_watch_path(watched, a.folder_path); };
            if (co_await rt::run_blocking(same_job)) {
                log::info(kLog,
                          "[Interface] - Monitoramento já está ativo para este target no mesmo "
                          "path, ignorando redundância",
                          phase_fields(a, "start_monitor_total", started, "already_active"));
                // A repeated start for the same folder succeeds without touching the database,
                // sending events or adding a business log entry. If the folder differs, the flow
                // goes on with the new one.
                co_return Answer::text(a.target_id);
            }
        }
    }

    // ensure_target_exists
    phase = clock_now();
    // Must come before the collection and monitoring phases, which both work on this target id.
    auto target_job = [&] {
        return store::ensure_target_exists(a.target_id, a.target_type, a.target_name, std::nullopt);
    };
    if (auto r = co_await rt::run_blocking(target_job); !r) {
        log::error(kLog, "[Interface] Fase de start_monitor falhou",
                   phase_fields(a, "ensure_target_exists", phase, "error",
                                {{"target_type", a.target_type}, {"error", r.error()}}));
        co_return internal(r.error());
    }
    log::info(kLog, "[Interface] Fase de start_monitor concluída",
              phase_fields(a, "ensure_target_exists", phase, "success",
                           {{"target_type", a.target_type}}));

    // ensure_collection_id
    phase = clock_now();
    // The sign-in is taken just before the call and moved into it, so it must not be used
    // afterwards.
    http::SignIn sign_in = http::SignIn::now();
    auto collection = co_await transport::ensure_collection_id(std::move(sign_in), a.target_id, a.target_type);
    if (collection) {
        log::info(kLog, "[Interface] Fase de start_monitor concluída",
                  phase_fields(a, "ensure_collection_id", phase, "success",
                               {{"target_type", a.target_type}}));
    } else if (is_target_not_found_error(collection.error())) {
        // The target no longer exists, so its local cleanup is awaited before the command answers.
        // The start ends here, before a monitoring row is written for it.
        const std::string reason =
            fmt::format("Target ID {} removido durante start_monitor", a.target_id);
        auto cleanup_job = [&] { targets::cleanup_target_not_found_now(a.target_id, reason); };
        co_await rt::run_blocking(cleanup_job);
        log::error(kLog, "[Interface] Fase de start_monitor falhou",
                   phase_fields(a, "ensure_collection_id", phase, "target_not_found",
                                {{"target_type", a.target_type}, {"error", collection.error()}}));
        co_return internal("Target removido");
    } else {
        // Any other failure, such as a network error, lets the local watch start without a
        // confirmed collection id.
        log::warn(kLog, "[Interface] Erro ao garantir collection_id",
                  phase_fields(a, "ensure_collection_id", phase, "warning_continue",
                               {{"target_type", a.target_type}, {"error", collection.error()}}));
    }

    // get_or_create_monitoring
    phase = clock_now();
    // Yields the monitoring id, which the success log and the business log entry need later.
    // Without it the coordinator is never asked.
    auto row_job = [&] {
        return store::upsert_started_monitoring(a.target_id, a.folder_path, a.include_subdirs);
    };
    auto monitoring_id = co_await rt::run_blocking(row_job);
    if (!monitoring_id) {
        log::error(kLog, "[Interface] Fase de start_monitor falhou",
                   phase_fields(a, "get_or_create_monitoring", phase, "error",
                                {{"error", monitoring_id.error()}}));
        co_return internal(monitoring_id.error());
    }
    log::info(kLog, "[Interface] Fase de start_monitor concluída",
              phase_fields(a, "get_or_create_monitoring", phase, "success",
                           {{"monitoring_id", *monitoring_id}}));
    log::debug(kLog, "[Interface] Monitoring criado/atualizado no DB",
               {{"monitoring_id", *monitoring_id}});

    // From this event on the page sees a sync in progress, so each way out must close it:
    // "sync-error" when the coordinator fails, "sync-complete" after success, sent either below or
    // by the background task.
    emit_text_event("sync-progress", "Iniciando monitoramento...");

    // monitoring_coordinator
    phase = clock_now();
    auto outcome = co_await actors::start_monitoring(a.target_id, a.target_type, a.folder_path,
                                                     a.include_subdirs, a.verify_in_server);
    if (!outcome) {
        log::error(kLog, "[Interface] Erro ao iniciar monitoramento",
                   {{"target_id", a.target_id},
                    {"target_type", a.target_type},
                    {"folder_path", a.folder_path},
                    {"recursive", a.include_subdirs},
                    {"phase", "monitoring_coordinator"},
                    {"duration_ms", ms_since(phase)},
                    {"error", outcome.error()},
                    {"result", "error"}});
        // The page is told twice on purpose of two channels: the event ends the visible progress,
        // and the error answer ends the command call.
        emit_sync_error(a.target_id, "Erro: " + outcome.error());
        co_return internal(outcome.error());
    }
    log::info(kLog, "[Interface] Monitoramento v2.4 ativo com sucesso",
              {{"target_id", a.target_id},
               {"target_type", a.target_type},
               {"folder_path", a.folder_path},
               {"recursive", a.include_subdirs},
               {"phase", "monitoring_coordinator"},
               {"duration_ms", ms_since(phase)},
               {"result", "success"}});

    // The subfolder walk can take long, so it is spawned on this coroutine's executor and the
    // command does not wait for it. That task then sends "sync-complete" itself; sending it here
    // as well would report the end too early.
    if (a.include_subdirs) {
        auto ex = co_await boost::asio::this_coro::executor;
        rt::spawn(ex, discover_and_register_subfolders(a.target_id, a.folder_path),
                  "discover_and_register_subfolders");
    } else {
        emit_text_event("sync-complete", a.target_id);
    }

    auto record = log_context(a, std::nullopt);
    auto entry = logging::build_monitoring_log_entry(
        "monitoring.started", record, fmt::format("Monitoramento iniciado: {}", a.folder_path));
    // Ties the log entry to the row written earlier; the shared context has no place filled for
    // this id.
    entry.monitoring_id = *monitoring_id;
    auto persist_job = [&] { return logging::persist_log(entry); };
    // The watch is already running at this point, so a failed log write is only a warning and the
    // command still succeeds.
    if (auto r = co_await rt::run_blocking(persist_job); !r)
        log::warn(kLog, fmt::format("Erro ao logar início de monitoramento: {}", r.error()));

    log::info(kLog, "[Interface] start_monitor concluído",
              {{"target_id", a.target_id},
               {"target_type", a.target_type},
               {"folder_path", a.folder_path},
               {"recursive", a.include_subdirs},
               {"phase", "start_monitor_total"},
               {"duration_ms", ms_since(started)},
               {"result", "success"}});
    co_return Answer::text(a.target_id);
}

// Reads the target's name and type for the log, asks for the watch to stop and records the stop.
// Once the stop request is accepted the answer is null, even if the log entry cannot be written.
rt::Task<Answer> stop_monitor(Request& req) {
    Args args(req);
    std::string target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    log::info(kLog, "Parando watcher via WatcherActor", {{"target_id", target_id}});
    auto lookups = [&] {
        auto name = store::get_target_name(target_id);
        auto info = store::get_target_info(target_id);
        // These defaults stand in for each value on its own. If the name lookup fails or finds
        // nothing but the type is found, the entry shows "Álbum" with the real type. A failed
        // lookup therefore never prevents the stop.
        std::pair<std::string, std::string> out{"Álbum", "album"};
        if (name && *name) out.first = **name;
        if (info && *info) out.second = (*info)->type;
        return out;
    };
    const auto [name, type] = co_await rt::run_blocking(lookups);
    // A refused request ends the command here, so no "monitoring.stopped" entry is written for a
    // watch that was not told to stop.
    if (auto r = actors::stop_watching(target_id); !r)
        co_return internal(fmt::format("Erro ao parar watcher: {}", r.error()));
    log::info(kLog, "WatcherActor: StopWatching enviado", {{"target_id", target_id}});
    logging::MonitoringLogContext c;
    c.target_id = target_id;
    c.target_name = name;
    c.target_type = type;
    auto entry = logging::build_monitoring_log_entry("monitoring.stopped", c, "Monitoramento parado");
    auto persist_job = [&] { return logging::persist_log(entry); };
    if (auto r = co_await rt::run_blocking(persist_job); !r)
        log::warn(kLog, fmt::format("Erro ao logar parada de monitoramento: {}", r.error()));
    co_return Answer::null();
}

rt::Task<Answer> get_monitor_status(Request& req) {
    Args args(req);
    std::string target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    w.member("target_id", target_id);
    w.member("folder_path", "");
    w.member("recursive", true);
    w.member("active", false);
    w.member("total_events", std::uint64_t{0});
    w.key("last_event_at");
    w.null();
    w.end_object();
    co_return Answer::value(std::move(out));
}

// Lists only the ids of the watched targets, without their paths. When the lookup fails the array
// is still closed and returned empty, and the warning in the log is what tells this from having no
// monitors.
rt::Task<Answer> get_active_monitors(Request&) {
    auto active = co_await actors::request_active_monitors();
    std::string out;
    records::JsonWriter w(out);
    w.begin_array();
    if (active) {
        for (const auto& [target_id, path] : *active) w.value(target_id);
    } else {
        log::warn(kLog, fmt::format("Erro ao buscar monitores do Actor Registry: {}", active.error()));
    }
    w.end_array();
    co_return Answer::value(std::move(out));
}

}  // namespace orvane::ipc::monitoring
