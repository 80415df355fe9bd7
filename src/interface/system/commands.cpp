// Registers the handlers of this group in the command table.
#include "interface/core/groups.hpp"
#include "interface/system/facts.hpp"
#include "interface/system/file_ops.hpp"
#include "interface/system/links.hpp"
#include "interface/system/uploader_user.hpp"

namespace orvane::ipc {

// A handler that returns a plain Answer is registered with sync, one that returns
// rt::Task<Answer>, such as read_file_chunk, with async; a change of return type must change both.
// The text is the command's name, independent of the function's.
void register_system_commands(Registry& r) {
    r.sync("get_system_info", &system::get_system_info);
    r.sync("get_system_locale", &system::get_system_locale);
    r.sync("set_app_locale", &system::set_app_locale);
    r.sync("get_disk_full_state", &system::get_disk_full_state);
    // Both names share one handler, which reads no arguments and answers null.
    r.sync("test_sentry_error", &system::test_sentry);
    r.sync("test_sentry_tracing", &system::test_sentry);
    r.sync("read_file_metadata", &system::read_file_metadata);
    r.sync("list_files_in_folder", &system::list_files_in_folder);
    r.async("read_file_chunk", &system::read_file_chunk);
    r.async("open_file_location", &system::open_file_location);
    r.sync("handle_deep_link", &system::handle_deep_link);
    r.sync("open_url", &system::open_url);
    r.sync("open_dashboard_checkin", &system::open_dashboard_checkin);
    r.async("report_info_to_api", &system::report_info_to_api);
    r.async("fts_rebuild_indexes", &system::fts_rebuild_indexes);
}

}  // namespace orvane::ipc
