// The storage group's handler files, each registering its own commands.
#pragma once

#include "interface/core/command.hpp"

namespace orvane::ipc::storage {

void register_database_commands(Registry& r);
void register_log_commands(Registry& r);
void register_system_log_commands(Registry& r);
void register_notification_commands(Registry& r);
void register_preference_commands(Registry& r);
void register_logs_folder_commands(Registry& r);

}  // namespace orvane::ipc::storage
