// The local copy of each target's remote media, remote folder by remote folder (folder 0 is
// the target's root): the writers, the pages, the 15-minute freshness rule and the totals.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/targets/records.hpp"
#include "database/sqlite.hpp"

namespace orvane::store {

inline constexpr std::size_t kMediaChunkSize = 100;
inline constexpr std::int64_t kMediaCacheTtlMinutes = 15;

// Full records; returns the list's length. One transaction per 100 records; every committed
// chunk tells the remote-name cache (media_hook.hpp).
[[nodiscard]] std::expected<std::int64_t, std::string> sync_photos(const std::string& target_id,
                                                                   std::vector<PhotoSync> photos);
[[nodiscard]] std::expected<std::int64_t, std::string> sync_videos(const std::string& target_id,
                                                                   std::vector<VideoSync> videos);

// Bare remote names of one folder; existing rows are left as they are.
[[nodiscard]] std::expected<void, std::string> insert_target_midias_batch(
    const std::string& target_id, std::vector<std::string> file_names,
    std::optional<std::int64_t> folder_id);

[[nodiscard]] std::expected<std::vector<PhotoSync>, std::string> query_cached_photos_page(
    const std::string& target_id, std::optional<std::int64_t> folder_id, std::int64_t page,
    std::int64_t per_page);
[[nodiscard]] std::expected<std::vector<VideoSync>, std::string> query_cached_videos_page(
    const std::string& target_id, std::optional<std::int64_t> folder_id, std::int64_t page,
    std::int64_t per_page);

[[nodiscard]] std::expected<bool, std::string> is_midias_cache_expired(
    const std::string& target_id, const std::string& media_type,
    std::optional<std::int64_t> folder_id);

[[nodiscard]] std::expected<std::int64_t, std::string> get_cached_media_total(
    const std::string& target_id, const std::string& media_type,
    std::optional<std::int64_t> folder_id);

[[nodiscard]] std::expected<TargetMidia, std::string> map_target_midia_row(
    const db::Statement& row);
[[nodiscard]] std::expected<PhotoSync, std::string> map_cached_photo_row(const db::Statement& row);
[[nodiscard]] std::expected<VideoSync, std::string> map_cached_video_row(const db::Statement& row);

// "photo", "video" or none, from the extension of the name's last component.
std::optional<std::string> media_type_from_file_name(std::string_view file_name);

// (page - 1) * per_page, saturating at the limits of 64-bit.
std::int64_t page_offset(std::int64_t page, std::int64_t per_page);

}  // namespace orvane::store
