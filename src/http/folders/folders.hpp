// A target's remote folder trees: reading them, finding a folder by name, creating one folder
// (one creation per key at a time) and creating a whole path parent first.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/async/runtime.hpp"
#include "shared/async/semaphore.hpp"

namespace orvane::records {
struct FolderPath;
struct CreatedFolder;
}  // namespace orvane::records

namespace orvane::http::folders {

// --- reading ---

// One GET of the endpoint on the API client: the root's children, or a failure text ("GET
// {endpoint}: …", "Erro ao ler resposta: …", "TargetNotFound", "HTTP {}: {}", "AccessDenied", the
// JSON parse error).
rt::Task<std::expected<std::vector<records::FolderPath>, std::string>> request_remote_folders(
    std::string endpoint);

// The same under the request retry (3 retries) with the operation name given.
rt::Task<std::expected<std::vector<records::FolderPath>, std::string>> fetch_remote_folders(
    std::string endpoint, std::string operation);

// The remote id of the folder named so (ASCII case ignored) at the top level or under the cached
// parent; none when absent or when anything fails on the way (logged).
rt::Task<std::optional<std::int64_t>> find_folder_by_name(std::string target_id,
                                                          std::string target_type,
                                                          std::string folder_name,
                                                          std::string media_type,
                                                          std::optional<std::string> parent_path);

// --- creation ---

// Held while a folder of that (target, path, media type) is being created.
class FolderCreationGuard {
  public:
    FolderCreationGuard() = default;
    FolderCreationGuard(std::shared_ptr<rt::AsyncSemaphore> lock, rt::AsyncSemaphore::Permit permit)
        : lock_(std::move(lock)), permit_(std::move(permit)) {}
    void release() { permit_.release(); }

  private:
    std::shared_ptr<rt::AsyncSemaphore> lock_;  // declared first: outlives the permit
    rt::AsyncSemaphore::Permit permit_;
};

// Waits (without a thread) for the key "{target}:{path}:{media}".
rt::Task<FolderCreationGuard> lock_folder_creation(std::string target_id, std::string folder_path,
                                                   std::string media_type);

// POST of the JSON body to the creation endpoint under the retry ("create_folder", 3 retries).
rt::Task<std::expected<records::CreatedFolder, std::string>> post_folder_with_retry(
    std::string endpoint, std::string json_body);

// The folder's remote id: the existing one found under the creation lock, or a new one.
rt::Task<std::expected<std::int64_t, std::string>> create_folder(
    std::optional<std::int64_t> parent_id, std::string target_id, std::string target_type,
    std::string media_type, std::string folder_name, std::optional<std::string> parent_path);

// --- whole paths ---

using CachedIds =
    std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;  // (photo, video)

// The cached ids of a folder: its row, else the two single lookups; (none, none) for "".
[[nodiscard]] std::expected<CachedIds, std::string> find_cached_folder_id(
    const std::string& target_id, const std::string& folder_path);

// The remote id of `folder_path` for the media kind, creating missing levels parent first and
// recording each level in the folder cache.
rt::Task<std::expected<std::int64_t, std::string>> ensure_folder_hierarchy(std::string target_id,
                                                                           std::string target_type,
                                                                           std::string folder_path,
                                                                           std::string media_type);

}  // namespace orvane::http::folders
