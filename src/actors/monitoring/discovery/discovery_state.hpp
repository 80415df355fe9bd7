// What the discovery actor keeps and hands to its watchers.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "actors/messages.hpp"
#include "actors/monitoring/discovery/file_processor.hpp"
#include "actors/monitoring/watch_events.hpp"
#include "platform/watcher/watcher.hpp"
#include "shared/async/mailbox.hpp"
#include "shared/window.hpp"

namespace orvane::monitoring {

using DiscoveryMailbox = rt::Mailbox<actors::DiscoveryMessage>;

struct DiscoveryState {
    std::shared_ptr<AppHandle> app;
    rt::asio::any_io_executor executor;  // where watcher, path and reconcile tasks run
    ChecksumSender checksum_sender;
    DiscoveryMailbox::Sender self_sender;
    // One running watcher per watched target; dropping one stops it.
    std::map<std::string, std::unique_ptr<platform::Watcher>> watchers;
    actors::MonitoredRoots monitored_roots;
    // Whose work each watched or scanned target is (none: nobody's).
    std::map<std::string, rt::ContextPtr> owners;
    std::shared_ptr<PendingWatchPaths> pending_watch_paths = std::make_shared<PendingWatchPaths>();
};

}  // namespace orvane::monitoring
