// The handlers of the sync, media and album commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "interface/core/command.hpp"

namespace orvane::ipc::sync {

rt::Task<Answer> clear_all_folder_cache(Request& req);
rt::Task<Answer> clear_folder_cache(Request& req);
rt::Task<Answer> cache_folders(Request& req);
rt::Task<Answer> get_cached_folders(Request& req);
rt::Task<Answer> get_target_folders(Request& req);
rt::Task<Answer> is_folder_cache_expired(Request& req);
rt::Task<Answer> get_folder_id_for_path(Request& req);

rt::Task<Answer> get_cached_photos_page(Request& req);
rt::Task<Answer> get_cached_videos_page(Request& req);
rt::Task<Answer> get_target_midias(Request& req);
rt::Task<Answer> file_exists_in_target(Request& req);

rt::Task<Answer> ensure_target_exists(Request& req);
rt::Task<Answer> get_target_from_cache(Request& req);
rt::Task<Answer> sync_target_photos(Request& req);
rt::Task<Answer> sync_target_videos(Request& req);
rt::Task<Answer> sync_target_stats(Request& req);

rt::Task<Answer> create_album(Request& req);
rt::Task<Answer> clone_album(Request& req);
rt::Task<Answer> clone_evento(Request& req);

// Seconds since the epoch of a cached folder's write time: the database's "%Y-%m-%d %H:%M:%S"
// (UTC) or RFC 3339 with "T" or a blank and "Z", "UTC" or an offset; none for anything else.
std::optional<std::int64_t> parse_sync_time(std::string_view text);

}  // namespace orvane::ipc::sync
