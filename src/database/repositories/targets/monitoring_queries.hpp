// The monitoring rows as the monitoring commands read and write them: listings, the whole-record
// save, the folder and flag changes, the folder picker's and the start's upserts, and the live
// active rows that the folder overlap check compares against.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/repositories/targets/records.hpp"

namespace orvane::store {

// Every live monitoring with its target, newest first, with the two derived file counters.
[[nodiscard]] std::expected<std::vector<Monitoring>, std::string> list_live_monitorings();

// Stores the whole record in the target's row, or inserts one. A softly deleted row is revived
// as a fresh row with the sent values (the one-row-per-target rule would refuse an insert).
[[nodiscard]] std::expected<void, std::string> save_monitoring_record(const Monitoring& m);

// A changed path clears the bookmark pair; nothing given runs no statement.
[[nodiscard]] std::expected<void, std::string> update_monitoring_config(
    const std::string& target_id, const std::optional<std::string>& watch_path,
    std::optional<bool> watch_subdirs);

// The target ids of every row, softly deleted ones included.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_all_monitoring_targets();
// Removes every row for good (monitoring files go with them; uploads and logs keep theirs).
[[nodiscard]] std::expected<void, std::string> delete_all_monitorings();

[[nodiscard]] std::expected<std::vector<MonitoringState>, std::string> list_monitoring_states();

// One element per listed id that exists in `targets`.
[[nodiscard]] std::expected<std::vector<TargetStatsRow>, std::string> get_targets_stats(
    const std::vector<std::string>& target_ids);

// The folder picker's write: the live row takes the folder and flag (bookmark cleared); without
// one a "stopped" row is created, or a softly deleted row revived as such.
[[nodiscard]] std::expected<void, std::string> upsert_selected_folder(const std::string& target_id,
                                                                      const std::string& root_path,
                                                                      bool include_subdirs);

// The start's write: the target's row takes the folder and flag (the bookmark kept for the same
// path), or an "active" row is created; a softly deleted row is revived as "active".
// Returns the monitoring id.
[[nodiscard]] std::expected<std::int64_t, std::string> upsert_started_monitoring(
    const std::string& target_id, const std::string& root_path, bool include_subdirs);

struct ActiveMonitoringRow {
    std::string target_id;
    std::string target_name;
    std::string root_path;
    bool include_subdirs = false;
};

// Visits the live "active" rows in the database's order until `visit` answers true (stop).
[[nodiscard]] std::expected<void, std::string> for_each_active_monitoring(
    const std::function<bool(const ActiveMonitoringRow&)>& visit);

}  // namespace orvane::store
