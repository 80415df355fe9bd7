// The tables, indexes, full-text tables and triggers of a user's database, one creation batch
// per group, in the fixed order the schema pass runs them. Every CREATE carries IF NOT EXISTS.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orvane::db {

struct SchemaBatch {
    std::string_view name;  // "targets", "notifications_fts", ...
    std::string_view sql;   // multi-statement text, run as one batch
};

// The 24 batches in creation order.
std::span<const SchemaBatch> schema_batches();

// Runs every batch in order on `db` (no transaction). Failure: "Erro ao criar <name>: <db error>"
// for the first failing batch; the batches before it stay applied. Then the monitoring
// statistics' totals (database/monitor_counts.hpp), whose failure is only logged.
[[nodiscard]] std::expected<void, std::string> create_schema(sqlite3* db);

// Runs one batch by name (for the schema pass and tests); unknown names fail.
[[nodiscard]] std::expected<void, std::string> run_schema_batch(sqlite3* db, std::string_view name);

}  // namespace orvane::db
