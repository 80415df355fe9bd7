// The running totals behind the monitoring statistics: a small table, monitor_stats_counts,
// that SQLite triggers on files, monitoring_files and uploads keep equal to what the full-scan
// statistics queries would count, so that reading the statistics costs a few rows, not a scan.
//
// One row per (target_id, status), each figure a count (_c) and a byte sum (_b; NULL sizes
// count as 0):
//   files_*      monitoring_files rows that join a files row, by their monitoring_files status;
//                the bytes are files.file_size.
//   monitored_*  uploads with monitoring_id IS NOT NULL, by upload status.
//   linked_*     uploads joined with monitoring_files on (file_id, target_id), once per
//                matching row, by upload status.
// Every insert, delete (cascades included: a file is taken out before its delete runs) and
// update of a column the figures depend on adjusts the rows it touches, in the same statement.
// Rows whose totals fall to zero stay (a target's go with the target). Not covered: a row
// removed by a REPLACE conflict (no delete trigger fires then); nothing in the program uses
// REPLACE on these tables. Cost: each write to those tables runs its trigger's upserts (see
// bench/targets for the figures).
#pragma once

#include <sqlite3.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orvane::db {

inline constexpr std::string_view kMonitorStatsCounts = "monitor_stats_counts";

// The triggers that keep the table, in creation order.
std::span<const std::string_view> monitor_stats_trigger_names();

// Whether the table and every one of its triggers are there, so that the totals can be read.
[[nodiscard]] std::expected<bool, std::string> monitor_stats_counts_ready(sqlite3* db);

// Additive migration, run by create_schema after the tables: when the table or any of its
// triggers is missing, drops what is there and creates the table and every trigger, then fills
// the table from the rows already stored, in one transaction (a savepoint when one is open).
// When all is present, only reads. When a column the totals read is missing (an older file),
// builds nothing and succeeds: the statistics then scan the tables as before.
// Failure: "Erro ao criar monitor_stats_counts: <db error>", with nothing changed.
[[nodiscard]] std::expected<void, std::string> ensure_monitor_stats_counts(sqlite3* db);

}  // namespace orvane::db
