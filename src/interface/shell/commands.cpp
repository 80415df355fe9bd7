// Registers the handlers of this group in the command table.
#include "interface/core/groups.hpp"
#include "interface/shell/handlers.hpp"

namespace orvane::ipc {

void register_shell_commands(Registry& r) {
    r.sync("get_cli_args", &get_cli_args);
    r.sync("toggle_pause_command", &toggle_pause_command);
    r.sync("is_paused_command", &is_paused_command);
    r.sync("pause_uploads_command", &pause_uploads_command);
    r.sync("resume_uploads_command", &resume_uploads_command);
    r.async("get_tray_stats", &get_tray_stats);
}

}  // namespace orvane::ipc
