// One upload worker: takes one reserved upload at a time from the queue actor, sends it through
// the transport, records the outcome and reports it. The pool actor starts and stops it through
// its mailbox; the upload sessions are on the board the pool shares with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "actors/upload/metrics_actor.hpp"
#include "actors/upload/queue_actor.hpp"
#include "actors/upload/services.hpp"
#include "actors/upload/session_board.hpp"
#include "database/repositories/upload_sessions/upload_sessions.hpp"

namespace orvane::actors {

struct WorkerStart {};
struct WorkerStop {};
using WorkerMessage = std::variant<WorkerStart, WorkerStop>;
using WorkerMailbox = rt::Mailbox<WorkerMessage>;

inline constexpr std::chrono::milliseconds kWorkerIdlePause{800};

// Keep-alive tasks of transfers still running (read by tests: a finished upload leaves none).
std::size_t upload_keep_alives_running();

// "target_not_found", "http", "timeout", "network", "file" or "unknown" for a failure text.
std::string upload_error_type(std::string_view error);

class WorkerActor {
public:
    WorkerActor(std::uint64_t worker_id, WorkerMailbox::Receiver receiver, QueueMailbox::Sender queue,
                MetricsMailbox::Sender metrics, std::shared_ptr<UploadSessionBoard> sessions = nullptr);

    rt::Task<void> run();

    std::uint64_t worker_id() const { return worker_id_; }

    // Success, or the failure text handed to the loop's error handler.
    rt::Task<void> process_and_settle(const db::ClaimedUpload& upload);
    rt::Task<std::expected<void, std::string>> process_upload(const db::ClaimedUpload& upload);

    // Business log entry of one worker event; failures are logged, never returned.
    static void log_upload_event(const db::ClaimedUpload& upload, const std::string& event_type,
                                 const std::string& level_word, const std::optional<std::string>& error,
                                 std::optional<std::int64_t> duration, std::optional<std::int64_t> speed);
    // The upload came from a database that is no longer the open one.
    void log_other_database(const db::ClaimedUpload& upload, std::string_view when) const;
    // One upload_metrics row tied to the session current as it is written; skipped without one.
    void record_upload_metric(const db::ClaimedUpload& upload, const std::string& started_at,
                              const std::string& ended_at, std::int64_t duration_ms, std::int64_t bytes,
                              double speed, const std::string& status, const std::optional<std::string>& error) const;

private:
    // The values and message of one event's entry; absent (after its warning) for an unknown type.
    static std::optional<std::pair<UploadLogDetails, std::string>> upload_log_entry(
        const db::ClaimedUpload& upload, const std::string& event_type, const std::string& level_word,
        const std::optional<std::string>& error, std::optional<std::int64_t> duration,
        std::optional<std::int64_t> speed);
    static void note_upload_log_written(const std::expected<void, std::string>& written);
    // The row without its session, which is read when it is written.
    db::UploadMetric upload_metric(const db::ClaimedUpload& upload, const std::string& started_at,
                                   const std::string& ended_at, std::int64_t duration_ms, std::int64_t bytes,
                                   double speed, const std::string& status,
                                   const std::optional<std::string>& error) const;
    // The session of the upload's own database, opened there when it has none (blocking).
    std::expected<std::string, std::string> session_for(const db::ClaimedUpload& upload) const;
    // The first upload of a database opens its session as it starts, so that its metric row has
    // a session to go to however soon it ends.
    rt::Task<void> open_session_if_none(const db::ClaimedUpload& upload);
    // Applies a mailbox message; false when it was Stop.
    bool apply(const WorkerMessage& m);
    rt::Task<void> handle_error(const db::ClaimedUpload& upload, const std::string& error);
    // `unwritten`: the stored message, when the "failed" row could not be written.
    std::expected<void, std::string> record_failure(const db::ClaimedUpload& upload, const std::string& error,
                                                    const std::string& started_at, std::int64_t duration_ms,
                                                    std::optional<std::pair<std::string, std::string>>& unwritten);
    // A "failed" write that met a full or busy disk, written again until it lands.
    static rt::Task<std::expected<void, std::string>> fail_again(const db::ClaimedUpload& upload, std::string message,
                                                                 std::string error);
    // The "done" write that failed after the file was stored and registered: written again until
    // it lands, then the rows that tell of it.
    rt::Task<std::expected<void, std::string>> complete_again(const db::ClaimedUpload& upload, std::int64_t remote_id,
                                                              const std::string& started_at,
                                                              std::chrono::steady_clock::time_point start,
                                                              std::string error);
    rt::Task<std::expected<void, std::string>> record_success(const db::ClaimedUpload& upload, std::int64_t remote_id,
                                                              const std::string& started_at,
                                                              std::chrono::steady_clock::time_point start);
    // The completion and each row it is told by in transactions of their own.
    std::expected<void, std::string> record_success_alone(const db::ClaimedUpload& upload, std::int64_t remote_id,
                                                          const std::string& started_at,
                                                          std::chrono::steady_clock::time_point start);
    // What follows a completion written on its own: notices, log entry, metric row.
    std::expected<void, std::string> finish_success_alone(const db::ClaimedUpload& upload,
                                                          const std::string& started_at,
                                                          std::chrono::steady_clock::time_point start);
    void log_success(const db::ClaimedUpload& upload, std::int64_t remote_id) const;
    // The "upload.started" entry on its way: queued in the shared write batches before the
    // transfer starts, committed while it runs. The outcome's rows wait for it (`settle`).
    struct StartedLog {
        std::optional<rt::OneShot<bool>::Receiver> committed;
        std::function<void()> told;  // its outcome noted, once committed
    };
    // Nothing when the file is gone; its look and the entry take one trip to the blocking pool.
    rt::Task<std::optional<StartedLog>> log_started_if_present(const db::ClaimedUpload& upload);
    static rt::Task<void> settle(StartedLog& started);
    // The "completed" notification and the sample for the throughput figures.
    void announce_success(const db::ClaimedUpload& upload, std::int64_t duration_ms);

    std::uint64_t worker_id_;
    WorkerMailbox::Receiver receiver_;
    QueueMailbox::Sender queue_;
    MetricsMailbox::Sender metrics_;
    std::shared_ptr<UploadSessionBoard> sessions_;
};

}  // namespace orvane::actors
