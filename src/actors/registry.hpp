// The actor system: started once per process, it creates every actor's mailbox and task and
// keeps one sender of each in the write-once registry through which the rest of the program
// reaches the actors.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actors/messages.hpp"
#include "actors/upload/metrics_actor.hpp"
#include "actors/upload/pool_actor.hpp"
#include "actors/upload/queue_actor.hpp"
#include "shared/window.hpp"

namespace orvane::actors {

inline constexpr std::string_view kRegistryNotInitialized =
    "Actor system não inicializado. Chame init_actor_system() primeiro.";

struct ActorRegistry {
    std::optional<rt::Mailbox<SyncMessage>::Sender> sync_sender;
    std::optional<rt::Mailbox<DiscoveryMessage>::Sender> discovery_sender;
    std::optional<rt::Mailbox<FolderMessage>::Sender> folder_sender;
    std::optional<rt::Mailbox<PoolMessage>::Sender> pool_sender;
    std::optional<QueueMailbox::Sender> queue_sender;
    std::optional<MetricsMailbox::Sender> metrics_sender;
    std::shared_ptr<MonitoringCoordinator> coordinator;
    std::optional<rt::Mailbox<ChecksumMessage>::Sender> checksum_sender;
};

// Creates the mailboxes and tasks in their fixed order and returns the filled registry.
// Actors that this build does not have yet leave their slot empty.
ActorRegistry init_actor_system(std::shared_ptr<AppHandle> app, boost::asio::any_io_executor ex);

// The body of the start-up task: starts the actor system once and stores the registry.
rt::Task<void> init_actor_registry(std::shared_ptr<AppHandle> app);

// The registry once filled, or the not-initialised text.
[[nodiscard]] std::expected<const ActorRegistry*, std::string> actor_registry();

[[nodiscard]] std::expected<void, std::string> stop_watching(const std::string& target_id);
rt::Task<std::expected<MonitoredRoots, std::string>> request_active_monitors();
[[nodiscard]] std::expected<void, std::string> send_checksum_message(ChecksumMessage message);

namespace testing {
// Lets a test install a registry of its own (the cell is otherwise write-once per process).
void replace_registry(std::optional<ActorRegistry> registry);
void reset_actor_manager();
}  // namespace testing

}  // namespace orvane::actors
