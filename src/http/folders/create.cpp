/*
 * Creates a single remote folder and returns its id, letting one caller at a time work on a given
 * target, path and media type. A caller first takes that key's lock, then looks the folder up, and
 * sends a POST only if the lookup returns nothing. The POST runs under the shared retry, which
 * builds a new request for each attempt. Failures travel back as texts in the expected value.
 */
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "http/folders/folders.hpp"
#include "http/folders/helpers.hpp"
#include "http/frame.hpp"
#include "http/retry.hpp"
#include "http/texts.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"
#include "shared/records/remote_folders.hpp"

namespace orvane::http::folders {
namespace {

constexpr std::string_view kCreateLog = "app::http::folders::create";

// The mutex guards only the map, while each semaphore serialises the creations of one key.
struct CreationLocks {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<rt::AsyncSemaphore>> keys;  // never shrinks
};

// Allocated once and never deleted, so static destruction at exit cannot remove the locks under a
// task still using them.
CreationLocks& creation_locks() {
    static CreationLocks* locks = new CreationLocks;
    return *locks;
}

// Both strings are references, so the caller must keep them alive until the task ends.
rt::Task<std::expected<records::CreatedFolder, std::string>> post_folder_attempt(
    const std::string& endpoint, const std::string& json_body) {
    auto request = authorized_request("POST", fmt::format("{}/{}", api_base_url(), endpoint));
    if (!request) co_return std::unexpected(std::move(request.error()));
    set_json_body(*request, json_body);
    // Copied because the request is moved into send, and the warning below still needs the
    // address.
    const std::string url = request->url;
    auto sent = co_await api_client().send(std::move(*request));
    if (!sent) {
        log::warn(kCreateLog, "[FoldersAPI] Erro ao enviar requisição POST (vai retentar)",
                  {{"url", url}, {"error", sent.error()}});
        co_return std::unexpected(fmt::format("POST {}: {}", endpoint, sent.error()));
    }
    // The body is read before the status is looked at.
    const std::string body =
        sent->body_error ? std::string(kUnknownErrorBody) : lossy_utf8(sent->body);
    if (is_success_status(sent->status)) co_return records::read_folder_create_answer(body);
    if (sent->status == 404) {
        if (is_not_found_response(body)) co_return std::unexpected(std::string("TargetNotFound"));
        co_return std::unexpected(fmt::format("HTTP 404 (Unverified): {}", body));
    }
    co_return std::unexpected(http_failure_text(sent->status, body));
}

}  // namespace

rt::Task<FolderCreationGuard> lock_folder_creation(std::string target_id, std::string folder_path,
                                                   std::string media_type) {
    // Target "t1", path "A/B" and media "photo" give "t1:A/B:photo".
    const std::string key = fmt::format("{}:{}:{}", target_id, folder_path, media_type);
    std::shared_ptr<rt::AsyncSemaphore> lock;
    {
        // This scope ends before the co_await, so the mutex is never held while the task is
        // suspended.
        auto& locks = creation_locks();
        std::lock_guard guard(locks.mutex);
        auto& slot = locks.keys[key];
        // operator[] inserts a null pointer for a new key; the single permit then admits one
        // holder.
        if (!slot) slot = std::make_shared<rt::AsyncSemaphore>(1);
        lock = slot;
    }
    auto permit = co_await lock->acquire();
    co_return FolderCreationGuard(std::move(lock), std::move(permit));
}

rt::Task<std::expected<records::CreatedFolder, std::string>> post_folder_with_retry(
    std::string endpoint, std::string json_body) {
    // The lambda's references stay valid across retries because the by-value parameters live in
    // this coroutine's frame.
    co_return co_await send_with_retry(std::string("create_folder"), 3,
                                       [&] { return post_folder_attempt(endpoint, json_body); });
}

rt::Task<std::expected<std::int64_t, std::string>> create_folder(
    std::optional<std::int64_t> parent_id, std::string target_id, std::string target_type,
    std::string media_type, std::string folder_name, std::optional<std::string> parent_path) {
    // An empty parent path counts as none: "A" and "B" give "A/B", but "" and "B" give "B".
    const bool has_parent_path = parent_path && !parent_path->empty();
    const std::string full_path =
        has_parent_path ? fmt::format("{}/{}", *parent_path, folder_name) : folder_name;
    // Held until the coroutine returns, retries included, so a waiter's lookup runs after the
    // previous creation finished.
    FolderCreationGuard guard = co_await lock_folder_creation(target_id, full_path, media_type);

    auto existing =
        co_await find_folder_by_name(target_id, target_type, folder_name, media_type, parent_path);
    if (existing) {
        log::info(
            kCreateLog,
            "[FoldersAPI] Pasta já existe na API (verificado após lock), retornando ID existente",
            {{"folder_name", folder_name},
             {"parent_id",
              optional_number(parent_id ? std::optional<long long>(*parent_id) : std::nullopt)},
             {"parent_path", optional_text(parent_path)},
             {"media_type", media_type},
             {"existing_id", *existing},
             {"full_path", full_path}});
        co_return *existing;
    }
    auto endpoint = build_folders_endpoint(target_id, target_type, media_type);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    // Parent 42 appends "/42"; the lookup above goes by parent_path instead.
    if (parent_id) *endpoint += fmt::format("/{}", *parent_id);
    nlohmann::json body = {{"nome", folder_name}};
    auto created = co_await post_folder_with_retry(std::move(*endpoint), body.dump());
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return created->id;
}

}  // namespace orvane::http::folders
