/*
 * Builds the actors, joins them by their mailboxes, and publishes the resulting set of senders
 * through one atomic pointer. init_actor_registry is the way in: it lets one caller past a flag,
 * has init_actor_system create the actors on the current executor, and stores the registry. From
 * then on stop_watching, request_active_monitors and send_checksum_message load the pointer and
 * post to a mailbox, and before that they return the not-initialised error. Stored registries are
 * not freed, which is why plain pointers to them can be handed out and kept across suspensions.
 */
#include "actors/registry.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "actors/monitoring/checksum_store.hpp"
#include "actors/monitoring/coordinator/coordinator.hpp"
#include "actors/monitoring/folder/folder_actor.hpp"
#include "actors/monitoring/sync/sync_actor.hpp"
#include "actors/monitoring/discovery/discovery_actor.hpp"
#include "actors/upload/pool_actor.hpp"
#include "modules/targets/cleanup.hpp"
#include "shared/log.hpp"

namespace orvane::actors {
namespace {

constexpr std::string_view kRegistryLogTarget = "app::actors::registry";

// Written once by the start-up task, then only read.
std::atomic<const ActorRegistry*> g_registry{nullptr};
// Separate from g_registry because it is claimed before the actors are built, while the pointer is
// set only after that.
std::atomic<bool> g_actor_manager{false};

// Tests may replace the cell; the replaced registries stay alive (readers hold raw pointers).
std::mutex g_storage_mutex;
// Never destroyed: the registry lives as long as the process, and its senders must not wake
// actors of a run time that has already gone at exit.
std::vector<std::unique_ptr<ActorRegistry>>& storage() {
    static auto* s = new std::vector<std::unique_ptr<ActorRegistry>>();
    return *s;
}

// The target clean-up stops watches through the registry once one is set.
void install_hooks() { targets::set_stop_watching_hook(&stop_watching); }

// The registry is complete in storage before the release store, and readers load with acquire, so
// whoever sees the pointer also sees the filled senders. Growth of the vector moves only the
// unique_ptrs, so earlier registries keep their address.
bool store_once(ActorRegistry registry) {
    std::lock_guard lock(g_storage_mutex);
    if (g_registry.load(std::memory_order_acquire)) return false;
    storage().push_back(std::make_unique<ActorRegistry>(std::move(registry)));
    g_registry.store(storage().back().get(), std::memory_order_release);
    install_hooks();
    return true;
}

// The coordinator's two requests to the discovery actor; the scan's answer is handed back in
// the coordinator's own form.
DiscoveryLink discovery_link(rt::Mailbox<DiscoveryMessage>::Sender discovery, boost::asio::any_io_executor ex) {
    // Both functions hold copies of the sender and the executor, so the link does not depend on
    // this call's arguments staying alive.
    DiscoveryLink link;
    link.start_scan = [discovery, ex](std::string target_id, std::string root_path, bool include_subdirs,
                                      rt::OneShot<ScanOutcome>::Sender reply) {
        auto [result_tx, result_rx] = rt::OneShot<ScanResult>::make();
        StartScan request{std::move(target_id), std::move(root_path), std::move(result_tx), include_subdirs};
        // On a closed mailbox no forwarding task is started and false is returned; the coordinator
        // gets no outcome through reply.
        if (!discovery.send(std::move(request))) return false;
        // The callable is handed to spawn rather than the task it makes, because a lambda
        // coroutine reads its captures from the closure, which must outlive it. The shared pointer
        // gives the non-mutable lambda a sender it can still send on, and copies of the callable
        // share that one sender.
        auto forward = [result_rx, reply = std::make_shared<rt::OneShot<ScanOutcome>::Sender>(
                                       std::move(reply))]() -> rt::Task<void> {
            auto result = co_await result_rx.wait();
            if (!result) co_return;  // dropped unanswered: the coordinator's wait sees nothing
            // Copied field by field: a field added to ScanResult reaches the coordinator only when
            // it is also added to ScanOutcome and copied here.
            ScanOutcome out;
            out.success = result->success;
            out.error = result->error;
            out.duration_ms = result->duration_ms;
            out.process_file_duration_ms = result->process_file_duration_ms;
            out.folder_cache_duration_ms = result->folder_cache_duration_ms;
            out.files_found = result->files_found;
            out.files_sent_to_checksum = result->files_sent_to_checksum;
            out.files_skipped = result->files_skipped;
            out.folders_found = result->folders_found;
            out.folders_cached = result->folders_cached;
            out.slow_files_gt_10ms = result->slow_files_gt_10ms;
            out.slow_files_gt_50ms = result->slow_files_gt_50ms;
            out.slow_files_gt_100ms = result->slow_files_gt_100ms;
            for (const auto& d : result->slow_directories)
                out.slow_directories.push_back({d.path, d.duration_ms, d.files_found, d.folders_found});
            reply->send(std::move(out));
        };
        rt::spawn(ex, std::move(forward), "scan answer");
        return true;
    };
    // True means only that the request entered the mailbox; whether the watch really started is
    // not reported back.
    link.start_watching = [discovery](std::string target_id, std::string root_path, bool include_subdirs) {
        StartWatching request{std::move(target_id), std::move(root_path), include_subdirs};
        return discovery.send(std::move(request));
    };
    return link;
}

}  // namespace

// Each actor is built after the mailboxes whose senders it takes: discovery needs checksum_tx, the
// pool needs queue_tx and metrics_tx, and the coordinator needs sync_tx and discovery_tx. Moving a
// block up past one of these breaks the wiring.
ActorRegistry init_actor_system(std::shared_ptr<AppHandle> app, boost::asio::any_io_executor ex) {
    ActorRegistry registry;
    // Fixed order: folder, checksum, discovery, sync, metrics, queue, pool, then the coordinator.
    auto [folder_tx, folder_rx] = rt::Mailbox<FolderMessage>::make();
    auto folder = std::make_shared<FolderActor>(std::move(folder_rx));
    // The captured shared pointer keeps the actor alive for as long as its run coroutine needs it,
    // after this function has returned.
    rt::spawn(ex, [folder]() { return folder->run(); }, "folder actor");
    auto [checksum_tx, checksum_rx] = rt::Mailbox<ChecksumMessage>::make();
    rt::spawn(ex, monitoring::run_checksum_actor(std::move(checksum_rx), monitoring::database_checksum_store()),
              "checksum actor");
    auto [discovery_tx, discovery_rx] = monitoring::DiscoveryMailbox::make();
    // Discovery also receives a sender to its own mailbox, as the pool does below, so that each
    // can post messages to itself.
    auto discovery =
        std::make_shared<monitoring::DiscoveryActor>(app, std::move(discovery_rx), checksum_tx, discovery_tx);
    rt::spawn(ex, [discovery]() { return discovery->run(); }, "discovery actor");
    auto [sync_tx, sync_rx] = rt::Mailbox<SyncMessage>::make();
    auto sync = std::make_shared<SyncActor>(app, std::move(sync_rx));
    rt::spawn(ex, [sync]() { return sync->run(); }, "sync actor");
    auto [metrics_tx, metrics_rx] = MetricsMailbox::make();
    rt::spawn(ex, [actor = std::make_shared<MetricsActor>(std::move(metrics_rx))]() { return actor->run(); },
              "metrics actor");
    auto [queue_tx, queue_rx] = QueueMailbox::make();
    rt::spawn(ex, [actor = std::make_shared<QueueActor>(std::move(queue_rx))]() { return actor->run(); },
              "queue actor");
    auto [pool_tx, pool_rx] = PoolMailbox::make();
    auto pool = std::make_shared<PoolActor>(ex, std::move(pool_rx), pool_tx, queue_tx, metrics_tx);
    rt::spawn(ex, [pool]() { return pool->run(); }, "pool actor");
    // The coordinator gets no mailbox or task here; it is a shared object that reaches discovery
    // through the two functions of the link.
    registry.coordinator = std::make_shared<MonitoringCoordinator>(app, sync_tx, discovery_link(discovery_tx, ex));
    registry.sync_sender = sync_tx;
    registry.folder_sender = folder_tx;
    registry.discovery_sender = discovery_tx;
    registry.checksum_sender = checksum_tx;
    registry.pool_sender = pool_tx;
    registry.queue_sender = queue_tx;
    registry.metrics_sender = metrics_tx;
    return registry;
}

rt::Task<void> init_actor_registry(std::shared_ptr<AppHandle> app) {
    log::info(kRegistryLogTarget, "[ActorRegistry] - inicializando...");
    std::string error;
    // exchange returns the earlier value, so of several callers only the first sees false and
    // builds actors. The flag stays set afterwards, even when storing the registry fails.
    if (g_actor_manager.exchange(true)) {
        error = "ActorManager já foi inicializado";
    } else {
        // The actors run on the executor of the coroutine that awaits this start-up.
        auto registry = init_actor_system(std::move(app), co_await boost::asio::this_coro::executor);
        if (!store_once(std::move(registry))) error = "ActorRegistry já foi inicializado";
    }
    // Failure is only logged, as the task returns nothing. Callers notice a registry that was
    // never stored through the error of actor_registry.
    if (!error.empty())
        log::error(kRegistryLogTarget, "[Main] - deu erro ao iniciar os actors",
                   {{"error", error}});
}

// The pointer stays valid for the rest of the process, even if a test installs another registry in
// the meantime.
std::expected<const ActorRegistry*, std::string> actor_registry() {
    const ActorRegistry* r = g_registry.load(std::memory_order_acquire);
    if (!r) return std::unexpected(std::string(kRegistryNotInitialized));
    return r;
}

// Success means the request was queued, not that the watch has ended. install_hooks also registers
// this function with the target clean-up, so it must keep a signature that hook accepts.
std::expected<void, std::string> stop_watching(const std::string& target_id) {
    auto r = actor_registry();
    if (!r) return std::unexpected(r.error());
    if (!(*r)->discovery_sender) return std::unexpected("DiscoveryActor channel não disponível");
    if (!(*r)->discovery_sender->send(StopWatching{target_id}))
        return std::unexpected(fmt::format("Erro ao enviar StopWatching: {}", rt::kChannelClosed));
    return {};
}

// Can fail at four points, each with its own text: no registry, no discovery sender, a closed
// mailbox, and a reply that never comes. Only the last is found out after a suspension.
rt::Task<std::expected<MonitoredRoots, std::string>> request_active_monitors() {
    using Result = std::expected<MonitoredRoots, std::string>;
    auto r = actor_registry();
    if (!r) co_return Result(std::unexpect, r.error());
    if (!(*r)->discovery_sender) co_return Result(std::unexpect, "DiscoveryActor channel não disponível");
    auto [reply_tx, reply_rx] = rt::OneShot<MonitoredRoots>::make();
    if (!(*r)->discovery_sender->send(GetActiveMonitors{std::move(reply_tx)}))
        co_return Result(std::unexpect, fmt::format("Erro ao enviar GetActiveMonitors: {}", rt::kChannelClosed));
    auto answer = co_await reply_rx.wait();
    // Empty when the reply sender was dropped without an answer, for instance because the actor
    // ended with the request still waiting.
    if (!answer)
        co_return Result(std::unexpect,
                         fmt::format("Erro ao receber resposta de GetActiveMonitors: {}", rt::kChannelClosed));
    co_return Result(std::move(*answer));
}

// Takes the message by value and moves it into the mailbox; on an error it is not handed back, so
// a caller that wants to retry needs its own copy.
std::expected<void, std::string> send_checksum_message(ChecksumMessage message) {
    auto r = actor_registry();
    if (!r) return std::unexpected(r.error());
    if (!(*r)->checksum_sender) return std::unexpected("ChecksumActor channel não disponível");
    if (!(*r)->checksum_sender->send(std::move(message)))
        return std::unexpected(fmt::format("Erro ao enviar ChecksumMessage: {}", rt::kChannelClosed));
    return {};
}

namespace testing {
void replace_registry(std::optional<ActorRegistry> registry) {
    std::lock_guard lock(g_storage_mutex);
    if (!registry) {
        // Clearing resets only the pointer. The old registry stays in storage, and the clean-up
        // hook stays installed but now gets the not-initialised error.
        g_registry.store(nullptr, std::memory_order_release);
        return;
    }
    storage().push_back(std::make_unique<ActorRegistry>(std::move(*registry)));
    g_registry.store(storage().back().get(), std::memory_order_release);
    install_hooks();
}
// Reopens only the start-up flag. For a second init_actor_registry to store its result, the
// pointer must be cleared too, through replace_registry with no value.
void reset_actor_manager() { g_actor_manager.store(false); }
}  // namespace testing

}  // namespace orvane::actors
