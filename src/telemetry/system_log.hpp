// System-log entries: the back end's warnings and errors (built by DbLogLayer) and the front
// end's entries (save_system_logs), stored as rows of `system_logs`.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/log.hpp"
#include "shared/records/system_log_entry.hpp"

namespace orvane::db {
class PoolState;
}

namespace orvane::telemetry {

// The optional parts of an entry, shared with the front end's records.
using ContextInfo = records::ContextInfo;
using ErrorInfo = records::ErrorInfo;

struct LogEntry {
    std::string timestamp;
    std::int32_t level = 0;
    std::string message;
    std::optional<nlohmann::json> metadata;  // an object keeps its keys in byte order
    std::optional<std::string> user_id;
    std::optional<std::string> correlation_id;
    std::optional<ContextInfo> context;
    std::optional<ErrorInfo> error;
    // The database of the work that raised it (see db::owning_database); none: the file only.
    std::shared_ptr<db::PoolState> database;
};

// Where a line raised now belongs (db::owning_database), or nothing.
std::shared_ptr<db::PoolState> log_destination();

// The metadata key that carries the event's full target.
inline constexpr std::string_view kTargetKey = "log_target";
inline constexpr std::size_t kSystemLogChannelCapacity = 1000;

// The entry DbLogLayer makes of one event, or nothing when the event is not kept (below WARN
// or matched by a drop rule).
std::optional<LogEntry> build_log_entry(const log::Event& event);

// Bounded FIFO, many senders, one receiver: a send waits while the channel is full.
class SystemLogChannel {
  public:
    explicit SystemLogChannel(std::size_t capacity = kSystemLogChannelCapacity)
        : capacity_(capacity) {}

    // Waits for room; false (entry dropped) when the receiver is gone or the channel closed.
    bool send(LogEntry entry);
    // Waits for the next entry; nothing once the channel is closed and empty.
    std::optional<LogEntry> receive();
    // Ends the sending side: waiting senders give up, the receiver drains and stops.
    void close();
    void close_receiver();

    std::size_t size() const;
    std::size_t waiting_senders() const;
    // Waits until the queue is empty and the receiver is back waiting for the next entry (so
    // the last one taken has been handled), at most `bound`; false when time ran out.
    bool wait_drained(std::chrono::milliseconds bound);

  private:
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<LogEntry> queue_;
    std::size_t waiting_ = 0;
    bool receiver_waiting_ = false;
    bool closed_ = false;
    bool receiver_gone_ = false;
    std::condition_variable drained_;
};

class DbLogLayer {
  public:
    explicit DbLogLayer(std::shared_ptr<SystemLogChannel> channel) : channel_(std::move(channel)) {}
    void on_event(const log::Event& event);

  private:
    std::shared_ptr<SystemLogChannel> channel_;
};

// Marks the calling thread as the database log writer: DbLogLayer ignores its events, so the
// writer never feeds (or waits on) its own channel.
void mark_db_writer_thread();
bool on_db_writer_thread();

}  // namespace orvane::telemetry
