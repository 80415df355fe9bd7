/*
 * Switches the shared upload pause through the tray module and reads it from the application flag.
 */
#include "interface/shell/handlers.hpp"
#include "modules/tray/pause.hpp"
#include "shared/app_flags.hpp"

namespace orvane::ipc {

Answer toggle_pause_command(Request&) {
    tray::toggle_uploads_paused();
    // Read back after the toggle, so the answer is the new state: true means paused.
    return Answer::boolean(uploads_paused_flag().load());
}

Answer is_paused_command(Request&) { return Answer::boolean(uploads_paused_flag().load()); }

Answer pause_uploads_command(Request&) {
    tray::set_uploads_paused(true);
    return Answer::boolean(true);
}

Answer resume_uploads_command(Request&) {
    tray::set_uploads_paused(false);
    return Answer::boolean(true);
}

}  // namespace orvane::ipc
