// The discovery actor: full scans of monitored folders on request, the watchers of watched
// targets, and the scans of folders its watchers report as new or changed.
#pragma once

#include <memory>
#include <string>

#include "actors/messages.hpp"
#include "actors/monitoring/discovery/discovery_state.hpp"
#include "actors/monitoring/scanner.hpp"

namespace orvane::monitoring {

class DiscoveryActor {
  public:
    DiscoveryActor(std::shared_ptr<AppHandle> app, DiscoveryMailbox::Receiver receiver,
                   ChecksumSender checksum, DiscoveryMailbox::Sender self);
    DiscoveryActor(const DiscoveryActor&) = delete;
    DiscoveryActor& operator=(const DiscoveryActor&) = delete;

    // Waits for the user database, then handles one message at a time until the mailbox closes.
    rt::Task<void> run();

    // Closes the mailbox: queued messages are dropped and run() ends.
    void close() { receiver_.close(); }

  private:
    rt::Task<void> handle(actors::DiscoveryMessage message);
    rt::Task<void> start_scan(actors::StartScan request);
    rt::Task<void> start_watching(actors::StartWatching request);
    void stop_watching(const actors::StopWatching& request);
    // The running step's owner becomes the target's; its end stops the target's watch.
    void own(const std::string& target_id);
    void end_work(const std::weak_ptr<const rt::Context>& owner);
    // The monitored roots of work that has not ended.
    actors::MonitoredRoots active_roots() const;
    rt::Task<void> process_directory(actors::ProcessDirectory request);
    rt::Task<void> reconcile_directory(actors::ReconcileDirectory request);
    rt::Task<void> cleanup_if_root_missing(const std::string& target_id, const std::string& root,
                                           const std::string& error);

    ScanHooks scan_hooks(const std::string& target_id, const std::string& root) const;
    std::string root_of(const std::string& target_id, const std::string& fallback) const;

    DiscoveryMailbox::Receiver receiver_;
    DiscoveryState state_;
};

// The answer to a scan request from its report, or from the failure.
actors::ScanResult scan_result_of(const std::string& target_id, const ScanReport& report);
actors::ScanResult failed_scan_result(const std::string& target_id, std::string error,
                                      std::uint64_t duration_ms);

// A scan or watch error that names a missing path, for a root that is really gone (a vanished
// subfolder or an unreadable folder below it does not count).
bool is_missing_root_error(const std::string& error, const std::string& root);

}  // namespace orvane::monitoring
