/*
 * Fetches listings of photos and videos page by page over HTTP and turns them into sync records,
 * name lists or a single id. A request passes from a page function through the retry wrapper to
 * one attempt, which sends it and parses the body; failures travel back as text in std::expected
 * rather than as exceptions. The folder walkers repeat this page after page until the listing ends
 * or kListingPageCap is reached. A SignIn pointer goes down the same path: null means the current
 * token, otherwise the pointed-to object must outlive the awaited task.
 */
#include "http/targets.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <limits>

#include "http/client.hpp"
#include "http/frame.hpp"
#include "http/retry.hpp"
#include "http/texts.hpp"
#include "shared/log.hpp"
#include "shared/records/media_listing.hpp"

namespace orvane::http {
namespace {

constexpr std::string_view kTargetsLog = "app::http::targets";

// One attempt: a GET on a client of its own, judged into the listing's texts, and the page
// read by `read` from the body text.
// `sign_in`: the sign-in of the upload the listing is for; without one, the current token.
template <class Page, class Read>
rt::Task<std::expected<Page, std::string>> listing_attempt(std::string path_and_query, Read read,
                                                           const SignIn* sign_in) {
    std::string url = fmt::format("{}/{}", api_base_url(), path_and_query);
    auto request = sign_in ? authorized_request("GET", std::move(url), *sign_in)
                           : authorized_request("GET", std::move(url));
    if (!request) co_return std::unexpected(std::move(request.error()));
    // The address was moved into the request, so it is copied back here, before the request itself
    // is moved into send(); the failure texts below still need it.
    url = request->url;
    std::shared_ptr<HttpClient> client;
    // A client that cannot be built becomes an ordinary failure text, so the retry wrapper sees it
    // in the same form as a failed send.
    try {
        client = fresh_client();
    } catch (const std::exception& e) {
        co_return std::unexpected(fmt::format("Erro ao criar client: {}", e.what()));
    }
    auto sent = co_await client->send(std::move(*request));
    if (!sent) co_return std::unexpected(fmt::format("GET {}: {}", url, sent.error()));
    // The status is judged before the body, so a refusal is reported as such even when its body
    // was also cut short. The wording "status 401 Unauthorized" is what is_auth_refusal_text looks
    // for.
    if (!is_success_status(sent->status))
        co_return std::unexpected(fmt::format("GET {}: status {}", url, status_text(sent->status)));
    if (sent->body_error)
        co_return std::unexpected(fmt::format("Parse JSON: {}", *sent->body_error));
    // Invalid bytes become U+FFFD first, so the reader gets valid UTF-8 and one bad byte in a name
    // does not by itself spoil the page.
    co_return read(lossy_utf8(sent->body));
}

template <class Page, class Read>
rt::Task<std::expected<Page, std::string>> listing_with_retry(std::string operation,
                                                              std::string path_and_query,
                                                              Read read,
                                                              const SignIn* sign_in = nullptr) {
    // The lambda refers to this coroutine's own parameters, which stay alive in its frame because
    // the retry is awaited here. Each attempt receives its own copy of the path, so a repeat
    // starts from an intact one.
    co_return co_await send_with_retry(std::move(operation), 3, [&]() {
        return listing_attempt<Page>(path_and_query, read, sign_in);
    });
}

template <class Sync, class Convert, class Read>
rt::Task<std::expected<SyncPage<Sync>, std::string>> page_fetch(std::string operation,
                                                                std::string path, std::int32_t page,
                                                                std::int32_t per_page, Read read,
                                                                Convert convert,
                                                                const SignIn* sign_in = nullptr) {
    using Raw = decltype(read(std::string_view()));
    using RawPage = typename Raw::value_type;
    std::string with_query = fmt::format("{}?page={}&perPage={}", path, page, per_page);
    auto got =
        co_await listing_with_retry<RawPage>(std::move(operation), std::move(with_query), read, sign_in);
    if (!got) co_return std::unexpected(std::move(got.error()));
    SyncPage<Sync> out;
    out.items.reserve(got->items.size());
    for (const auto& item : got->items) out.items.push_back(convert(item));
    // The total is the one the service reports for the listing, not the number of items on this
    // page; find_media_by_name relies on it to know when to stop.
    out.total = got->meta.total;
    co_return out;
}

// Walks the pages one after another and gathers the names in listing order, duplicates included. A
// page that still fails after its retries fails the whole call, and the names gathered so far are
// dropped. The target id serves only the log line.
rt::Task<NamesResult> folder_names(std::string operation, std::string target_id, std::string path) {
    std::vector<std::string> names;
    auto read = [](std::string_view body) { return records::read_media_name_page(body); };
    using RawPage = records::MediaPage<records::MediaItem>;
    for (int page = 1;;) {
        std::string with_query =
            fmt::format("{}?page={}&perPage={}", path, page, kFolderListingPageSize);
        auto got = co_await listing_with_retry<RawPage>(operation, std::move(with_query), read);
        if (!got) co_return std::unexpected(std::move(got.error()));
        const size_t read_items = got->items.size();
        for (auto& item : got->items) names.push_back(std::move(item.nome));
        // An empty page ends the walk whatever last_page claims, so a wrong page count cannot keep
        // it asking for nothing.
        if (read_items == 0) break;
        // A positive last_page decides alone. Without one, a full page suggests another: 200 names
        // lead to page 2, while 137 end the walk. A listing of exactly 400 therefore costs a
        // third, empty request.
        bool more = got->meta.last_page && *got->meta.last_page > 0
                        ? page < *got->meta.last_page
                        : read_items >= static_cast<size_t>(kFolderListingPageSize);
        if (!more) break;
        ++page;
        // Page 10000 is never requested: the walk stops after page 9999 and returns what it has as
        // a success, with the log line as the only sign of it.
        if (page >= kListingPageCap) {
            log::warn(kTargetsLog,
                      "[Targets] paginação atingiu o teto defensivo; lista pode estar truncada",
                      {{"target_id", target_id}, {"pages", kListingPageCap}});
            break;
        }
    }
    co_return names;
}

}  // namespace

// For type "evento", id "a/b", videos and folder 5 this gives "events/a%2Fb/videos/listar/5".
// Without a folder the last segment is left out.
std::string media_listing_path(std::string_view target_id, std::string_view target_type,
                               MediaKind kind, std::optional<std::int64_t> folder_id) {
    std::string path =
        fmt::format("{}/{}/{}/listar", target_type == "evento" ? "events" : "albuns",
                    encode_path_segment(target_id), kind == MediaKind::Photo ? "fotos" : "videos");
    if (folder_id) fmt::format_to(std::back_inserter(path), "/{}", *folder_id);
    return path;
}

std::int64_t price_cents(double value) {
    // Rounding rather than truncating matters because a product such as 19.99 * 100.0 can fall
    // just below 1999 and would lose a cent.
    double cents = std::round(value * 100.0);  // halves away from zero
    // NaN has to go first: it compares false with both limits below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(cents)) return 0;
    // As a double this literal is 2^63, one above the largest int64, so >= catches the first value
    // that does not fit. The lower limit is exactly representable.
    if (cents >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (cents <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(cents);
}

namespace {
// Zero and negative folder ids become absent, so a record outside a folder has one single form.
std::optional<std::int64_t> positive(std::optional<std::int64_t> id) {
    return id && *id > 0 ? id : std::nullopt;
}
}  // namespace

// The values are matched by position, so their order must follow PhotoSync's. A missing price
// becomes 0 cents, which cannot be told apart from a price of zero.
PhotoSync to_photo_sync(const records::PhotoApiItem& item) {
    return PhotoSync{item.id,          item.nome,
                     item.mini_url,    item.med_url,
                     item.arquivo_url, item.preco ? price_cents(item.preco->default_value) : 0,
                     item.capa_album,  positive(item.id_pasta),
                     item.created_at,  item.updated_at};
}

// Price and folder follow the same rules as in to_photo_sync, and the order here is tied to
// VideoSync in the same way.
VideoSync to_video_sync(const records::VideoApiItem& item) {
    return VideoSync{item.id,
                     item.nome,
                     item.arquivo_url,
                     item.thumbnail_url,
                     item.preco ? price_cents(item.preco->default_value) : 0,
                     item.duracao,
                     item.tamanho,
                     positive(item.id_pasta),
                     item.processing,
                     item.created_at,
                     item.updated_at};
}

namespace {
// Shared by the public page call, which passes no sign-in, and by find_media_by_name, which passes
// its own.
rt::Task<std::expected<SyncPage<PhotoSync>, std::string>> photos_page(
    std::string target_id, std::string target_type, std::optional<std::int64_t> folder_id,
    std::int32_t page, std::int32_t per_page, const SignIn* sign_in) {
    co_return co_await page_fetch<PhotoSync>(
        "get_photos_page", media_listing_path(target_id, target_type, MediaKind::Photo, folder_id),
        page, per_page, [](std::string_view body) { return records::read_photo_page(body); },
        [](const records::PhotoApiItem& i) { return to_photo_sync(i); }, sign_in);
}

rt::Task<std::expected<SyncPage<VideoSync>, std::string>> videos_page(
    std::string target_id, std::string target_type, std::optional<std::int64_t> folder_id,
    std::int32_t page, std::int32_t per_page, const SignIn* sign_in) {
    co_return co_await page_fetch<VideoSync>(
        "get_videos_page", media_listing_path(target_id, target_type, MediaKind::Video, folder_id),
        page, per_page, [](std::string_view body) { return records::read_video_page(body); },
        [](const records::VideoApiItem& i) { return to_video_sync(i); }, sign_in);
}
}  // namespace

rt::Task<std::expected<SyncPage<PhotoSync>, std::string>> get_photos_page(
    std::string target_id, std::string target_type, std::optional<std::int64_t> folder_id,
    std::int32_t page, std::int32_t per_page) {
    co_return co_await photos_page(std::move(target_id), std::move(target_type), folder_id, page,
                                   per_page, nullptr);
}

rt::Task<std::expected<SyncPage<VideoSync>, std::string>> get_videos_page(
    std::string target_id, std::string target_type, std::optional<std::int64_t> folder_id,
    std::int32_t page, std::int32_t per_page) {
    co_return co_await videos_page(std::move(target_id), std::move(target_type), folder_id, page,
                                   per_page, nullptr);
}

rt::Task<NamesResult> get_photos_from_folder(std::string target_id, std::string target_type,
                                             std::optional<std::int64_t> folder_id) {
    // The path is built while target_id is still whole; the id is moved away in the next
    // statement.
    std::string path = media_listing_path(target_id, target_type, MediaKind::Photo, folder_id);
    co_return co_await folder_names("get_photos_from_folder", std::move(target_id),
                                    std::move(path));
}

rt::Task<NamesResult> get_videos_from_folder(std::string target_id, std::string target_type,
                                             std::optional<std::int64_t> folder_id) {
    std::string path = media_listing_path(target_id, target_type, MediaKind::Video, folder_id);
    co_return co_await folder_names("get_videos_from_folder", std::move(target_id),
                                    std::move(path));
}

// The sign-in is taken by value so that it lives in this coroutine's frame; the pointer given to
// each page request stays valid across every suspension.
rt::Task<std::expected<std::optional<std::int64_t>, std::string>> find_media_by_name(
    SignIn sign_in, std::string target_id, std::string target_type,
    std::optional<std::int64_t> folder_id, MediaKind kind, std::string original_name) {
    using Found = std::optional<std::int64_t>;
    for (std::int32_t page = 1; page < kListingPageCap; ++page) {
        // Both kinds are reduced to name and id pairs, so the comparison and the stop rule below
        // are written once.
        std::vector<std::pair<std::string, std::int64_t>> items;
        std::int64_t total = 0;
        if (kind == MediaKind::Photo) {
            auto got = co_await photos_page(target_id, target_type, folder_id, page,
                                            kFolderListingPageSize, &sign_in);
            if (!got) co_return std::unexpected(std::move(got.error()));
            for (auto& i : got->items) items.emplace_back(std::move(i.nome), i.id);
            total = got->total;
        } else {
            auto got = co_await videos_page(target_id, target_type, folder_id, page,
                                            kFolderListingPageSize, &sign_in);
            if (!got) co_return std::unexpected(std::move(got.error()));
            for (auto& i : got->items) items.emplace_back(std::move(i.nome), i.id);
            total = got->total;
        }
        // Names must match exactly, byte for byte. With duplicates the first in listing order
        // wins, and no further page is requested.
        for (const auto& [nome, id] : items)
            if (nome == original_name) co_return Found(id);
        // With a total of 450, pages 1 and 2 cover 200 and 400 and the walk goes on; page 3 covers
        // 600 and ends it. The product is widened to 64 bits before it is compared.
        if (items.empty() ||
            static_cast<std::int64_t>(page) * kFolderListingPageSize >= total)
            break;
    }
    // Not finding the name is a success with an empty value, which callers can tell from a listing
    // that failed.
    co_return Found{};
}

rt::Task<std::pair<NamesResult, NamesResult>> get_folder_media(
    std::string target_id, std::string target_type, std::optional<std::int64_t> photo_folder_id,
    std::optional<std::int64_t> video_folder_id) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator waits for both tasks and cancels the other only when one throws. A failed
    // listing comes back as a value, so the other still runs to its end. Both tasks need the ids,
    // hence copies and not moves.
    auto [photos, videos] =
        co_await (get_photos_from_folder(target_id, target_type, photo_folder_id) &&
                  get_videos_from_folder(target_id, target_type, video_folder_id));
    co_return std::pair<NamesResult, NamesResult>(std::move(photos), std::move(videos));
}

}  // namespace orvane::http
