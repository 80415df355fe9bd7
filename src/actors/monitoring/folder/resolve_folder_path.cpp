/*
 * Turns a slash-separated folder path into the id of its deepest remote folder, working from the
 * top level down. Each level is looked up in the local cache first, then remotely by name, and is
 * created under the level above only when that lookup gives no id. An id obtained remotely is
 * saved before the next level starts, so a walk that stops halfway leaves its finished levels
 * cached for the next one.
 */
#include <fmt/format.h>

#include "actors/monitoring/folder/folder_pass.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "http/folders/folders.hpp"
#include "http/folders/helpers.hpp"

namespace orvane::folders {
namespace {

// Empty pieces are dropped: "/a//b/" gives "a" and "b", while "" and "/" give no pieces at all.
std::vector<std::string> split_pieces(const std::string& path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        // The last piece has no slash after it, so the end of the text stands in for one; start
        // then passes path.size() and the loop ends.
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) pieces.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return pieces;
}

// A cache error and an uncached path both come back as none. The walk itself asks the store
// directly, because there an error has to end it.
std::optional<std::int64_t> cached_or_none(const std::string& target_id, const std::string& path,
                                           const char* media) {
    auto id = store::get_cached_folder_id(target_id, path, media);
    return id ? *id : std::nullopt;
}

// Records a level found or created: its id under its media kind, the parent's ids as known.
std::expected<void, std::string> save_level(const std::string& target_id,
                                            const std::string& current, const std::string& piece,
                                            const std::string& media_type, std::int64_t id,
                                            std::optional<std::int64_t> parent_photo,
                                            std::optional<std::int64_t> parent_video) {
    // Any kind that does not normalize to "photo" is stored as a video id.
    const bool photo = http::folders::normalize_media_type(media_type) == "photo";
    return store::save_folder_to_cache(
        target_id, current, piece, photo ? std::optional(id) : std::nullopt,
        photo ? std::nullopt : std::optional(id), parent_photo, parent_video);
}

}  // namespace

rt::Task<std::expected<std::optional<std::int64_t>, std::string>> resolve_folder_path(
    std::string target_id, std::string target_type, std::string folder_path,
    std::string media_type) {
    using Result = std::expected<std::optional<std::int64_t>, std::string>;
    const auto pieces = split_pieces(folder_path);
    std::optional<std::int64_t> parent_id;
    std::string current;
    for (const auto& piece : pieces) {
        // For "a/b/c" this is "a", then "a/b", then "a/b/c". The cache is keyed by this full path,
        // while the remote calls take the bare piece and the parent path.
        current = current.empty() ? piece : fmt::format("{}/{}", current, piece);
        auto cached = store::get_cached_folder_id(target_id, current, media_type);
        // The outer layer is a failed cache read and ends the walk; an empty inner value only
        // means that this level has no cached id yet.
        if (!cached) co_return Result(std::unexpect, std::move(cached.error()));
        if (*cached) {
            parent_id = *cached;
            continue;
        }
        const auto slash = current.rfind('/');
        std::optional<std::string> parent_path;
        if (slash != std::string::npos) parent_path = current.substr(0, slash);

        auto found = co_await http::folders::find_folder_by_name(target_id, target_type, piece,
                                                                 media_type, parent_path);
        std::optional<std::int64_t> parent_photo, parent_video;
        std::int64_t id = 0;
        if (found) {
            id = *found;
            if (parent_path) {
                parent_photo = cached_or_none(target_id, *parent_path, "photo");
                parent_video = cached_or_none(target_id, *parent_path, "video");
            }
        } else {
            // parent_id is the id of the level above, whether cached, found or created; it is none
            // on the first level.
            auto created = co_await http::folders::create_folder(parent_id, target_id, target_type,
                                                                 media_type, piece, parent_path);
            if (!created) co_return Result(std::unexpect, std::move(created.error()));
            id = *created;
            if (parent_path) {
                auto ids = store::get_folder_remote_ids(target_id, *parent_path);
                if (ids && *ids) {
                    parent_photo = (*ids)->remote_id_foto;
                    parent_video = (*ids)->remote_id_video;
                }
            }
        }
        auto saved =
            save_level(target_id, current, piece, media_type, id, parent_photo, parent_video);
        // A level that cannot be saved ends the walk before anything is created below it.
        if (!saved) co_return Result(std::unexpect, std::move(saved.error()));
        parent_id = id;
    }
    co_return Result(parent_id);
}

}  // namespace orvane::folders
