// Registers the handlers of this group in the command table.
#include "interface/core/groups.hpp"
#include "interface/sync/handlers.hpp"

namespace orvane::ipc {

// Each string is the name callers send, and it matches its handler's name here. A handler added to
// handlers.hpp also needs a line in this table to be reachable as a command.
void register_sync_commands(Registry& r) {
    r.async("clear_all_folder_cache", &sync::clear_all_folder_cache);
    r.async("clear_folder_cache", &sync::clear_folder_cache);
    r.async("cache_folders", &sync::cache_folders);
    r.async("get_cached_folders", &sync::get_cached_folders);
    r.async("get_target_folders", &sync::get_target_folders);
    r.async("is_folder_cache_expired", &sync::is_folder_cache_expired);
    r.async("get_folder_id_for_path", &sync::get_folder_id_for_path);
    r.async("get_cached_photos_page", &sync::get_cached_photos_page);
    r.async("get_cached_videos_page", &sync::get_cached_videos_page);
    r.async("get_target_midias", &sync::get_target_midias);
    r.async("file_exists_in_target", &sync::file_exists_in_target);
    // The sync:: qualifier matters: a function of the same name exists in the store namespace,
    // where it writes the target's row directly. The table needs the one that takes a Request and
    // gives an Answer.
    r.async("ensure_target_exists", &sync::ensure_target_exists);
    r.async("get_target_from_cache", &sync::get_target_from_cache);
    r.async("sync_target_photos", &sync::sync_target_photos);
    r.async("sync_target_videos", &sync::sync_target_videos);
    r.async("sync_target_stats", &sync::sync_target_stats);
    r.async("create_album", &sync::create_album);
    r.async("clone_album", &sync::clone_album);
    r.async("clone_evento", &sync::clone_evento);
}

}  // namespace orvane::ipc
