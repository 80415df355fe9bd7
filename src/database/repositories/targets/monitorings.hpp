// The shared part of the monitorings repository: status writes, the live look-ups, the soft
// delete and the row mappers of the monitoring listings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "database/repositories/targets/records.hpp"
#include "database/sqlite.hpp"
#include "database/statement_cache.hpp"

namespace orvane::store {

// The target id named by a monitor id: a bare target id, or "album:<id>" / "evento:<id>".
[[nodiscard]] std::expected<std::string, std::string> parse_monitor_id(
    const std::string& monitor_id);

// Changes the row whether it is live or softly deleted; no row is no error.
[[nodiscard]] std::expected<void, std::string> update_monitor_status_by_target(
    const std::string& monitor_id, const std::string& status,
    const std::optional<std::string>& last_error);

[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> get_active_monitoring_id(
    const std::string& target_id);
// The same on the caller's connection and statements.
[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> get_active_monitoring_id(
    db::StatementCache& statements, const std::string& target_id);

[[nodiscard]] std::expected<std::optional<Monitoring>, std::string> get_monitoring_config_by_target(
    const std::string& target_id);

[[nodiscard]] std::expected<void, std::string> mark_monitoring_deleted(
    const std::string& target_id);

[[nodiscard]] std::expected<Monitoring, std::string> map_monitoring_row(const db::Statement& row);
[[nodiscard]] std::expected<MonitoringState, std::string> map_monitoring_state_row(
    const db::Statement& row);
[[nodiscard]] std::expected<TargetStatsRow, std::string> map_target_stats_row(
    const db::Statement& row);

}  // namespace orvane::store
