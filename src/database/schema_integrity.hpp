// Bringing an opened user database to the current schema: columns that older files lack,
// outdated status lists (which delete the database), then every missing table, index and trigger.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace orvane::db {

// The one signal that the database files were deleted and the file must be opened again.
inline constexpr std::string_view kDatabaseReset = "DATABASE_RESET";

// Success, kDatabaseReset (after it deleted the files itself), or a text naming the failed step.
// Holds at most one pooled connection at a time and none while the reset runs. Blocking.
[[nodiscard]] std::expected<void, std::string> ensure_schema_integrity(const DbPool& pool,
                                                                       std::string_view user_id);

// No when the statement fails.
bool table_exists(sqlite3* db, std::string_view table);
// `table` must be one of the program's fixed names (it is written into the PRAGMA text).
[[nodiscard]] std::expected<bool, std::string> column_exists(sqlite3* db, std::string_view table,
                                                             std::string_view column);
// Whether the stored CREATE text of `table` holds 'value' (single quotes included).
[[nodiscard]] std::expected<bool, std::string> table_definition_contains(sqlite3* db,
                                                                         std::string_view table,
                                                                         std::string_view value);

}  // namespace orvane::db
