// The "preparing" uploads of the folder pass: choosing the target of a pass, its groups by
// subfolder and media type, and the two writes (resolved group → "pending", failed attempt).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::store {

inline constexpr std::size_t kPreparingChunkSize = 100;
inline constexpr std::int32_t kFolderGroupMaxAttempts = 5;

struct FolderGroup {
    std::string target_id;
    std::string target_type;
    std::string folder_name;
    std::string media_type;
    std::int64_t file_count = 0;
    std::int32_t depth = 0;
    std::vector<std::string> upload_ids;
};

// The target whose photo or video uploads have waited longest in "preparing" (every failed
// attempt refreshes `updated_at`, so a target that never moves does not hold the others back);
// none when no upload is waiting.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> choose_preparing_target();

// The target's groups, shallow first, each with its upload ids.
[[nodiscard]] std::expected<std::vector<FolderGroup>, std::string> read_folder_groups(
    const std::string& target_id);

// "preparing" → "pending" with the folder id (NULL for none); at most 100 ids. Rows changed.
[[nodiscard]] std::expected<std::int64_t, std::string> update_uploads_by_ids(
    const std::vector<std::string>& upload_ids, std::optional<std::int64_t> folder_id);

struct GroupFailure {
    std::uint64_t failed_count = 0;
    std::int32_t attempt = 0;
};

// Counts one failed attempt on the ids still "preparing"; those reaching the limit become
// "failed" with the error and its retryable flag. At most 100 ids.
[[nodiscard]] std::expected<GroupFailure, std::string> record_folder_group_failure(
    const std::vector<std::string>& upload_ids, const std::string& error_text);

// "?,?,?" for n ids.
std::string id_placeholders(std::size_t n);

}  // namespace orvane::store
