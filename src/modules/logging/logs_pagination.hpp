// Pages and counts over the business log (`logs`): the upload-event page, its counts, clearing
// the upload events, the event types, and the filtered listing over every row with the target's
// name and the file's path joined in. Blocking; the failure texts are the commands' own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "modules/logging/log_queries.hpp"
#include "shared/records/business_log.hpp"
#include "shared/records/query_params.hpp"

namespace orvane::logging {

struct UploadLogsPage {
    std::vector<records::Log> logs;
    std::int64_t total = 0;
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    std::int64_t total_pages = 0;
};

// Upload events (event type LIKE 'upload%'), newest first; `status` filters on the level it
// maps to. A page size of 0 or less answers no rows and 0 pages.
[[nodiscard]] std::expected<UploadLogsPage, std::string> upload_logs_page(
    sqlite3* db, std::int64_t page, std::int64_t page_size,
    const std::optional<std::string>& target_id, const std::optional<std::string>& status);

struct UploadLogStats {
    std::int64_t total = 0;
    std::int64_t success = 0;
    std::int64_t errors = 0;
    std::int64_t warnings = 0;
};

// The failure is the database's text alone.
[[nodiscard]] std::expected<UploadLogStats, std::string> upload_log_stats(
    sqlite3* db, const std::optional<std::string>& target_id);

// Deletes every upload event; the failure is the database's text alone.
[[nodiscard]] std::expected<std::int64_t, std::string> clear_upload_logs(sqlite3* db);

// The distinct non-empty event types of every row, in byte order.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> log_event_types(sqlite3* db);

struct LogsPaginatedResult {
    std::vector<LogPageRow> items;
    std::int64_t total = 0;
    std::uint64_t page = 0;
    std::uint64_t per_page = 0;
    std::uint64_t total_pages = 0;
};

[[nodiscard]] std::expected<LogsPaginatedResult, std::string> query_logs_paginated(
    sqlite3* db, const records::LogsQueryParams& params);

std::string to_json_text(const UploadLogsPage& page);
std::string to_json_text(const UploadLogStats& stats);
std::string to_json_text(const LogsPaginatedResult& result);

}  // namespace orvane::logging
