// Stopping the work of a target whose monitoring can no longer go on, and telling the user why:
// the target is gone on the service, its album subscription is refused, or its folder vanished.
// Every failed step is logged and the flow goes on (except without a database pool).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/async/runtime.hpp"
#include "shared/window.hpp"

namespace orvane::logging {
struct MonitoringLogContext;
}

namespace orvane::targets {

struct NotificationFile {
    std::string file_name;
    std::string file_path;
    std::int64_t file_size = 0;
    bool operator==(const NotificationFile&) const = default;
};

struct Notification {
    std::string kind;
    std::vector<NotificationFile> files;
    std::string target_id;
    std::string target_name;
    std::string message;
};

// What the clean-up needs of the program's notification manager (which batches and shows them).
class NotificationSink {
  public:
    virtual ~NotificationSink() = default;
    virtual void add(Notification notification) = 0;
};

// The process-wide manager once the shell installed it; nullptr otherwise.
std::shared_ptr<NotificationSink> get_notification_manager();
void set_notification_manager(std::shared_ptr<NotificationSink> manager);

// How the clean-up stops a target's watch. The actor registry installs it when it is set up;
// until then stopping answers that the actor system is not running.
using StopWatchingHook = std::function<std::expected<void, std::string>(const std::string& target_id)>;
void set_stop_watching_hook(StopWatchingHook hook);

inline constexpr std::string_view kAccessDeniedReason =
    "inscrição do usuário não está confirmada no álbum";

void log_cleanup_failure(const std::string& operation, const std::string& target_id,
                         const std::string& error);

// Soft delete of the target row.
[[nodiscard]] std::expected<void, std::string> mark_target_as_deleted(const std::string& target_id);

// The target no longer exists on the service: soft delete of target and monitoring, waiting
// uploads cancelled, watch stopped, user notified.
void cleanup_target_not_found_now(const std::string& target_id, const std::string& reason);
// The same as a task, the form the upload worker's hook takes.
rt::Task<void> cleanup_target_not_found(std::string target_id, std::string reason);

// Acts only on a target-not-found or "AccessDenied" text; any other error is left alone.
void handle_access_denied(const std::string& target_id, const std::string& error);

void handle_missing_monitored_path(const std::shared_ptr<AppHandle>& app,
                                   const std::string& target_id, const std::string& path);

[[nodiscard]] std::expected<void, std::string> log_monitoring_error(
    const logging::MonitoringLogContext& record);

// The monitoring error record of a folder of the target that cannot be listed: the target's name
// ("Álbum" when it cannot be read) and type ("album" likewise), the folder and the error text.
logging::MonitoringLogContext unreadable_directory_record(const std::string& target_id,
                                                          const std::string& directory,
                                                          const std::string& error_text);
// Writes that record through log_monitoring_error; its outcome is not looked at. Blocking.
void report_unreadable_directory(const std::string& target_id, const std::string& directory,
                                 const std::string& error_text);

// "2026-01-02T03:04:05.123+00:00": RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits.
// The `monitoring:path-not-found` payload, members in alphabetical order.
std::string path_not_found_payload(const std::string& path, const std::string& target_id,
                                   const std::string& target_name, const std::string& timestamp);

}  // namespace orvane::targets
