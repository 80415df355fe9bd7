// Registers the handlers of this group in the command table.
#include "interface/core/groups.hpp"
#include "interface/monitoring/handlers.hpp"

namespace orvane::ipc {

// Each entry ties the text a caller sends to a coroutine handler declared in handlers.hpp. The
// text is the contract with callers: a handler can be renamed in C++ while its string stays, but
// changing a string makes the old command name unreachable. Registration runs no handler, it only
// hands over function addresses.
void register_monitoring_commands(Registry& r) {
    using namespace monitoring;
    // This entry takes a monitor id in the "tipo:hash" form, while the by-target entry below takes
    // the bare target id. Both end in the same look-up.
    r.async("get_monitoring", &get_monitoring);
    r.async("get_monitoring_by_target", &get_monitoring_by_target);
    r.async("get_all_monitorings", &get_all_monitorings);
    r.async("save_monitoring", &save_monitoring);
    r.async("update_monitor_status", &update_monitor_status);
    r.async("update_monitoring_config", &update_monitoring_config);
    // Stays callable although nothing is stored: the handler checks its arguments and answers
    // null.
    r.async("increment_monitor_counters", &increment_monitor_counters);
    r.async("delete_monitoring", &delete_monitoring);
    r.async("delete_monitoring_by_target", &delete_monitoring_by_target);
    r.async("clear_all_monitorings", &clear_all_monitorings);
    r.async("get_monitorings_states", &get_monitorings_states);
    r.async("get_targets_stats", &get_targets_stats);
    r.async("select_monitoring_folder", &select_monitoring_folder);
    r.async("validate_auto_folder", &validate_auto_folder);
    r.async("start_monitor", &start_monitor);
    r.async("stop_monitor", &stop_monitor);
    r.async("get_monitor_status", &get_monitor_status);
    r.async("get_active_monitors", &get_active_monitors);
    // Sync-group names, served here because the walk is the monitoring's own.
    r.async("discover_subfolders", &discover_subfolders);
    r.async("register_folders", &register_folders);
    r.async("get_monitor_stats", &get_monitor_stats);
    r.async("get_all_monitor_stats", &get_all_monitor_stats);
    // This listing and the next share one helper and differ in the store query and in the default
    // limit, 100 against 1000.
    r.async("get_discovered_files", &get_discovered_files);
    r.async("get_ignored_files", &get_ignored_files);
    r.async("get_files_by_status", &get_files_by_status);
    r.async("count_files_by_status", &count_files_by_status);
    r.async("query_monitoring_files_paginated", &query_monitoring_files_paginated);
    r.async("get_file_checksum_info", &get_file_checksum_info);
    r.async("get_file_checksum_info_by_path", &get_file_checksum_info_by_path);
    r.async("get_duplicate_locations", &get_duplicate_locations);
}

}  // namespace orvane::ipc
