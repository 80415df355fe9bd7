// Small statement helpers the stores share: the failed-statement logger, the commit step, the
// row collector of the cancel operation and a few failure texts.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"

namespace orvane::db {

// Logs a failed statement and gives "<context>: <db error>". `metadata_json` is a JSON text
// (rendered as-is in the log line). Busy texts log a warning, others an error.
std::string log_sql_error(std::string_view context, std::string_view db_error,
                          const std::optional<std::string>& metadata_json = std::nullopt);

// "COMMIT"; if the connection is still inside a transaction afterwards, "ROLLBACK" (its own
// failure ignored). The result is the commit's.
[[nodiscard]] std::expected<void, std::string> commit_transaction(sqlite3* db);

struct FileRow {
    std::string file_name;
    std::int64_t file_size = 0;
    std::string file_path;
};

// Reads (text, integer, text) rows until done, or the first row's failure.
[[nodiscard]] std::expected<std::vector<FileRow>, std::string> collect_query_rows(Statement& query);

std::string err_increment_video_count(std::int64_t remote_folder_id, std::string_view db_error,
                                      const std::optional<std::string>& metadata_json);
std::string err_finish_transaction(std::string_view db_error);
std::string err_check_existing_upload(std::string_view db_error);

}  // namespace orvane::db
