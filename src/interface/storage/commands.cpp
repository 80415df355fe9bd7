// Registers the handlers of this group in the command table.
#include "interface/core/groups.hpp"
#include "interface/storage/handlers.hpp"

namespace orvane::ipc {

void register_storage_commands(Registry& r) { storage::register_database_commands(r); }

}  // namespace orvane::ipc
