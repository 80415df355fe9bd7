// Batches what the background services report one file at a time: per kind and per target for
// a window (30 s unless changed), then one translated title and a short message, stored as one
// `notifications` row, sent as one `notification:batch` event and, for finished, discovered and
// failed files, shown as a desktop notification unless the main window has the focus. A row that
// meets a full disk is written once the disk has room again; the event and the desktop
// notification do not wait for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "modules/targets/cleanup.hpp"
#include "platform/notify/notify.hpp"
#include "shared/async/runtime.hpp"
#include "shared/window.hpp"

namespace orvane::notifications {

inline constexpr std::uint64_t kDefaultBatchWindowSecs = 30;

struct NotificationFile {
    std::string name;
    std::string path;
    std::uint64_t size = 0;
};

struct NotificationRequest {
    std::string kind;
    std::vector<NotificationFile> files;
    std::string target_id;
    std::string target_name;
    std::optional<std::string> error_details;
    // The user's database the notification belongs to (absent: the one open when it is stored).
    std::optional<db::DbPool> database;
};

struct PendingBatch {
    std::string kind;
    std::string target_id;
    std::string target_name;
    std::optional<std::string> error_details;
    std::vector<NotificationFile> files;
    std::optional<db::DbPool> database;
};

// The composed content of a flushed batch.
struct NotificationPayload {
    std::string title;
    std::string message;
    std::vector<NotificationFile> files;
    std::vector<std::string> preview;
    std::string target_name;
    std::optional<std::string> error_details;
    std::uint64_t count = 0;
};

// A batch's files with each path once (a file reported twice in one window is one file), at
// its first place with its latest facts; files without a path are all kept.
std::vector<NotificationFile> distinct_files(const std::vector<NotificationFile>& files);
// Title, message and preview of a batch in the current language, over its distinct files.
NotificationPayload compose_payload(const PendingBatch& batch);
// Keys in sorted order; `error_details` only when present.
std::string payload_json(const NotificationPayload& p);
// Whether a batch of this kind is also shown as a desktop notification.
bool shows_desktop_notification(std::string_view kind);

class NotificationManager final : public targets::NotificationSink,
                                  public std::enable_shared_from_this<NotificationManager> {
  public:
    // `notifier` may be null (no desktop notifications on this system).
    NotificationManager(std::shared_ptr<AppHandle> app, std::shared_ptr<platform::Notifier> notifier,
                        bool native_notifications = true);

    // Must run on the run time: the first request of a batch starts its timer task.
    void add_notification(NotificationRequest request);
    // `enqueue_notification`'s hand-off: the request joins its batch from a task of the run
    // time, after every request handed off before it.
    void hand_off(NotificationRequest request);
    void deliver_handoffs();
    // The target clean-up's entry point (kind "error" with its own files and details).
    void add(targets::Notification notification) override;

    std::uint64_t get_batch_window_secs() const { return batch_window_secs_.load(); }
    void set_batch_window_secs(std::uint64_t secs) { batch_window_secs_.store(secs); }

  private:
    rt::Task<void> run_batch_timer(std::string key);
    rt::Task<void> flush_notification_batch(std::string key);

    std::shared_ptr<AppHandle> app_;
    std::shared_ptr<platform::Notifier> notifier_;
    bool native_notifications_;
    std::atomic<bool> no_service_logged_{false};
    std::atomic<std::uint64_t> batch_window_secs_{kDefaultBatchWindowSecs};
    std::mutex pending_mutex_;
    std::map<std::string, PendingBatch> pending_;
    std::mutex scheduled_mutex_;
    std::set<std::string> scheduled_;
    std::mutex handoff_mutex_;
    std::deque<NotificationRequest> handoffs_;
};

// The process-wide manager (also the target clean-up's sink); nullptr before the setup step.
std::shared_ptr<NotificationManager> get_notification_manager();
void set_notification_manager(std::shared_ptr<NotificationManager> manager);

// A producer's report of one file: the target's name is looked up and the request handed to the
// manager from a task of its own; without a manager it is dropped.
void enqueue_notification(std::string kind, std::string file_path, std::string file_name, std::uint64_t file_size,
                          std::string target_id, std::optional<std::string> error_details);

void notify_upload_error(const std::string& file_path, const std::string& file_name, std::uint64_t file_size,
                         const std::string& target_id, const std::string& error);
void notify_invalid_file(const std::string& file_path, const std::string& file_name, std::uint64_t file_size,
                         const std::string& target_id, const std::string& reason);
void notify_duplicate_file(const std::string& file_path, const std::string& file_name, std::uint64_t file_size,
                           const std::string& target_id);
void log_enqueued_batch(const std::string& target_id, std::uint64_t count);

struct DuplicateFile {
    std::string file_path;
    std::string file_name;
    std::string target_id;
    std::uint64_t file_size = 0;
};

// The manual batch's duplicates: one "duplicate" notification per skipped file, in order.
void notify_duplicates_enqueued(const std::vector<DuplicateFile>& duplicates);

}  // namespace orvane::notifications
