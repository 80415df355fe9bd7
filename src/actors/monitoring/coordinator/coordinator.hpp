// Brings a target's monitored folder from configured to watched: remote sync, full scan, then
// the watch, each phase timed, logged and announced with a `monitoring-progress` event. One start
// per target at a time; a duplicate start while one runs waits for it and answers its outcome, so
// that an answered start always means a watched folder (or a failure).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "actors/monitoring/sync/sync_messages.hpp"
#include "shared/async/mailbox.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/async/runtime.hpp"
#include "shared/async/settled.hpp"
#include "shared/window.hpp"

namespace orvane::actors {

inline constexpr std::chrono::seconds kSyncPhaseLimit{180};
inline constexpr std::chrono::seconds kScanPhaseLimit{300};

enum class CoordinatorStatus : std::uint8_t { Idle = 0, Syncing = 1, Scanning = 2, Watching = 3 };
std::string_view status_text(CoordinatorStatus status);

// What the coordinator reads of a scan's answer.
struct ScanSlowDirectory {
    std::string path;
    std::uint64_t duration_ms = 0;
    std::uint32_t files_found = 0;
    std::uint32_t folders_found = 0;
};
struct ScanOutcome {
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
    std::vector<ScanSlowDirectory> slow_directories;
};

// The two requests the coordinator sends to the discovery actor; each answers false when the
// discovery mailbox is closed. The start-up wires them to its discovery sender.
struct DiscoveryLink {
    std::function<bool(std::string target_id, std::string root_path, bool include_subdirs,
                       rt::OneShot<ScanOutcome>::Sender reply)>
        start_scan;
    std::function<bool(std::string target_id, std::string root_path, bool include_subdirs)>
        start_watching;
};

struct CoordinatorTargetState {
    std::string target_id;
    std::string target_type;
    std::string folder_path;
    std::optional<SyncResult> last_sync;
    std::optional<ScanOutcome> last_scan;
    bool recursive = false;
    CoordinatorStatus phase = CoordinatorStatus::Idle;
};

class MonitoringCoordinator {
  public:
    MonitoringCoordinator(std::shared_ptr<AppHandle> app, rt::Mailbox<SyncMessage>::Sender sync,
                          DiscoveryLink discovery)
        : app_(std::move(app)), sync_(std::move(sync)), discovery_(std::move(discovery)) {}

    // The phase sequence; the caller (start_monitoring) keeps one per target at a time.
    rt::Task<std::expected<void, std::string>> run(std::string target_id, std::string target_type,
                                                   std::string folder_path, bool include_subdirs,
                                                   bool verify_in_server);

    // Guards one start per target: null when the caller's start now runs, else the outcome of
    // the one already running, to wait for. begin_start: true when the caller's start runs.
    std::shared_ptr<rt::Settled<std::expected<void, std::string>>> claim_start(
        const std::string& target_id);
    bool begin_start(const std::string& target_id);
    // Ends the caller's start of the target, handing its outcome to the starts that wait for it.
    void end_start(const std::string& target_id,
                   std::expected<void, std::string> outcome = std::expected<void, std::string>());

    void transition_phase(const std::string& target_id, CoordinatorStatus phase);
    std::optional<CoordinatorTargetState> target_state(const std::string& target_id) const;

  private:
    struct Phase;
    rt::Task<std::expected<void, std::string>> sync_phase(const Phase& p, bool verify_in_server);
    rt::Task<std::expected<void, std::string>> scan_phase(const Phase& p);

    std::shared_ptr<AppHandle> app_;
    rt::Mailbox<SyncMessage>::Sender sync_;
    DiscoveryLink discovery_;
    mutable std::mutex states_mutex_;
    std::map<std::string, CoordinatorTargetState> target_states_;
    std::mutex starts_mutex_;
    // Each target's running start: the work it is for, and its outcome for the starts that wait.
    struct RunningStart {
        std::weak_ptr<const rt::Context> owner;
        std::shared_ptr<rt::Settled<std::expected<void, std::string>>> outcome;
    };
    std::map<std::string, RunningStart> in_progress_targets_;
};

// Through the coordinator of `registry` (the process's one when absent).
rt::Task<std::expected<void, std::string>> start_monitoring(std::string target_id,
                                                            std::string target_type,
                                                            std::string folder_path,
                                                            bool include_subdirs,
                                                            bool verify_in_server);
rt::Task<std::expected<void, std::string>> start_monitoring_with(
    std::shared_ptr<MonitoringCoordinator> coordinator, std::string target_id,
    std::string target_type, std::string folder_path, bool include_subdirs, bool verify_in_server);

}  // namespace orvane::actors
