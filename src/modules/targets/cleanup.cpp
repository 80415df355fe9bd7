/*
 * Runs the flows that end or pause a target's monitoring. They share one sequence: cancel the
 * waiting uploads, stop the watch, update the monitoring row, then hand a notification to the
 * manager. The cancelled uploads become the notification's file list, except when a folder is
 * missing: that notice carries no files and is followed by an event to the page. The manager and
 * the stop hook are process-wide slots, each behind its own mutex; while they are empty, notices
 * are dropped with a warning and stopping yields an error that the flows only log. A missing
 * database pool ends a flow at the cancelling step.
 */
#include "modules/targets/cleanup.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>

#include "database/connection.hpp"
#include "database/repositories/targets/monitorings.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/repositories/uploads/target_midias_cache.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "database/sqlite.hpp"
#include "modules/logging/business_log.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/json_text.hpp"
#include "shared/log.hpp"
#include "shared/utc_time.hpp"

namespace orvane::targets {
namespace {

constexpr std::string_view kLog = "app::modules::targets::cleanup";

std::mutex g_manager_mutex;
std::shared_ptr<NotificationSink> g_manager;

std::mutex g_stop_watching_mutex;
StopWatchingHook g_stop_watching;

// Copies the hook under the lock and calls it after the lock is released. A slow hook therefore
// does not block set_stop_watching_hook, and a hook that installs another one does not deadlock on
// this mutex.
std::expected<void, std::string> stop_watching(const std::string& target_id) {
    StopWatchingHook hook;
    {
        std::lock_guard lock(g_stop_watching_mutex);
        hook = g_stop_watching;
    }
    if (!hook)
        return std::unexpected(
            std::string("Actor system não inicializado. Chame init_actor_system() primeiro."));
    return hook(target_id);
}

// The lookup can fail or find no name; both cases fall back to the id, so the notification has
// something to show as the target's name.
std::string target_name_or_id(const std::string& target_id) {
    auto name = store::get_target_name(target_id);
    if (name && *name) return **name;
    return target_id;
}

std::vector<NotificationFile> to_files(const std::vector<db::CancelledUpload>& cancelled) {
    std::vector<NotificationFile> files;
    files.reserve(cancelled.size());
    for (const auto& c : cancelled) files.push_back({c.file_name, c.file_path, c.file_size});
    return files;
}

// Hands the notification over from a task of its own, so the caller never waits on the manager.
void hand_over(std::shared_ptr<NotificationSink> manager, Notification n) {
    auto deliver = [manager = std::move(manager), n = std::move(n)]() mutable {
        manager->add(std::move(n));
    };
    // Without a running runtime there is no executor to post to, so the notice is delivered on the
    // calling thread before this function returns.
    if (auto* runtime = rt::Runtime::current(); runtime && !runtime->stopped())
        // For the caller's owner: the notice goes to that user's database.
        boost::asio::post(rt::bind_context(runtime->executor(), rt::current_context()), std::move(deliver));
    else
        deliver();
}

void notify(const std::string& target_id, std::vector<NotificationFile> files,
            std::string message) {
    auto manager = get_notification_manager();
    if (!manager) {
        log::warn(kLog, "[TargetCleanup] NotificationManager não disponível");
        return;
    }
    Notification n{"error", std::move(files), target_id, target_name_or_id(target_id),
                   std::move(message)};
    hand_over(std::move(manager), std::move(n));
}

// The waiting uploads cancelled with `reason`; none (logged) when the pool is missing.
std::optional<std::vector<db::CancelledUpload>> cancel_uploads(const std::string& target_id,
                                                               const std::string& reason) {
    // The two failures are kept apart on purpose of the callers' test: nullopt means no pool and
    // makes them return, while an empty list means that nothing was cancelled or that the
    // cancelling itself failed, and lets them go on.
    auto pool = db::get_db_pool();
    if (!pool) {
        log_cleanup_failure("get_pool", target_id, pool.error());
        return std::nullopt;
    }
    auto cancelled = db::cancel_pending_uploads_for_target(*pool, target_id, reason);
    if (!cancelled) {
        log_cleanup_failure("cancel_pending_uploads", target_id, cancelled.error());
        return std::vector<db::CancelledUpload>{};
    }
    return std::move(*cancelled);
}

}  // namespace

std::shared_ptr<NotificationSink> get_notification_manager() {
    // Returns a shared copy, so a manager replaced a moment later stays alive for as long as the
    // caller or a posted notice still holds it.
    std::lock_guard lock(g_manager_mutex);
    return g_manager;
}

void set_notification_manager(std::shared_ptr<NotificationSink> manager) {
    std::lock_guard lock(g_manager_mutex);
    g_manager = std::move(manager);
}

void set_stop_watching_hook(StopWatchingHook hook) {
    std::lock_guard lock(g_stop_watching_mutex);
    g_stop_watching = std::move(hook);
}

void log_cleanup_failure(const std::string& operation, const std::string& target_id,
                         const std::string& error) {
    std::vector<log::Field> fields{
        {"target_id", target_id}, {"operation", operation}, {"error", error}};
    // A busy database is taken as a passing condition and logged as a warning; every other error
    // is logged at error level.
    if (is_db_busy_error(error))
        log::warn(kLog, "[TargetCleanup] falha transitória na limpeza (será retentada)",
                  std::move(fields));
    else
        log::error(kLog, "[TargetCleanup] falha na limpeza", std::move(fields));
}

std::expected<void, std::string> mark_target_as_deleted(const std::string& target_id) {
    auto pool = db::get_db_pool();
    // The pool's error goes back unlogged, for the caller to record. The connection and delete
    // failures below are logged here and also returned with a prefix that tells the step.
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) {
        log::error(kLog, "[Database] - deu erro ao pegar conexão do banco",
                   {{"target_id", target_id}, {"error", conn.error()}});
        return std::unexpected("Erro ao obter conexão: " + conn.error());
    }
    std::expected<void, std::string> done = store::soft_delete_target(conn->get(), target_id);
    if (!done) {
        log::error(kLog, "[Database] - deu erro ao marcar target como deletado",
                   {{"target_id", target_id}, {"error", done.error()}});
        return std::unexpected("Erro ao marcar target como deletado: " + done.error());
    }
    log::info(kLog, "Target marcado como deletado (soft delete)", {{"target_id", target_id}});
    return {};
}

namespace {
// A refusal met by work whose user has signed out says nothing sure about the album: the link,
// the monitoring and the uploads stay, and the user's next sign-in asks again.
bool ended_work_keeps(const std::string& target_id) {
    if (!rt::current_context_ended()) return false;
    log::info(kLog, "[TargetCleanup] Sessão do usuário encerrada; limpeza do target não feita",
              {{"target_id", target_id}});
    return true;
}
}  // namespace

// The steps run in a fixed order and mostly do not depend on each other's success: a failed soft
// delete is logged and the cached media, uploads, watch and monitoring row are still dealt with.
// The notification comes last because it needs the list of uploads that were cancelled.
void cleanup_target_not_found_now(const std::string& target_id, const std::string& reason) {
    if (ended_work_keeps(target_id)) return;
    log::info(kLog, "[TargetCleanup] Target not found in API. Initiating cleanup.",
              {{"target_id", target_id}, {"reason", reason}});
    if (auto r = mark_target_as_deleted(target_id); !r)
        log_cleanup_failure("mark_target_as_deleted", target_id, r.error());
    db::TargetMidiasCache::global().invalidate(target_id);
    const std::string cancel_text = "Album/Evento não encontrado na API: " + reason;
    auto cancelled = cancel_uploads(target_id, cancel_text);
    // Without a pool the flow ends here: the watch is not stopped, the monitoring row is not
    // marked and nobody is notified. A failed cancel query does not end it, as that gives an empty
    // list.
    if (!cancelled) return;
    // Having no active watch is an ordinary case, so an error here is only a warning and the
    // monitoring row is still marked.
    if (auto r = stop_watching(target_id); !r)
        log::warn(
            kLog,
            "[TargetCleanup] Erro ao parar watcher (pode não estar ativo), continuando com limpeza",
            {{"target_id", target_id}, {"error", r.error()}});
    if (auto r = store::mark_monitoring_deleted(target_id); r)
        log::info(kLog, "[TargetCleanup] Monitoring marcado como deletado com sucesso",
                  {{"target_id", target_id}});
    else
        log_cleanup_failure("mark_monitoring_deleted", target_id, r.error());
    notify(target_id, to_files(*cancelled), "Álbum/Evento não encontrado na API: " + reason);
}

// Takes its strings by value because a coroutine keeps its parameters in its own frame; references
// could dangle if the task ran after the caller's strings were gone. There is no co_await inside,
// so the whole clean-up blocks the thread that runs it.
rt::Task<void> cleanup_target_not_found(std::string target_id, std::string reason) {
    cleanup_target_not_found_now(target_id, reason);
    co_return;
}

void handle_access_denied(const std::string& target_id, const std::string& error) {
    if (ended_work_keeps(target_id)) return;
    // Checked before the access-denied text, so an error that matches both is treated as a target
    // that is gone, with the soft delete, and not as a mere pause.
    if (is_target_not_found_error(error)) {
        cleanup_target_not_found_now(target_id, "Target ID " + target_id);
        return;
    }
    // Lower-cases ASCII letters only, leaving the bytes of accented characters as they are.
    // "AccessDenied" and "ACCESSDENIED" both match the search below; "Access Denied", with a
    // space, does not.
    std::string lower = error;
    for (auto& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower.find("accessdenied") == std::string::npos) return;

    log::warn(
        kLog,
        "[TargetCleanup] Acesso negado pela API (inscrição não confirmada). Pausando monitor.",
        {{"target_id", target_id}, {"reason", kAccessDeniedReason}});
    // From here on the target row is kept, unlike in the not-found flow: only the cached media,
    // the waiting uploads and the watch go, and the monitoring is paused.
    db::TargetMidiasCache::global().invalidate(target_id);
    const std::string cancel_text = fmt::format("Acesso negado pela API: {}", kAccessDeniedReason);
    auto cancelled = cancel_uploads(target_id, cancel_text);
    if (!cancelled) return;
    if (auto r = stop_watching(target_id); !r)
        log::warn(kLog, "[TargetCleanup] Erro ao parar watcher (pode não estar ativo), continuando",
                  {{"target_id", target_id}, {"error", r.error()}});
    // The result holds an optional inside an expected, hence the double test. A failed lookup and
    // a target with no active monitoring both skip the pause without a log line, and the user is
    // notified either way.
    if (auto live = store::get_active_monitoring_id(target_id); live && *live) {
        if (auto r = store::update_monitor_status_by_target(target_id, "paused", cancel_text); !r)
            log_cleanup_failure("pause_monitoring", target_id, r.error());
    }
    notify(target_id, to_files(*cancelled),
           "Sua inscrição neste álbum não está confirmada. O monitoramento foi pausado até a "
           "inscrição ser liberada no painel.");
}

// Pauses the monitoring of a target whose folder is missing; neither the target nor its monitoring
// is marked deleted. The name is read once at the start so that the notification and the page
// event show the same one. The event comes last, after the notice has been handed over, and needs
// both a manager and an application handle.
void handle_missing_monitored_path(const std::shared_ptr<AppHandle>& app,
                                   const std::string& target_id, const std::string& path) {
    log::info(kLog, "[PathCleanup] Monitored path not found. Stopping monitoring.",
              {{"target_id", target_id}, {"path", path}});
    const std::string target_name = target_name_or_id(target_id);
    // Only the presence of a result matters here: the list of cancelled uploads is dropped, and
    // the notification below goes out with no files.
    if (!cancel_uploads(target_id, "Pasta monitorada não existe: " + path)) return;
    if (auto r = stop_watching(target_id); !r)
        log::warn(kLog, "[PathCleanup] Erro ao parar watcher, continuando com limpeza",
                  {{"target_id", target_id}, {"error", r.error()}});
    if (auto live = store::get_active_monitoring_id(target_id); live && *live) {
        if (auto r = store::update_monitor_status_by_target(target_id, "paused",
                                                            "Pasta não encontrada: " + path);
            r)
            log::info(kLog, "[PathCleanup] Monitoring pausado com sucesso",
                      {{"target_id", target_id}});
        else
            log_cleanup_failure("pause_monitoring", target_id, r.error());
    } else {
        // A folder can be found missing before its monitoring row exists, so this is a debug line
        // and not a failure. A lookup that returned an error ends up here as well.
        log::debug(
            kLog,
            "[PathCleanup] Monitoring ainda não foi criado no DB, pulando update_monitor_status",
            {{"target_id", target_id}});
    }
    auto manager = get_notification_manager();
    if (!manager) {
        log::warn(kLog, "[PathCleanup] NotificationManager não disponível");
        return;
    }
    hand_over(
        manager,
        Notification{
            "error", {}, target_id, target_name, "Pasta monitorada não existe mais: " + path});
    if (!app) {
        log::error(kLog,
                   "Failed to emit monitoring:path-not-found event: app handle não disponível");
        return;
    }
    // By now the database work and the notice are done, so a failing emit costs only the page
    // event and is logged without reaching the caller.
    try {
        app->emit("monitoring:path-not-found",
                  path_not_found_payload(path, target_id, target_name,
                                         format_rfc3339_utc(rt::app_clock().system_now())));
    } catch (const std::exception& e) {
        log::error(kLog,
                   std::string("Failed to emit monitoring:path-not-found event: ") + e.what());
    }
}

std::expected<void, std::string> log_monitoring_error(const logging::MonitoringLogContext& record) {
    // The error text is optional: "timeout" gives "Erro no monitoramento: timeout", and without
    // one the bare sentence is stored.
    std::string message = record.error ? "Erro no monitoramento: " + *record.error
                                       : std::string("Erro no monitoramento");
    return logging::persist_log(
        logging::build_monitoring_log_entry("monitoring.error", record, std::move(message)));
}

logging::MonitoringLogContext unreadable_directory_record(const std::string& target_id,
                                                          const std::string& directory,
                                                          const std::string& error_text) {
    logging::MonitoringLogContext record;
    record.target_id = target_id;
    // Name and type are looked up separately and each has its own fallback, so one failed read
    // does not lose the other and the record can be built even when the database answers neither.
    auto name = store::get_target_name(target_id);
    record.target_name = name && *name ? **name : std::string("Álbum");
    auto info = store::get_target_info(target_id);
    record.target_type = info && *info ? (*info)->type : std::string("album");
    record.folder_name = directory;
    record.error = error_text;
    return record;
}

void report_unreadable_directory(const std::string& target_id, const std::string& directory,
                                 const std::string& error_text) {
    (void)log_monitoring_error(unreadable_directory_record(target_id, directory, error_text));
}

std::string path_not_found_payload(const std::string& path, const std::string& target_id,
                                   const std::string& target_name, const std::string& timestamp) {
    // The object is put together by hand, which fixes the member order. The literals hold no
    // quotes around the variable values, so append_json_string has to supply both quotes and
    // escapes. Path "/a", target "7" and name "X" give
    // {"path":"/a","reason":"path_not_found","target_id":"7","target_name":"X","timestamp":...}.
    std::string out = "{\"path\":";
    append_json_string(out, path);
    out += ",\"reason\":\"path_not_found\",\"target_id\":";
    append_json_string(out, target_id);
    out += ",\"target_name\":";
    append_json_string(out, target_name);
    out += ",\"timestamp\":";
    append_json_string(out, timestamp);
    out += '}';
    return out;
}

}  // namespace orvane::targets
