// The front end's own door to the remote-folder cache (`target_folders`): storing the remote tree
// of one media, reading it back, its age, and clearing. Every statement runs in autocommit mode.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace orvane::store {

// The photo columns for exactly "photo"; every other text picks the video columns.
struct MediaColumns {
    const char* remote_id;
    const char* parent_id;
    const char* count;
    int tipo;
};
MediaColumns media_columns(const std::string& media_type);

// One element of a remote tree as the front end sends it; unreadable members keep these values.
struct CachedFolderInput {
    std::int64_t id = 0;
    std::string nome;
    std::string local_path;
    std::int64_t id_pai = 0;
    std::int64_t ordem = 0;
    std::int64_t quantidade_arquivos = 0;
};

// Integers only when they are JSON integers within 64 bits; `local_path` defaults to `nome`.
CachedFolderInput read_cached_folder(const nlohmann::ordered_json& element);

[[nodiscard]] std::expected<void, std::string> clear_all_folder_cache();
[[nodiscard]] std::expected<void, std::string> clear_folder_cache(const std::string& target_id);

// One upsert per folder, in order, each committing by itself; the first failure stops the rest
// ("Erro ao salvar pasta no cache: {}").
[[nodiscard]] std::expected<void, std::string> cache_folders(
    const std::string& target_id, const std::string& media_type,
    const std::vector<CachedFolderInput>& folders);

// Folders of the media that have a remote id, by `ordem`.
[[nodiscard]] std::expected<std::vector<nlohmann::ordered_json>, std::string> list_cached_folders(
    const std::string& target_id, const std::string& media_type);

// Every row of the target, by `local_path`.
[[nodiscard]] std::expected<std::vector<nlohmann::ordered_json>, std::string>
list_target_folder_details(const std::string& target_id);

// The newest `synced_at` of the target's rows: the pool's failures are errors; no row, or a
// query that fails, gives none.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> newest_folder_sync(
    const std::string& target_id);

}  // namespace orvane::store
