// Monitoring statistics: how far the discovered files of one target, or of every monitoring,
// have come. Read only.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/repositories/targets/records.hpp"

namespace orvane::store {

// All zeros when the target has no live monitoring.
[[nodiscard]] std::expected<MonitorStats, std::string> get_monitor_stats(
    const std::string& target_id);
[[nodiscard]] std::expected<MonitorStats, std::string> get_all_monitor_stats();
[[nodiscard]] std::expected<ActiveUploadCounts, std::string> get_all_active_uploads();

// The full-scan statement (per target with ?1, or over all targets) that the totals replace;
// still used on a file without the totals. For comparisons in benchmarks.
std::string_view monitor_stats_scan_sql(bool all_targets);

// Runs a statistics statement (one text parameter, or none) and reads its fourteen columns.
[[nodiscard]] std::expected<MonitorStats, std::string> query_monitor_stats_row(
    sqlite3* conn, std::string_view sql, const std::optional<std::string>& target_id);

}  // namespace orvane::store
