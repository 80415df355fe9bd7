// Reading and pruning the business log (`logs`) and the system log (`system_logs`): the page
// filter, the row mappers, the age clean-ups and the counts of the start-up report.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shared/records/business_log.hpp"
#include "shared/records/query_params.hpp"

namespace orvane::db {
class DbPool;
}

namespace orvane::logging {

struct LogsFilter {
    std::string where;  // "" or "WHERE ..."
    std::vector<std::string> params;
};

// Date bounds compare parsed date-times, never raw text (stored times carry a "T" and a
// fraction). A bare "YYYY-MM-DD" upper bound covers that whole day.
// True for a date with no time of day ("YYYY-MM-DD").
bool is_bare_date(const std::string& s);

LogsFilter build_logs_filter(const records::LogsQueryParams& params);

struct LogPageRow {
    std::string id;
    std::string event_type;
    std::string level;
    std::string message;
    std::optional<std::string> details;
    std::optional<std::string> target_id;
    std::optional<std::string> target_name;
    std::optional<std::int64_t> file_id;
    std::optional<std::string> file_path;
    std::optional<std::string> file_name;
    std::optional<std::string> upload_id;
    std::optional<std::int64_t> monitoring_id;
    std::optional<std::string> notification_id;
    std::string created_at;
    bool operator==(const LogPageRow&) const = default;
};

// Column conversion failures read "Invalid column type Null at index: 3, name: message".
[[nodiscard]] std::expected<LogPageRow, std::string> map_log_row_paginated(sqlite3_stmt* row);
// id, event_type, level, message, details, target_id, file_id, upload_id, monitoring_id,
// notification_id, created_at. A NULL target_id (its target deleted) reads as "".
[[nodiscard]] std::expected<records::Log, std::string> map_log_row(sqlite3_stmt* row);
std::string invalid_details_column_error();

[[nodiscard]] std::expected<std::int64_t, std::string> cleanup_old_logs_by_days(std::int64_t days);

struct LogsStats {
    std::int64_t total = 0;
    std::int64_t errors = 0;
    std::int64_t warnings = 0;
    std::int64_t total_size_bytes = 0;
    bool operator==(const LogsStats&) const = default;
};
[[nodiscard]] std::expected<LogsStats, std::string> get_log_counts();

struct SystemLogRow {
    std::string id;
    std::string timestamp;
    std::int32_t level = 0;
    std::string message;
    std::optional<std::string> correlation_id;
    std::optional<std::string> user_id;
    std::optional<std::string> error_name;
    std::optional<std::string> error_message;
    std::optional<std::string> error_stack;
    std::optional<std::string> context_service;
    std::optional<std::string> context_function;
    std::optional<std::string> context_file;
    std::optional<std::int32_t> context_line;
    std::optional<std::string> metadata;
    std::string created_at;
    bool operator==(const SystemLogRow&) const = default;
};

[[nodiscard]] std::expected<SystemLogRow, std::string> map_system_log_row(sqlite3_stmt* row);
[[nodiscard]] std::expected<std::int64_t, std::string> cleanup_old_system_logs_by_age(
    const db::DbPool& pool, std::int64_t days);

}  // namespace orvane::logging
