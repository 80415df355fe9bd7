// Activity sessions: opened by the first recorded activity, kept alive by each one, ended when
// the next activity finds the session idle for longer than its time-out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::db {

struct ActivitySession {
    std::string id;
    std::string started_at;
    std::optional<std::string> ended_at;
    bool is_active = true;
    std::string last_activity_at;
    std::int64_t inactivity_timeout_minutes = 15;
    bool operator==(const ActivitySession&) const = default;
};

// {"id":...,"started_at":...,"ended_at":null,...} in field order.
std::string to_json(const ActivitySession& session);

[[nodiscard]] std::expected<ActivitySession, std::string> create_session();
[[nodiscard]] std::expected<void, std::string> touch_session(std::string_view session_id);
[[nodiscard]] std::expected<ActivitySession, std::string> get_or_create_active_session();

}  // namespace orvane::db
