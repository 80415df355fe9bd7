// Starting the file-system watcher of one target and its task, which turns change notifications
// into per-path tasks and delayed re-listings of the changed folders.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "actors/monitoring/discovery/discovery_state.hpp"

namespace orvane::monitoring {

using WatchItemMailbox = rt::Mailbox<platform::WatchItem>;

// Everything the watcher task needs; copied from the actor when the watcher starts.
struct WatcherTaskState {
    std::string target_id;
    std::string monitoring_root;
    bool include_subdirs = true;
    DiscoveryMailbox::Sender discovery_sender;
    ChecksumSender checksum_sender;
    std::shared_ptr<PendingWatchPaths> pending_watch_paths;
};

// Starts watching `root_path` for the target and registers the watcher in `state.watchers`
// (replacing, and so stopping, an older one). Errors: "Erro ao criar watcher: {}",
// "Erro ao iniciar watching: {}".
[[nodiscard]] std::expected<void, std::string> run_fs_watcher(
    DiscoveryState& state, const std::string& target_id, const std::filesystem::path& root_path,
    bool include_subdirs);

// The watcher task: ends once the watcher is gone and its notifications are drained.
rt::Task<void> handle_fs_event(std::shared_ptr<WatchItemMailbox::Receiver> receiver,
                               std::shared_ptr<const WatcherTaskState> state);

// The hooks the per-path and reconcile tasks of one watcher use.
WatchTaskHooks watch_task_hooks(const WatcherTaskState& state);

}  // namespace orvane::monitoring
