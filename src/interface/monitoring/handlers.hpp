// The monitoring command handlers, one declaration per command of the table.
#pragma once

#include "interface/core/command.hpp"

namespace orvane::ipc::monitoring {

// Records, removal, states and target counters.
rt::Task<Answer> get_monitoring(Request& req);
// The handlers are coroutines that take the request by reference, so the Request has to stay alive
// until the returned task has finished.
rt::Task<Answer> get_monitoring_by_target(Request& req);
rt::Task<Answer> get_all_monitorings(Request& req);
rt::Task<Answer> save_monitoring(Request& req);
// Answers null on success, as the other commands that only change records do.
rt::Task<Answer> update_monitor_status(Request& req);
rt::Task<Answer> update_monitoring_config(Request& req);
rt::Task<Answer> increment_monitor_counters(Request& req);
// Expects the "tipo:hash" id and refuses any other form before stopping a watcher.
rt::Task<Answer> delete_monitoring(Request& req);
rt::Task<Answer> delete_monitoring_by_target(Request& req);
// Asks each listed watcher to stop before the records are deleted.
rt::Task<Answer> clear_all_monitorings(Request& req);
rt::Task<Answer> get_monitorings_states(Request& req);
rt::Task<Answer> get_targets_stats(Request& req);

// Folder selection and validation.
rt::Task<Answer> select_monitoring_folder(Request& req);
// An unusable folder is reported inside the answer, not as an error.
rt::Task<Answer> validate_auto_folder(Request& req);

// Watch control.
rt::Task<Answer> start_monitor(Request& req);
rt::Task<Answer> stop_monitor(Request& req);
rt::Task<Answer> get_monitor_status(Request& req);
rt::Task<Answer> get_active_monitors(Request& req);

// Local subfolders.
rt::Task<Answer> discover_subfolders(Request& req);
rt::Task<Answer> register_folders(Request& req);

// Statistics.
rt::Task<Answer> get_monitor_stats(Request& req);
rt::Task<Answer> get_all_monitor_stats(Request& req);

// Discovered files.
rt::Task<Answer> get_discovered_files(Request& req);
// Asks for up to 1000 entries when no limit is given.
rt::Task<Answer> get_ignored_files(Request& req);
rt::Task<Answer> get_files_by_status(Request& req);
rt::Task<Answer> count_files_by_status(Request& req);
rt::Task<Answer> query_monitoring_files_paginated(Request& req);
// Answers null when there is no record for the file.
rt::Task<Answer> get_file_checksum_info(Request& req);
rt::Task<Answer> get_file_checksum_info_by_path(Request& req);
rt::Task<Answer> get_duplicate_locations(Request& req);

}  // namespace orvane::ipc::monitoring
