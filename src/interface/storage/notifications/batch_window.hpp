// How the batch-window commands reach the notification manager: by default the process-wide
// one; tests put their own in its place (an empty access restores the default).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace orvane::ipc::storage {

inline constexpr std::uint64_t kDefaultBatchWindowSecs = 30;
inline constexpr std::uint64_t kMinBatchWindowSecs = 5;
inline constexpr std::uint64_t kMaxBatchWindowSecs = 300;

struct NotificationWindowAccess {
    // The manager's window in seconds, or nothing when there is no manager.
    std::function<std::optional<std::uint64_t>()> get_window_secs;
    // Replaces the window; false when there is no manager.
    std::function<bool(std::uint64_t)> set_window_secs;
};

void set_notification_window_access(NotificationWindowAccess access);

}  // namespace orvane::ipc::storage
