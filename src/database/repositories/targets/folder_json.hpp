// The JSON objects of the folder views, built from rows that the commands read.
// Kept apart from target_folders.hpp so that only the commands pay for the JSON header.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "database/sqlite.hpp"

namespace orvane::store {

// Columns: id, local_path, nome, remote_id_foto, remote_id_video, id_pai_foto, id_pai_video,
// ordem, quantidade_fotos, quantidade_videos, synced_at.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> map_target_folder_detail_row(
    const db::Statement& row);

// Columns: remote id, nome, remote parent id, ordem, file count, synced_at, local_path.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> map_cached_folder_row(
    const db::Statement& row, const std::string& media_type);

}  // namespace orvane::store
