// Registers the handlers of this group in the command table.
#include "interface/core/groups.hpp"
#include "interface/storage/handlers.hpp"

namespace orvane::ipc {

void register_storage_commands(Registry& r) {
    storage::register_database_commands(r);
    storage::register_log_commands(r);
    storage::register_system_log_commands(r);
    storage::register_notification_commands(r);
    storage::register_preference_commands(r);
    storage::register_logs_folder_commands(r);
}

}  // namespace orvane::ipc
