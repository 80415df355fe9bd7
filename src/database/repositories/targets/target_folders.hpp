// The map from a target's local subfolders to its remote photo and video folders.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "database/repositories/targets/records.hpp"
#include "database/sqlite.hpp"
#include "database/statement_cache.hpp"

namespace orvane::store {

inline constexpr std::size_t kFolderChunkSize = 100;

// One row of `target_folders` as built from the two remote trees.
struct SyncFolderRow {
    std::string local_path;
    std::string nome;
    std::optional<std::int64_t> remote_id_foto;
    std::optional<std::int64_t> id_pai_foto;
    std::optional<std::int64_t> remote_id_video;
    std::optional<std::int64_t> id_pai_video;
    bool operator==(const SyncFolderRow&) const = default;
};

// Rows [begin, end) created or merged (an absent id keeps the stored one) in one transaction;
// answers the rows written.
[[nodiscard]] std::expected<std::uint64_t, std::string> save_synced_folders(
    const std::string& target_id, const std::vector<SyncFolderRow>& rows, std::size_t begin,
    std::size_t end);

// Registers local paths (bound as given) without remote ids; returns the rows really added.
// Paths go in chunks of 100, one transaction each; earlier chunks stay when a later one fails.
[[nodiscard]] std::expected<std::int64_t, std::string> insert_target_folders_batch(
    const std::string& target_id, const std::vector<std::string>& local_paths);

// Creates or merges one folder: an absent id keeps the stored one.
[[nodiscard]] std::expected<void, std::string> save_folder_to_cache(
    const std::string& target_id, const std::string& local_path, const std::string& nome,
    std::optional<std::int64_t> remote_id_foto, std::optional<std::int64_t> remote_id_video,
    std::optional<std::int64_t> id_pai_foto, std::optional<std::int64_t> id_pai_video);

// The remote folder of the media type ("photo" exactly: photo folder; anything else: video).
// Never an error for a failed statement: absent.
[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> get_cached_folder_id(
    const std::string& target_id, const std::string& local_path, const std::string& media_type);
// The same on the caller's connection and statements.
[[nodiscard]] std::optional<std::int64_t> get_cached_folder_id(db::StatementCache& statements,
                                                               const std::string& target_id,
                                                               const std::string& local_path,
                                                               const std::string& media_type);

// The path is bound exactly as given; an empty path answers (absent, absent) without the pool.
[[nodiscard]] std::expected<std::optional<FolderRemoteIds>, std::string> get_folder_remote_ids(
    const std::string& target_id, const std::string& local_path);

[[nodiscard]] std::expected<std::vector<TargetFolder>, std::string> list_target_folders(
    const std::string& target_id);

// One row of the target-folder listing (id, target_id, local_path, nome, four optional ids,
// synced_at).
[[nodiscard]] std::expected<TargetFolder, std::string> map_target_folder_row(
    const db::Statement& row);

// The name of the target's folder whose photo or video remote id is `remote_folder_id`; absent
// when the target has no such folder.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> get_folder_name_by_remote_id(
    const std::string& target_id, std::int64_t remote_folder_id);

// The last "/"-separated segment (empty when the path ends with "/").
std::string last_path_segment(const std::string& path);

// The remote id of a target's local folder (?1 the target, ?2 the local path) for a media type:
// "remote_id_foto" for exactly "photo", else "remote_id_video". A fixed text per column.
std::string_view cached_folder_id_sql(const std::string& media_type);

}  // namespace orvane::store
