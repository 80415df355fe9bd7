// Listings of a target's remote photos and videos: one page with every field, or every name of
// a folder with all pages walked. Each attempt uses a client of its own (a new connection).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "database/repositories/targets/records.hpp"
#include <vector>

#include "http/sign_in.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::records {
struct PhotoApiItem;
struct VideoApiItem;
}  // namespace orvane::records

namespace orvane::http {

// The remote media as the media cache keeps them.
using store::PhotoSync;
using store::VideoSync;

template <class Item>
struct SyncPage {
    std::vector<Item> items;
    std::int64_t total = 0;
};

enum class MediaKind { Photo, Video };

// "albuns/{id}/fotos/listar[/{folder}]" ("events" only for the exact type "evento"); the target
// id is percent-encoded as one path segment.
std::string media_listing_path(std::string_view target_id, std::string_view target_type,
                               MediaKind kind, std::optional<std::int64_t> folder_id);

// default × 100, rounded half away from zero, saturated to 64 bits (NaN → 0).
std::int64_t price_cents(double value);

PhotoSync to_photo_sync(const records::PhotoApiItem& item);
VideoSync to_video_sync(const records::VideoApiItem& item);

inline constexpr int kFolderListingPageSize = 200;
inline constexpr int kListingPageCap = 10000;

rt::Task<std::expected<SyncPage<PhotoSync>, std::string>> get_photos_page(
    std::string target_id, std::string target_type, std::optional<std::int64_t> folder_id,
    std::int32_t page, std::int32_t per_page);
rt::Task<std::expected<SyncPage<VideoSync>, std::string>> get_videos_page(
    std::string target_id, std::string target_type, std::optional<std::int64_t> folder_id,
    std::int32_t page, std::int32_t per_page);

rt::Task<std::expected<std::vector<std::string>, std::string>> get_photos_from_folder(
    std::string target_id, std::string target_type, std::optional<std::int64_t> folder_id);
rt::Task<std::expected<std::vector<std::string>, std::string>> get_videos_from_folder(
    std::string target_id, std::string target_type, std::optional<std::int64_t> folder_id);

// The remote id of the media registered as `original_name` in the folder (the listing's own
// id), walking every page of the folder's listing under the upload's `sign_in`; none when it is
// not there.
rt::Task<std::expected<std::optional<std::int64_t>, std::string>> find_media_by_name(
    SignIn sign_in, std::string target_id, std::string target_type,
    std::optional<std::int64_t> folder_id, MediaKind kind, std::string original_name);

using NamesResult = std::expected<std::vector<std::string>, std::string>;
// Both listings of one folder at once; neither's failure affects the other.
rt::Task<std::pair<NamesResult, NamesResult>> get_folder_media(
    std::string target_id, std::string target_type, std::optional<std::int64_t> photo_folder_id,
    std::optional<std::int64_t> video_folder_id);

}  // namespace orvane::http
