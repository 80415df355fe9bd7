// Owns the upload workers: starts and stops them, sizes their number from the queue every
// 3 seconds, keeps upload sessions, and answers the tray's metrics request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "actors/messages.hpp"
#include "actors/upload/metrics_actor.hpp"
#include "actors/upload/queue_actor.hpp"
#include "actors/upload/session_board.hpp"
#include "actors/upload/worker_actor.hpp"

namespace orvane::actors {

struct PoolMetrics {
    std::uint64_t workers = 0;
    std::uint64_t active_now = 0;
    std::uint64_t queue_size = 0;
    std::uint64_t uploaded_files = 0;
    std::uint64_t uploaded_bytes = 0;
    std::uint64_t uptime_secs = 0;
    std::uint64_t total_sent = 0;
    std::uint64_t total_bytes = 0;
    double files_per_min = 0.0;
    double throughput_mbps = 0.0;
    double utilization_percent = 0.0;
    double cpu_usage = 0.0;
    double ram_usage = 0.0;
    std::uint64_t max_workers_by_throughput = 0;
    double throttle_factor = 1.0;
};

struct GetMetrics {
    rt::OneShot<PoolMetrics>::Sender reply;
};
// The 3-second tick, posted by the pool's own ticker (one at most waiting).
struct PoolTick {};

struct PoolMessage : std::variant<GetMetrics, PoolTick> {
    using variant::variant;
};
using PoolMailbox = rt::Mailbox<PoolMessage>;

inline constexpr std::chrono::seconds kPoolTickInterval{3};

// Workers wanted for a queue size (before the min/max bounds).
std::uint64_t workers_for_queue(std::uint64_t queue_size);

class PoolActor {
public:
    static constexpr std::uint64_t kMinWorkers = 2;
    static constexpr std::uint64_t kMaxWorkers = 100;

    // Closes orphan sessions (logged on failure) and builds the state.
    PoolActor(asio::any_io_executor ex, PoolMailbox::Receiver receiver, PoolMailbox::Sender self,
              QueueMailbox::Sender queue, MetricsMailbox::Sender metrics);

    rt::Task<void> run();

    std::uint64_t scale_workers(std::uint64_t target);
    // Reads the queue size and the uploads being sent, then runs pool_tick.
    rt::Task<void> tick();
    // in_flight: uploads in "uploading"; the busy period lasts until the queue and these are
    // both empty and no worker is still writing an upload's outcome.
    void pool_tick(std::uint64_t queue_size, std::uint64_t in_flight);
    rt::Task<PoolMetrics> get_metrics();

    // Read by tests.
    std::vector<std::uint64_t> worker_ids() const;
    // The session of the database open now, as the last pass left it.
    const std::optional<std::string>& current_session_id() const { return current_session_id_; }
    std::vector<std::uint64_t> worker_snapshots() const;
    // The sessions as the workers see them.
    const std::shared_ptr<UploadSessionBoard>& sessions() const { return sessions_; }
    std::uint64_t current_workers() const { return current_workers_; }

private:
    struct WorkerEntry {
        std::uint64_t id;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    // A session the pool has seen open, with the worker counts of the passes since.
    struct SeenSession {
        std::string id;
        std::vector<std::uint64_t> snapshots;
    };
    rt::Task<void> ticker();
    // Closes the sessions a previous user's database still has open, once they are quiet.
    void end_sessions_of_other_databases(std::uint64_t generation);
    // The queue of the database open now has drained: failed uploads back to the queue, its
    // session closed. False when an upload of it began writing its outcome meanwhile.
    bool end_busy_period(std::uint64_t generation, bool taken_up);
    // Writes the totals of a session taken off the board into its own database.
    void close_session(const UploadSessionBoard::Session& session);

    asio::any_io_executor ex_;
    PoolMailbox::Receiver receiver_;
    PoolMailbox::Sender self_;
    QueueMailbox::Sender queue_;
    MetricsMailbox::Sender metrics_;
    std::vector<WorkerEntry> worker_tasks_;
    std::map<std::uint64_t, WorkerMailbox::Sender> worker_mailboxes_;
    // By database generation; a previous user's stays until its session is closed.
    std::map<std::uint64_t, SeenSession> seen_sessions_;
    std::optional<std::string> current_session_id_;
    std::shared_ptr<UploadSessionBoard> sessions_ = std::make_shared<UploadSessionBoard>();
    std::chrono::steady_clock::time_point start_instant_;
    std::uint64_t current_workers_ = 1;
    bool was_idle_ = true;
    std::shared_ptr<std::atomic<bool>> tick_pending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace orvane::actors
