// The mailbox message types of the actors that the registry reaches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "actors/monitoring/folder/folder_message.hpp"
#include "actors/monitoring/scanner.hpp"
#include "actors/monitoring/sync/sync_messages.hpp"
#include "shared/async/mailbox.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/checksum_request.hpp"

namespace orvane::actors {

namespace asio = boost::asio;

// Discovery requests, in the order of the actor's variants.
struct ScanResult {
    std::string target_id;
    bool success = false;
    std::optional<std::string> error;
    std::uint64_t duration_ms = 0;
    std::uint64_t process_file_duration_ms = 0;
    std::uint64_t folder_cache_duration_ms = 0;
    std::uint32_t files_found = 0;
    std::uint32_t files_sent_to_checksum = 0;
    std::uint32_t files_skipped = 0;
    std::uint32_t folders_found = 0;
    std::uint32_t folders_cached = 0;
    std::uint32_t slow_files_gt_10ms = 0;
    std::uint32_t slow_files_gt_50ms = 0;
    std::uint32_t slow_files_gt_100ms = 0;
    std::vector<monitoring::SlowDirectory> slow_directories;
};
struct StartScan {
    std::string target_id;
    std::string root_path;
    rt::OneShot<ScanResult>::Sender reply;
    bool include_subdirs = true;
};
struct StartWatching {
    std::string target_id;
    std::string root_path;
    bool include_subdirs = true;
};
struct StopWatching {
    std::string target_id;
};
using MonitoredRoots = std::map<std::string, std::string>;  // target id → monitored root path
struct GetActiveMonitors {
    rt::OneShot<MonitoredRoots>::Sender reply;
};
// A folder a watcher saw appear.
struct ProcessDirectory {
    std::string target_id;
    std::string path;
};
// A folder whose direct files are listed again after a burst of changes in it.
struct ReconcileDirectory {
    std::string target_id;
    std::string path;
};
// A user's work has ended: its watchers stop and its targets leave the active list.
struct EndWork {
    std::weak_ptr<const rt::Context> owner;
};
using DiscoveryMessage = std::variant<StartScan, StartWatching, StopWatching, GetActiveMonitors,
                                      ProcessDirectory, ReconcileDirectory, EndWork>;

using orvane::ChecksumMessage;

struct PoolMessage;
class MonitoringCoordinator;

}  // namespace orvane::actors
