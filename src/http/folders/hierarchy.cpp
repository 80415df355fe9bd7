/*
 * Makes sure a folder path has a remote id for one media kind, creating the missing levels from
 * the top down. A cached id is returned at once; otherwise the work runs under a guard for the
 * target, path and kind, after a second look at the cache. The parent is ensured by recursion
 * before the folder itself is created, and the new id is then stored next to the other kind's id.
 * The first store, split or creation error ends the whole chain and is returned to the caller.
 */
#include <fmt/format.h>

#include "database/repositories/targets/target_folders.hpp"
#include "http/folders/folders.hpp"
#include "http/folders/helpers.hpp"

namespace orvane::http::folders {

// The pair is the photo id, then the video id, and either may be empty. An empty path is the root
// and gives an empty pair without touching the store.
std::expected<CachedIds, std::string> find_cached_folder_id(const std::string& target_id,
                                                            const std::string& folder_path) {
    if (folder_path.empty()) return CachedIds{};
    if (auto row = store::get_folder_remote_ids(target_id, folder_path); row && *row)
        return CachedIds{(*row)->remote_id_foto, (*row)->remote_id_video};
    // Reached when the row is absent and also when reading it failed; only an error of these two
    // lookups is reported.
    auto photo = store::get_cached_folder_id(target_id, folder_path, "photo");
    if (!photo) return std::unexpected(photo.error());
    auto video = store::get_cached_folder_id(target_id, folder_path, "video");
    if (!video) return std::unexpected(video.error());
    return CachedIds{*photo, *video};
}

rt::Task<std::expected<std::int64_t, std::string>> ensure_folder_hierarchy(std::string target_id,
                                                                           std::string target_type,
                                                                           std::string folder_path,
                                                                           std::string media_type) {
    auto cached = store::get_cached_folder_id(target_id, folder_path, media_type);
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    if (*cached) co_return **cached;

    FolderCreationGuard guard = co_await lock_folder_creation(target_id, folder_path, media_type);
    // Another task may have stored the id while this one waited for the guard. Without this second
    // look, both tasks would go on to create the same folder.
    cached = store::get_cached_folder_id(target_id, folder_path, media_type);
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    if (*cached) co_return **cached;

    auto row = store::get_folder_remote_ids(target_id, folder_path);
    if (!row) co_return std::unexpected(std::move(row.error()));
    CachedIds known;
    if (*row) {
        known = {(*row)->remote_id_foto, (*row)->remote_id_video};
    } else {
        auto split = split_folder_path(folder_path);
        if (!split) co_return std::unexpected(std::move(split.error()));
        auto parent = find_cached_folder_id(target_id, split->second);
        if (!parent) co_return std::unexpected(std::move(parent.error()));
        // Stores a row without remote ids before anything is created, with whatever parent ids are
        // cached so far. The save after the creation fills in the new id and reads the parent ids
        // again.
        auto saved = store::save_folder_to_cache(target_id, folder_path, split->first, std::nullopt,
                                                 std::nullopt, parent->first, parent->second);
        if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    const bool video = normalize_media_type(media_type) == "video";
    // The row carries both kinds, so a folder known for photos only still goes on to creation when
    // videos are asked for.
    if (auto id = video ? known.second : known.first) co_return *id;

    auto split = split_folder_path(folder_path);
    if (!split) co_return std::unexpected(std::move(split.error()));
    auto [name, parent_path] = std::move(*split);
    std::optional<std::int64_t> parent_id;
    if (!parent_path.empty()) {
        // For "a/b/c" this call ensures "a/b", which first ensures "a", so creation runs a, a/b,
        // a/b/c. Every parent path is shorter than its child, which ends the recursion at the
        // root. The child's guard stays held meanwhile, so guards are taken from the deepest path
        // towards the root.
        auto parent =
            co_await ensure_folder_hierarchy(target_id, target_type, parent_path, media_type);
        if (!parent) co_return std::unexpected(std::move(parent.error()));
        parent_id = *parent;
    }
    // create_folder takes this same key for the creation itself.
    guard.release();
    std::optional<std::string> parent_arg =
        parent_path.empty() ? std::nullopt : std::optional<std::string>(parent_path);
    auto created =
        co_await create_folder(parent_id, target_id, target_type, media_type, name, parent_arg);
    if (!created) co_return std::unexpected(std::move(created.error()));
    // Keeps the other kind's known id in the pair to be saved: photo 5 known and video 9 created
    // gives {5, 9}.
    CachedIds ids = video ? CachedIds{known.first, *created} : CachedIds{*created, known.second};

    // Looked up again because the recursion above may just have stored the parent's id, which the
    // earlier lookup could not see.
    auto parent = find_cached_folder_id(target_id, parent_path);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    auto saved = store::save_folder_to_cache(target_id, folder_path, name, ids.first, ids.second,
                                             parent->first, parent->second);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return *created;
}

}  // namespace orvane::http::folders
