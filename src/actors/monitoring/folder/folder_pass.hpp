// One pass over the "preparing" uploads of one target: find or create the remote folder of each
// subfolder group, cache it, and move the group's uploads to "pending".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "database/repositories/preparing_uploads/preparing_uploads.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::folders {

inline constexpr std::string_view kFolderCategory = "monitoring.folder";

// True for the texts that mean no user database is open.
bool is_db_not_initialized(std::string_view error);

rt::Task<std::expected<void, std::string>> process_preparing_uploads();

// The group's remote folder (none: the target's root), or the group's error text.
rt::Task<std::expected<std::optional<std::int64_t>, std::string>> process_folder_group(
    store::FolderGroup group);

// Walks the path level by level: cached levels are reused, found ones cached, missing ones
// created under their parent. The id of the deepest level; none for an empty path.
rt::Task<std::expected<std::optional<std::int64_t>, std::string>> resolve_folder_path(
    std::string target_id, std::string target_type, std::string folder_path,
    std::string media_type);

}  // namespace orvane::folders
