// The handlers of the shell group.
#pragma once

#include "interface/core/command.hpp"

namespace orvane::ipc {

Answer get_cli_args(Request& req);
Answer toggle_pause_command(Request& req);
Answer is_paused_command(Request& req);
Answer pause_uploads_command(Request& req);
Answer resume_uploads_command(Request& req);
rt::Task<Answer> get_tray_stats(Request& req);

}  // namespace orvane::ipc
