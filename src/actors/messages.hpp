// The mailbox message types of the actors that the registry reaches. Each actor's own header
// completes its type; the registry only needs the variants its accessors send.
#pragma once

#include <map>
#include <string>
#include <variant>

#include "shared/async/mailbox.hpp"
#include "shared/async/oneshot.hpp"

namespace orvane::actors {

namespace asio = boost::asio;

// Discovery: only the two requests the registry sends are defined here so far.
struct StopWatching {
    std::string target_id;
};
using MonitoredRoots = std::map<std::string, std::string>;  // target id → monitored root path
struct GetActiveMonitors {
    rt::OneShot<MonitoredRoots>::Sender reply;
};
using DiscoveryMessage = std::variant<StopWatching, GetActiveMonitors>;

// Checksum request for one queued upload.
struct ChecksumMessage {
    std::string file_path;
    std::string file_name;
    std::int64_t file_size = 0;
    std::string target_id;
    std::optional<std::string> upload_id;
    std::optional<std::int64_t> file_id;
    std::optional<std::string> root_path;
};

// The folder and sync actors are not part of this build yet: their mailboxes carry nothing.
struct FolderMessage {};
struct SyncMessage {};
struct PoolMessage;
class MonitoringCoordinator;

}  // namespace orvane::actors
