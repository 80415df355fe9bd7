#include "interface/shell/handlers.hpp"
#include "modules/tray/polling.hpp"
#include "shared/app_flags.hpp"

namespace orvane::ipc {

rt::Task<Answer> get_tray_stats(Request&) {
    const tray::TrayStats stats = co_await tray::get_tray_metrics();
    co_return Answer::value(tray::stats_payload(stats, uploads_paused_flag().load()));
}

}  // namespace orvane::ipc
