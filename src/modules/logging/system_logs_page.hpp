// The system log (`system_logs`) as the front end reads and feeds it: one filtered page with a
// full-text search, and a batch of entries stored all or nothing. Blocking; the failure texts
// are the commands' own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "modules/logging/log_queries.hpp"
#include "shared/records/query_params.hpp"
#include "telemetry/system_log.hpp"

namespace orvane::logging {

struct SystemLogsPage {
    std::vector<SystemLogRow> items;
    std::int64_t page = 0;
    std::int64_t per_page = 0;
    std::int64_t total = 0;
    std::int64_t total_pages = 0;
};

// `per_page` is held to 1..500 and `page` to 1..max(total_pages, 1). Date bounds compare parsed
// date-times; a bare-date upper bound covers its whole day.
[[nodiscard]] std::expected<SystemLogsPage, std::string> query_system_logs_paginated(
    sqlite3* db, const records::SystemLogsQueryParams& params);

// Every entry or none: the front end sends a failed batch again whole.
[[nodiscard]] std::expected<void, std::string> save_system_log_batch(
    sqlite3* db, std::vector<telemetry::LogEntry> entries);

std::string to_json_text(const SystemLogsPage& page);

}  // namespace orvane::logging
