/*
 * Serves the discovery requests for monitored folders: full scans, watches, single-directory
 * passes, and the end of a user's work. Three maps keyed by target id hold the state: the root,
 * the watcher and the context that owns the target. Starting a scan or a watch records owner and
 * root first; stopping, or the owner's end, removes a target from all three. The scans themselves
 * run in scan_directory, which gets its effects, such as storing files and recording folders,
 * through the hooks built here. Serving starts only after the wait for the database has returned.
 */
#include "actors/monitoring/discovery/discovery_actor.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "actors/monitoring/discovery/fs_watcher.hpp"
#include "database/connection.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "http/user_work.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::monitoring {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDiscoveryActorLog = "app::actors::monitoring::discovery";
constexpr std::string_view kDiscoveryActorTarget = "monitoring.discovery";

void log_scan_done(const std::string& target_id, const std::string& root, bool recursive,
                   const ScanReport& r) {
    log::info(kDiscoveryActorLog, "[Discovery] StartScan concluído",
              {{"target", kDiscoveryActorTarget},
               {"target_id", target_id},
               {"path", root},
               {"recursive", recursive},
               {"duration_ms", r.duration_ms},
               {"files_found", r.files_found},
               {"files_sent_to_checksum", r.files_sent_to_checksum},
               {"files_skipped", r.files_skipped()},
               {"folders_found", r.folders_found},
               {"folders_cached", r.folders_cached},
               {"process_file_duration_ms", r.process_file_duration_ms},
               {"folder_cache_duration_ms", r.folder_cache_duration_ms},
               {"slow_files_gt_10ms", r.slow_files_gt_10ms},
               {"slow_files_gt_50ms", r.slow_files_gt_50ms},
               {"slow_files_gt_100ms", r.slow_files_gt_100ms},
               {"slow_directories", static_cast<std::uint64_t>(r.slow_directories.size())},
               {"result", "success"}});
}

void log_scan_failed(const std::string& target_id, const std::string& root, bool recursive,
                     std::uint64_t ms, const std::string& error) {
    log::error(kDiscoveryActorLog, "[Discovery] StartScan falhou",
               {{"target", kDiscoveryActorTarget},
                {"target_id", target_id},
                {"path", root},
                {"recursive", recursive},
                {"duration_ms", ms},
                {"error", error},
                {"result", "error"}});
}

void log_directory_done(const std::string& target_id, const std::string& path,
                        const ScanReport& r) {
    log::debug(kDiscoveryActorLog, "[Discovery] Diretório processado",
               {{"target", kDiscoveryActorTarget},
                {"target_id", target_id},
                {"path", path},
                {"files_found", r.files_found},
                {"files_sent_to_checksum", r.files_sent_to_checksum},
                {"files_skipped", r.files_skipped()},
                {"folders_found", r.folders_found},
                {"folders_cached", r.folders_cached},
                {"duration_ms", r.duration_ms}});
}

// An error that is_expected_error recognises, such as a folder that was removed or may not be
// read, is logged as a warning; the rest are errors.
void log_directory_failed(const std::string& path, const std::string& error) {
    if (is_expected_error(error)) {
        log::warn(kDiscoveryActorLog, fmt::format("Diretório indisponível ao processar {} "
                                                  "(permissão/sandbox/removido): {}",
                                                  path, error));
    } else {
        log::error(kDiscoveryActorLog, fmt::format("Erro processar diretório {}: {}", path, error));
    }
}

void log_reconciled(const std::string& target_id, const std::string& path, const ScanReport& r) {
    const std::vector<log::Field> fields{{"target", kDiscoveryActorTarget},
                                         {"target_id", target_id},
                                         {"path", path},
                                         {"files_found", r.files_found},
                                         {"files_processed", r.files_processed},
                                         {"files_skipped", r.files_skipped()},
                                         {"duration_ms", r.duration_ms}};
    // A pass that finds nothing new stays at debug level. With 40 files found and 0 processed it
    // logs debug; with 3 processed it logs info, since those files had been missed before.
    if (r.files_processed != 0) {
        log::info(kDiscoveryActorLog, "[Discovery] Reconciliação recuperou arquivos do diretório",
                  fields);
    } else {
        log::debug(kDiscoveryActorLog, "[Discovery] Diretório reconciliado", fields);
    }
}

// Runs its statement on the calling thread, so it belongs on the blocking pool.
std::expected<std::uint64_t, std::string> record_folders_blocking(
    const std::string& target_id, const std::vector<std::string>& folders) {
    auto n = store::insert_target_folders_batch(target_id, folders);
    if (!n) return std::unexpected(n.error());
    // A negative count becomes 0; cast directly to unsigned, -1 would read as
    // 18446744073709551615.
    return static_cast<std::uint64_t>(*n < 0 ? 0 : *n);
}

}  // namespace

// Builds the answer of a successful scan. The skipped count is computed by the report rather than
// stored in it, and the slow directories are copied because the report is const.
actors::ScanResult scan_result_of(const std::string& target_id, const ScanReport& r) {
    actors::ScanResult out;
    out.target_id = target_id;
    out.success = true;
    out.duration_ms = r.duration_ms;
    out.process_file_duration_ms = r.process_file_duration_ms;
    out.folder_cache_duration_ms = r.folder_cache_duration_ms;
    out.files_found = r.files_found;
    out.files_sent_to_checksum = r.files_sent_to_checksum;
    out.files_skipped = r.files_skipped();
    out.folders_found = r.folders_found;
    out.folders_cached = r.folders_cached;
    out.slow_files_gt_10ms = r.slow_files_gt_10ms;
    out.slow_files_gt_50ms = r.slow_files_gt_50ms;
    out.slow_files_gt_100ms = r.slow_files_gt_100ms;
    out.slow_directories = r.slow_directories;
    return out;
}

// The file and folder counters keep their defaults, so a receiver has to look at success before it
// reads them.
actors::ScanResult failed_scan_result(const std::string& target_id, std::string error,
                                      std::uint64_t duration_ms) {
    actors::ScanResult out;
    out.target_id = target_id;
    out.success = false;
    out.error = std::move(error);
    out.duration_ms = duration_ms;
    return out;
}

// The text alone is not enough, as it can also name a file or subfolder that vanished during the
// scan while the root is still there. The root is therefore checked as well, and just when the
// text matches.
bool is_missing_root_error(const std::string& error, const std::string& root) {
    const bool names_missing = error.find("Path não existe") != std::string::npos ||
                               error.find("No such file") != std::string::npos;
    return names_missing && monitored_root_is_missing(root);
}

DiscoveryActor::DiscoveryActor(std::shared_ptr<AppHandle> app, DiscoveryMailbox::Receiver receiver,
                               ChecksumSender checksum, DiscoveryMailbox::Sender self)
    : receiver_(std::move(receiver)) {
    state_.app = std::move(app);
    state_.checksum_sender = std::move(checksum);
    state_.self_sender = std::move(self);
}

// A target without a recorded root gets the fallback. The directory requests pass their own path,
// so such a directory is treated as its own root.
std::string DiscoveryActor::root_of(const std::string& target_id,
                                    const std::string& fallback) const {
    auto it = state_.monitored_roots.find(target_id);
    return it != state_.monitored_roots.end() ? it->second : fallback;
}

// Builds the callbacks for one scan. They capture copies and shared pointers, never this, so they
// do not reach back into the actor's maps while the scan is suspended.
ScanHooks DiscoveryActor::scan_hooks(const std::string& target_id, const std::string& root) const {
    ScanHooks hooks;
    // The single-file path: each call stands alone, with no batch shared between calls.
    hooks.process_file = [target_id, root, checksum = state_.checksum_sender](std::string path) {
        return process_discovered_file(target_id, std::move(path), root, checksum);
    };
    // The scan's files go to the store a chunk per call, each chunk in one transaction committed
    // before the scan goes on.
    auto batch = std::make_shared<ScanFileBatch>(target_id, root, state_.checksum_sender);
    hooks.process_files = [batch](std::vector<std::string> paths) {
        return process_discovered_files(batch, std::move(paths));
    };
    // Works on the same batch that process_files fills, so it belongs after the last chunk; both
    // closures share ownership of it.
    hooks.finish_files = [batch] { return commit_discovered_files(batch); };
    // The closure is itself a coroutine, and its captured target_id lives in the closure object,
    // not in the coroutine frame. The hooks must therefore outlive any task they have returned.
    hooks.record_folders = [target_id](std::vector<std::string> folders)
        -> rt::Task<std::expected<std::uint64_t, std::string>> {
        // An empty list writes nothing and answers 0: no trip to the blocking pool for it
        // (most directories of a large tree have no subfolder).
        if (folders.empty()) co_return std::uint64_t{0};
        // By reference only: the closure handed to the blocking pool stays trivially copyable.
        auto job = [&target_id, &folders] { return record_folders_blocking(target_id, folders); };
        // The job's references stay valid because this coroutine, whose frame holds the folders,
        // is suspended until the job is done.
        co_return co_await rt::run_blocking(std::move(job));
    };
    hooks.report_unreadable = [target_id](std::string directory,
                                          std::string error_text) -> rt::Task<void> {
        // Read from the services at the moment of the report, not when the hooks are built; when
        // it is unset, the unreadable directory goes unreported here.
        auto report = discovery_services().report_unreadable_directory;
        if (!report) co_return;
        // Its look-ups and its write are statements: on the blocking pool.
        auto job = [&report, &target_id, &directory, &error_text] {
            report(target_id, directory, error_text);
        };
        co_await rt::run_blocking(std::move(job));
    };
    // A file a watcher task still waits on may be mid-write: that task queues it when ready.
    hooks.owned_elsewhere = [target_id,
                             pending = state_.pending_watch_paths](const std::string& p) {
        // The pending set is shared with the actor's state, so the answer reflects the moment of
        // the call, not the start of the scan. The key takes in the target as well as the path.
        return pending->contains(path_key(target_id, p));
    };
    return hooks;
}

rt::Task<void> DiscoveryActor::run() {
    log::debug(kDiscoveryActorLog, "[Discovery] Aguardando banco de dados ser inicializado...",
               {{"target", kDiscoveryActorTarget}});
    (void)co_await db::wait_for_db_pool();
    // Stored before the first message is served, so that handlers find the executor in the state
    // they pass on.
    state_.executor = co_await rt::asio::this_coro::executor;
    // Each request for the user's work that sent it; an ended user's requests are dropped.
    auto serving = rt::serve_for_senders<actors::DiscoveryMessage>(
        receiver_, [this](actors::DiscoveryMessage m) { return handle(std::move(m)); });
    co_await std::move(serving);
    // Reached once serving has ended; dropping the watchers here keeps them from outlasting the
    // loop that handles their targets.
    state_.watchers.clear();
}

// Dispatches on the type held by the variant, so at most one branch runs. Scans, watch starts and
// directory passes are awaited, which means this task finishes no sooner than the work it started.
rt::Task<void> DiscoveryActor::handle(actors::DiscoveryMessage message) {
    if (auto* m = std::get_if<actors::StartScan>(&message)) {
        auto t = start_scan(std::move(*m));
        co_await std::move(t);
    } else if (auto* m = std::get_if<actors::StartWatching>(&message)) {
        auto t = start_watching(std::move(*m));
        co_await std::move(t);
    } else if (auto* m = std::get_if<actors::StopWatching>(&message)) {
        stop_watching(*m);
    } else if (auto* m = std::get_if<actors::GetActiveMonitors>(&message)) {
        // Answered straight from the maps, without suspending.
        m->reply.send(active_roots());
    } else if (auto* m = std::get_if<actors::EndWork>(&message)) {
        end_work(m->owner);
    } else if (auto* m = std::get_if<actors::ProcessDirectory>(&message)) {
        auto t = process_directory(std::move(*m));
        co_await std::move(t);
    } else if (auto* m = std::get_if<actors::ReconcileDirectory>(&message)) {
        auto t = reconcile_directory(std::move(*m));
        co_await std::move(t);
    }
}

// Hands a vanished root to the registered service. An error of another kind, a root that still
// exists or an unset service ends it without effect.
rt::Task<void> DiscoveryActor::cleanup_if_root_missing(const std::string& target_id,
                                                       const std::string& root,
                                                       const std::string& error) {
    if (!is_missing_root_error(error, root)) co_return;
    auto cleanup = discovery_services().handle_missing_monitored_path;
    if (!cleanup) co_return;
    auto t = cleanup(state_.app, target_id, root);
    co_await std::move(t);
}

// Ties the target to the context of the request being served, and arranges for that user's end to
// come back as a message. The maps are then changed in a handler and not from inside the end
// callback.
void DiscoveryActor::own(const std::string& target_id) {
    const auto& owner = rt::current_context();
    auto& held = state_.owners[target_id];
    // The same context is recorded once: a scan followed by a watch of one target registers a
    // single callback. Outside any context, the new entry is null and equals the null owner, so it
    // stays as a target that nobody's end will stop.
    if (held == owner) return;
    held = owner;
    // Without running user work there is no end to wait for. Otherwise the callback gets a weak
    // pointer to the context, so that waiting for the end does not keep the context alive.
    const auto* work = http::running_user_work();
    if (!work) return;
    // Sent for nobody: a letter of the ended work itself would be dropped unread.
    work->on_end([self = state_.self_sender, key = std::weak_ptr<const rt::Context>(owner)] {
        const rt::ContextScope nobody(nullptr);
        (void)self.send(actors::EndWork{key});
    });
}

// Leaves out targets whose owner has ended, even if the EndWork message for them is still waiting
// in the mailbox. A target with no owner counts as active.
actors::MonitoredRoots DiscoveryActor::active_roots() const {
    actors::MonitoredRoots out;
    for (const auto& [target_id, root] : state_.monitored_roots) {
        auto owner = state_.owners.find(target_id);
        if (owner != state_.owners.end() && owner->second && owner->second->ended()) continue;
        out.emplace(target_id, root);
    }
    return out;
}

// Stops all targets of one owner, not just the one whose callback sent the message. For an owner
// with three targets, the first message removes all three and a repeated one finds nothing to do.
void DiscoveryActor::end_work(const std::weak_ptr<const rt::Context>& owner) {
    // The iterator moves by hand because erase returns the next position. Entries with a null
    // owner are skipped explicitly: an expired key also locks to null and would otherwise match
    // them.
    for (auto it = state_.owners.begin(); it != state_.owners.end();) {
        // The map holds each owner, so an owner it still names has not expired.
        if (!it->second || it->second != owner.lock()) {
            ++it;
            continue;
        }
        log::info(kDiscoveryActorLog, "[Discovery] Sessão encerrada; parando monitoramento do usuário",
                  {{"target", kDiscoveryActorTarget}, {"target_id", it->first}});
        state_.watchers.erase(it->first);
        state_.monitored_roots.erase(it->first);
        // Erased last, since it->first is the key used for the other two maps and is destroyed
        // together with this entry.
        it = state_.owners.erase(it);
    }
}

// Answers on both paths once the scan returns: with the report's figures on success, or with the
// error and the time spent on failure.
rt::Task<void> DiscoveryActor::start_scan(actors::StartScan request) {
    own(request.target_id);
    // Set before the scan begins, so that root_of can resolve the target for directory requests
    // even if the scan then fails.
    state_.monitored_roots[request.target_id] = request.root_path;
    ActiveScanGuard active;  // lowered after the reply, on every way out
    auto& clock = rt::app_clock();
    const auto started = clock.now();
    const fs::path root = request.root_path;
    // The root is passed twice, as the directory to begin in and as the root its files belong to;
    // the directory passes further down give two different paths.
    auto scan = scan_directory(request.target_id, root, root, request.include_subdirs,
                               scan_hooks(request.target_id, request.root_path));
    auto report = co_await std::move(scan);
    actors::ScanResult result;
    if (report) {
        log_scan_done(request.target_id, request.root_path, request.include_subdirs, *report);
        result = scan_result_of(request.target_id, *report);
    } else {
        // A failed scan yields an error and no report, so the duration is measured here.
        const std::uint64_t ms = duration_ms(clock.now() - started);
        log_scan_failed(request.target_id, request.root_path, request.include_subdirs, ms,
                        report.error());
        // Awaited before the reply is sent, so the requester hears of the failure after the
        // clean-up for a missing root has run.
        auto cleanup =
            cleanup_if_root_missing(request.target_id, request.root_path, report.error());
        co_await std::move(cleanup);
        result = failed_scan_result(request.target_id, report.error(), ms);
    }
    request.reply.send(std::move(result));
}

// Has no reply to send: a failure shows up in the log and, when the root is gone, in the clean-up.
// Owner and root are recorded again, so a watch also works without an earlier scan.
rt::Task<void> DiscoveryActor::start_watching(actors::StartWatching request) {
    own(request.target_id);
    state_.monitored_roots[request.target_id] = request.root_path;
    auto started =
        run_fs_watcher(state_, request.target_id, request.root_path, request.include_subdirs);
    if (started) co_return;
    log::error(kDiscoveryActorLog,
               "[Discovery] StartWatching falhou: target vai ficar sem eventos de filesystem",
               {{"target", kDiscoveryActorTarget},
                {"target_id", request.target_id},
                {"path", request.root_path},
                {"error", started.error()}});
    auto cleanup = cleanup_if_root_missing(request.target_id, request.root_path, started.error());
    co_await std::move(cleanup);
}

// Forgets the target in all three maps. Erasing an absent key does nothing, so stopping twice, or
// stopping a target that never started, has no effect beyond the log line.
void DiscoveryActor::stop_watching(const actors::StopWatching& request) {
    log::info(kDiscoveryActorLog,
              fmt::format("[Discovery] Parando monitoramento de {}", request.target_id));
    state_.watchers.erase(request.target_id);
    state_.monitored_roots.erase(request.target_id);
    state_.owners.erase(request.target_id);
}

// Scans one directory with everything below it, under the target's recorded root. With root /a, a
// request for /a/b starts in /a/b but files are handled as part of /a. It records neither owner
// nor root, so it does not make a target monitored.
rt::Task<void> DiscoveryActor::process_directory(actors::ProcessDirectory request) {
    const fs::path dir = request.path;
    const fs::path root = root_of(request.target_id, request.path);
    auto scan = scan_directory(request.target_id, dir, root, true,
                               scan_hooks(request.target_id, root.string()));
    auto report = co_await std::move(scan);
    if (report) {
        log_directory_done(request.target_id, request.path, *report);
    } else {
        log_directory_failed(request.path, report.error());
    }
}

// Looks at the directory's own level, without descending: the false below is the subfolder switch
// that process_directory sets to true. A failure is logged as a warning and goes no further.
rt::Task<void> DiscoveryActor::reconcile_directory(actors::ReconcileDirectory request) {
    const fs::path dir = request.path;
    const fs::path root = root_of(request.target_id, request.path);
    auto scan = scan_directory(request.target_id, dir, root, false,
                               scan_hooks(request.target_id, root.string()));
    auto report = co_await std::move(scan);
    if (report) {
        log_reconciled(request.target_id, request.path, *report);
    } else {
        log::warn(kDiscoveryActorLog, "[Discovery] Erro ao reconciliar diretório",
                  {{"target", kDiscoveryActorTarget},
                   {"target_id", request.target_id},
                   {"path", request.path},
                   {"error", report.error()}});
    }
}

}  // namespace orvane::monitoring
