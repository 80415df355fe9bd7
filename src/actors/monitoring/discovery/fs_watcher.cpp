/*
 * Watches one target's folder and turns its change notifications into processing work.
 * run_fs_watcher copies what the task needs out of the actor's state, joins the platform callback
 * to a mailbox and spawns handle_fs_event on the receiving end. That task routes each item into a
 * listing of the root, a delayed reconcile or a path task, and these act through the hooks from
 * watch_task_hooks. The pending-paths table is shared by pointer between the actor, the router and
 * the spawned tasks, so they see each other's entries.
 */
#include "actors/monitoring/discovery/fs_watcher.hpp"

#include <fmt/format.h>

#include "actors/monitoring/scanner.hpp"
#include "database/connection.hpp"
#include "database/write_until_landed.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::monitoring {

namespace {
constexpr std::string_view kFsWatcherLog = "app::actors::monitoring::discovery::watcher";
// A file whose rows met a full disk is taken again once the database takes writes again: its
// event came once, and dropped here the photo would wait for the next scan.
rt::Task<std::expected<FileOutcome, std::string>> process_once_disk_has_room(
    std::string target_id, std::string path, std::string root, ChecksumSender checksum) {
    // The arguments are passed as copies, because the same file may have to be processed again
    // below.
    auto outcome = co_await process_discovered_file(target_id, path, root, checksum);
    if (outcome || !db::full_disk_write_error(outcome.error())) co_return outcome;
    const auto owner = db::owning_database();
    // Taken before the first wait and kept for the whole loop, so wait_for_room compares against
    // the database this file failed on, not one opened later.
    const std::uint64_t generation = owner ? owner->generation() : db::current_db_generation();
    log::warn(kFsWatcherLog, "[Discovery] - disco cheio: arquivo será processado quando houver espaço",
              {{"file", path}, {"error", outcome.error()}});
    const db::RewritePolicy policy;
    auto pause = policy.first;
    while (!outcome && db::full_disk_write_error(outcome.error())) {
        // Asked again each round, since the latest attempt may have failed with a different error
        // than the one before.
        const bool full = is_disk_full_error(outcome.error());
        // When the wait answers false the loop ends, and the caller gets the last write error.
        if (!co_await db::wait_for_room(full, generation, pause, policy)) break;
        outcome = co_await process_discovered_file(target_id, path, root, checksum);
    }
    co_return outcome;
}

}  // namespace

// The hooks hold copies of the senders, ids and root, so they stay usable after `state` is gone.
WatchTaskHooks watch_task_hooks(const WatcherTaskState& state) {
    WatchTaskHooks hooks;
    hooks.include_subdirs = state.include_subdirs;
    hooks.root = state.monitoring_root;
    hooks.send_process_directory = [tx = state.discovery_sender](std::string target_id,
                                                                 std::string path) {
        return tx.send(actors::ProcessDirectory{std::move(target_id), std::move(path)});
    };
    hooks.send_reconcile_directory = [tx = state.discovery_sender](std::string target_id,
                                                                   std::string path) {
        return tx.send(actors::ReconcileDirectory{std::move(target_id), std::move(path)});
    };
    hooks.process_file = [target_id = state.target_id, root = state.monitoring_root,
                          checksum = state.checksum_sender](std::string path) {
        return process_once_disk_has_room(target_id, std::move(path), root, checksum);
    };
    return hooks;
}

std::expected<void, std::string> run_fs_watcher(DiscoveryState& state, const std::string& target_id,
                                                const std::filesystem::path& root_path,
                                                bool include_subdirs) {
    auto task_state = std::make_shared<WatcherTaskState>();
    task_state->target_id = target_id;
    const auto known = state.monitored_roots.find(target_id);
    // A root already registered for the target wins over `root_path`; it is the one used for
    // routing and processing, while the watch itself is set on `root_path`.
    task_state->monitoring_root =
        known != state.monitored_roots.end() ? known->second : root_path.string();
    task_state->include_subdirs = include_subdirs;
    task_state->discovery_sender = state.self_sender;
    task_state->checksum_sender = state.checksum_sender;
    task_state->pending_watch_paths = state.pending_watch_paths;

    auto [tx, rx] = WatchItemMailbox::make();
    // The callback owns the only sender: once the watcher is dropped the task drains and ends.
    auto watcher = platform::create_watcher(
        [tx = std::move(tx)](platform::WatchItem item) { (void)tx.send(std::move(item)); });
    if (!watcher) return std::unexpected(fmt::format("Erro ao criar watcher: {}", watcher.error()));

    platform::WatchOptions options;
    options.recursive = include_subdirs;
    options.skip_dir = [](std::string_view name) { return is_ignored_dir(name); };
    // The mailbox exists before watching starts, so items that arrive before the task is spawned
    // wait in it. An error return here or above leaves state.watchers untouched, and an older
    // watcher stays registered.
    if (auto watched = (*watcher)->watch(root_path, options); !watched)
        return std::unexpected(fmt::format("Erro ao iniciar watching: {}", watched.error()));

    auto receiver = std::make_shared<WatchItemMailbox::Receiver>(std::move(rx));
    rt::spawn(state.executor, handle_fs_event(std::move(receiver), std::move(task_state)),
              "discovery watcher");
    log::debug(kFsWatcherLog, "[Discovery] - watcher começou a rodar",
               {{"target_id", target_id}, {"path", root_path.string()}});
    state.watchers[target_id] = std::move(*watcher);
    return {};
}

rt::Task<void> handle_fs_event(std::shared_ptr<WatchItemMailbox::Receiver> receiver,
                               std::shared_ptr<const WatcherTaskState> state) {
    // The tasks spawned below run on this task's own executor.
    const auto ex = co_await rt::asio::this_coro::executor;
    const WatchTaskHooks hooks = watch_task_hooks(*state);
    while (auto item = co_await receiver->receive()) {
        // One item can yield several paths, and one path can ask for both a reconcile and a path
        // task; the two are checked independently.
        auto routing = route_watch_item(state->target_id, *item, state->monitoring_root,
                                        *state->pending_watch_paths);
        if (routing.rescan_root) {
            // Events were lost: list the whole root again, as deep as it is watched.
            if (state->include_subdirs) {
                hooks.send_process_directory(state->target_id, state->monitoring_root);
            } else {
                hooks.send_reconcile_directory(state->target_id, state->monitoring_root);
            }
        }
        for (auto& [path, route] : routing.paths) {
            if (route.reconcile_dir) {
                auto task = schedule_reconcile(state->target_id, *route.reconcile_dir,
                                               state->pending_watch_paths, hooks);
                rt::spawn(ex, std::move(task), "discovery reconcile");
            }
            if (route.start_path_task) {
                auto task =
                    process_watch_event(state->target_id, path, state->pending_watch_paths, hooks);
                // Spawned rather than awaited, so a slow file does not hold up the next
                // notification.
                rt::spawn(ex, std::move(task), "discovery watch path");
            }
        }
    }
}

}  // namespace orvane::monitoring
