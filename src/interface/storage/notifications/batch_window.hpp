// How the batch-window commands reach the process-wide notification manager. The start-up
// wiring fills this once the manager exists; an empty access means "no manager".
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
