// Each command group registers its handlers in the one table.
#pragma once

#include "interface/core/command.hpp"

namespace orvane::ipc {

void register_auth_commands(Registry& r);        // token commands
void register_shell_commands(Registry& r);       // command line, deep links, pause switch
void register_system_commands(Registry& r);      // system facts, files, addresses, report, tray stats
void register_upload_commands(Registry& r);      // upload queue and metrics
void register_monitoring_commands(Registry& r);  // monitorings and discovered files
void register_sync_commands(Registry& r);        // folder cache, media, targets, albums
void register_storage_commands(Registry& r);     // logs, notifications, preferences, user database

}  // namespace orvane::ipc
