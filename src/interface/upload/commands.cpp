// Registers the handlers of this group in the command table.
#include "interface/core/groups.hpp"

namespace orvane::ipc {

void register_upload_commands(Registry& r) { (void)r; }

}  // namespace orvane::ipc
