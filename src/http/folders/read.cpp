/*
 * Reads folder trees from the web service and looks for a folder by name before one is created.
 * One function makes a single attempt and another wraps it in the retry policy for a caller's
 * endpoint. The name search has two paths: a root folder is sought in the tree of its own media
 * kind, with retries, while a subfolder needs a cached parent id and fetches the photo and video
 * trees together, once. The search reports no errors to its caller: a failure is logged and looks
 * the same as a folder that was not found.
 */
#include <fmt/format.h>

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames in this unit.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "database/repositories/targets/target_folders.hpp"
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

constexpr std::string_view kReadLog = "app::http::folders::read";
using Folders = std::vector<records::FolderPath>;

// Takes the first folder in tree order whose name and parent both fit. Without a parent, only root
// folders fit, and these carry either no parent id or 0. With parent 7, a folder of the same name
// under 8 is passed over.
std::optional<std::int64_t> first_match(const Folders& folders, std::string_view name,
                                        std::optional<std::int64_t> parent) {
    for (const auto& f : folders) {
        if (!ascii_case_equal(f.name, name)) continue;
        bool parent_fits = parent ? f.parent_id == parent : (!f.parent_id || *f.parent_id == 0);
        if (parent_fits) return f.id;
    }
    return std::nullopt;
}

// Ends a search after a failure: the error goes to the log only, and the empty result lets the
// caller carry on as if no folder existed.
std::optional<std::int64_t> failure_end(const std::string& folder_name, const std::string& error) {
    log::warn(kReadLog, "[FoldersAPI] Erro ao verificar pasta na API, continuando com criação",
              {{"folder_name", folder_name}, {"error", error}});
    return std::nullopt;
}

// Status, body and parse of one tree answer of the subfolder search.
std::expected<Folders, std::string> judge_tree(const std::expected<Response, std::string>& sent,
                                               const std::string& endpoint) {
    if (!sent) return std::unexpected(fmt::format("GET {}: {}", endpoint, sent.error()));
    if (!is_success_status(sent->status))
        return std::unexpected(http_failure_text(sent->status, read_failed_answer(*sent).body));
    // Callers test only for an error here, then read and parse the bodies themselves so that their
    // texts can name the media kind.
    return Folders{};
}

}  // namespace

// Makes one attempt and fetches the token anew, so a retry does not reuse the headers of the
// attempt before it.
rt::Task<std::expected<Folders, std::string>> request_remote_folders(std::string endpoint) {
    auto request = authorized_request("GET", fmt::format("{}/{}", api_base_url(), endpoint));
    if (!request) co_return std::unexpected(std::move(request.error()));
    // Copied now because the request is moved into send, and the 404 log below still needs the
    // URL.
    const std::string url = request->url;
    auto sent = co_await api_client().send(std::move(*request));
    if (!sent) co_return std::unexpected(fmt::format("GET {}: {}", endpoint, sent.error()));
    if (is_success_status(sent->status)) {
        auto body = read_success_body(*sent);
        if (!body) co_return std::unexpected(std::move(body.error()));
        co_return parse_folder_tree(*body);
    }
    const std::string body = read_failed_answer(*sent).body;
    // A 404 counts as a missing target only if its body says so, in Portuguese or English; "Not
    // Found" passes after lower-casing. Other 404 answers, including one whose body could not be
    // read, fall through to the general HTTP failure text.
    if (sent->status == 404) {
        const std::string lower = lower_text(body);
        if (lower.find("encontrado") != std::string::npos ||
            lower.find("found") != std::string::npos) {
            log::info(kReadLog,
                      "[FoldersAPI] Target não encontrado (404 validado) ao buscar pastas",
                      {{"url", url}});
            co_return std::unexpected(std::string("TargetNotFound"));
        }
    }
    co_return std::unexpected(http_failure_text(sent->status, body));
}

// Allows 3 retries, so up to 4 attempts. The lambda refers to `endpoint`, which lives in this
// coroutine's frame until the awaited retries are over.
rt::Task<std::expected<Folders, std::string>> fetch_remote_folders(std::string endpoint,
                                                                   std::string operation) {
    co_return co_await send_with_retry(std::move(operation), 3,
                                       [&] { return request_remote_folders(endpoint); });
}

// An empty result means not found, no cached parent or a failure; the caller cannot tell these
// apart.
rt::Task<std::optional<std::int64_t>> find_folder_by_name(std::string target_id,
                                                          std::string target_type,
                                                          std::string folder_name,
                                                          std::string media_type,
                                                          std::optional<std::string> parent_path) {
    if (!parent_path || parent_path->empty()) {
        auto endpoint = build_folders_endpoint(target_id, target_type, media_type);
        if (!endpoint) co_return failure_end(folder_name, endpoint.error());
        auto folders = co_await send_with_retry(std::string("find_folder_by_name"), 3,
                                                [&] { return request_remote_folders(*endpoint); });
        if (!folders) co_return failure_end(folder_name, folders.error());
        co_return first_match(*folders, folder_name, std::nullopt);
    }

    // A store error is treated like a missing id. The search goes on as long as one of the two
    // kinds has a parent id.
    auto photo_parent = store::get_cached_folder_id(target_id, *parent_path, "photo");
    auto video_parent = store::get_cached_folder_id(target_id, *parent_path, "video");
    std::optional<std::int64_t> photo_id = photo_parent ? *photo_parent : std::nullopt;
    std::optional<std::int64_t> video_id = video_parent ? *video_parent : std::nullopt;
    if (!photo_id && !video_id) {
        log::debug(kReadLog,
                   "[FoldersAPI] Nenhum parent_id encontrado no cache para verificar subpasta",
                   {{"folder_name", folder_name}, {"parent_path", *parent_path}});
        co_return std::nullopt;
    }
    auto photo_endpoint = build_folders_endpoint(target_id, target_type, "fotos");
    if (!photo_endpoint) co_return failure_end(folder_name, photo_endpoint.error());
    auto video_endpoint = build_folders_endpoint(target_id, target_type, "videos");
    if (!video_endpoint) co_return failure_end(folder_name, video_endpoint.error());
    auto photo_request =
        authorized_request("GET", fmt::format("{}/{}", api_base_url(), *photo_endpoint));
    if (!photo_request) co_return failure_end(folder_name, photo_request.error());
    // The copy must be made before the photo request is moved into send. It reuses the same token
    // and headers, so only the URL changes.
    Request video_request = *photo_request;
    video_request.url = fmt::format("{}/{}", api_base_url(), *video_endpoint);

    using namespace boost::asio::experimental::awaitable_operators;
    // Both requests run at the same time and are awaited together. A send failure comes back as a
    // value, so both results can be judged afterwards. Neither request is retried on this path.
    auto [photo_sent, video_sent] = co_await (api_client().send(std::move(*photo_request)) &&
                                              api_client().send(std::move(video_request)));

    // The photo answer is judged first, and a failure of either kind ends the search, whichever
    // kind was asked for.
    if (auto judged = judge_tree(photo_sent, *photo_endpoint); !judged)
        co_return failure_end(folder_name, judged.error());
    if (auto judged = judge_tree(video_sent, *video_endpoint); !judged)
        co_return failure_end(folder_name, judged.error());
    // read_success_body fails only when body_error is set, so reading body_error in the failure
    // branch is valid.
    auto photo_body = read_success_body(*photo_sent);
    if (!photo_body)
        co_return failure_end(
            folder_name, fmt::format("Erro ao ler resposta foto: {}", *photo_sent->body_error));
    auto video_body = read_success_body(*video_sent);
    if (!video_body)
        co_return failure_end(
            folder_name, fmt::format("Erro ao ler resposta video: {}", *video_sent->body_error));
    auto photo_tree = parse_folder_tree(*photo_body);
    if (!photo_tree)
        co_return failure_end(folder_name,
                              fmt::format("JSON parse error (foto): {}", photo_tree.error()));
    auto video_tree = parse_folder_tree(*video_body);
    if (!video_tree)
        co_return failure_end(folder_name,
                              fmt::format("JSON parse error (video): {}", video_tree.error()));

    // A kind without a cached parent id must be skipped: passing an empty parent to first_match
    // would search the root folders instead and could return a namesake from there.
    std::optional<std::int64_t> photo_match =
        photo_id ? first_match(*photo_tree, folder_name, photo_id) : std::nullopt;
    std::optional<std::int64_t> video_match =
        video_id ? first_match(*video_tree, folder_name, video_id) : std::nullopt;
    // Only the match of the requested kind counts. A folder found among the photos alone is not
    // reported for a video request, since the two kinds have separate ids.
    co_return normalize_media_type(media_type) == "video" ? video_match : photo_match;
}

}  // namespace orvane::http::folders
