// Pages of a target's cached remote photos and videos, refreshed from the web service when
// stale, empty or forced; the cached media list; the per-file existence test.
#include "interface/sync/handlers.hpp"

#include <fmt/format.h>

#include "database/repositories/targets/media_lookup.hpp"
#include "database/repositories/targets/target_midias.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "http/targets.hpp"
#include "interface/sync/sync_records.hpp"
#include "shared/log.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::sync {
namespace {

constexpr std::string_view kMidiasLog = "app::interface::sync::midias";

// What differs between the photo and the video page.
template <class Item>
struct Family;

// The primary template has no definition, so cached_page compiles only for item types specialised
// here. Both specialisations must offer the same names and compatible signatures, because
// cached_page and fetch_and_store use them without knowing the type.
template <>
struct Family<store::PhotoSync> {
    static constexpr std::string_view media_type = "photo";
    static constexpr std::string_view empty_log =
        "Cache de fotos vazio com total>0; forçando refresh da página";
    static auto fetch(std::string id, std::string type, std::optional<std::int64_t> folder,
                      std::int32_t page, std::int32_t per_page) {
        return http::get_photos_page(std::move(id), std::move(type), folder, page, per_page);
    }
    // This member shares its name with the store namespace. That works because a name before :: is
    // looked up only among namespaces and types, so store::sync_photos still reaches the
    // namespace.
    static auto store(const std::string& id, std::vector<store::PhotoSync> items) {
        return store::sync_photos(id, std::move(items));
    }
    static auto query(const std::string& id, std::optional<std::int64_t> folder, std::int64_t page,
                      std::int64_t per_page) {
        return store::query_cached_photos_page(id, folder, page, per_page);
    }
};

// The video side of the same interface. media_type is also the key under which expiry and total
// are asked for, so it must agree with what the store uses for videos.
template <>
struct Family<store::VideoSync> {
    static constexpr std::string_view media_type = "video";
    static constexpr std::string_view empty_log =
        "Cache de vídeos vazio com total>0; forçando refresh da página";
    static auto fetch(std::string id, std::string type, std::optional<std::int64_t> folder,
                      std::int32_t page, std::int32_t per_page) {
        return http::get_videos_page(std::move(id), std::move(type), folder, page, per_page);
    }
    static auto store(const std::string& id, std::vector<store::VideoSync> items) {
        return store::sync_videos(id, std::move(items));
    }
    static auto query(const std::string& id, std::optional<std::int64_t> folder, std::int64_t page,
                      std::int64_t per_page) {
        return store::query_cached_videos_page(id, folder, page, per_page);
    }
};

// The arguments of one page request, kept in the frame of cached_page. fetch_and_store takes them
// by reference while it is awaited.
struct PageArgs {
    std::string target_id;
    std::string target_type;
    std::optional<std::int64_t> folder;  // none: the root
    std::int64_t page = 0;
    std::int64_t per_page = 0;
    bool force = false;
};

// Fetches the page and stores it; the error is the answer to give.
template <class Item>
rt::Task<std::optional<Answer>> fetch_and_store(const PageArgs& a) {
    using F = Family<Item>;
    // The service takes 32-bit page numbers: the low 32 bits of the arguments.
    auto fetched = co_await F::fetch(a.target_id, a.target_type, a.folder,
                                     static_cast<std::int32_t>(a.page),
                                     static_cast<std::int32_t>(a.per_page));
    // Returns before the store is touched, so a failed fetch leaves the cached rows as they were.
    if (!fetched) co_return Answer::error(AppError::network(fetched.error()));
    // The items are moved into the store call, so fetched->items must not be read after it.
    auto& items = fetched->items;
    auto stored = co_await rt::run_blocking([&] { return F::store(a.target_id, std::move(items)); });
    if (!stored) co_return Answer::error(AppError::database(stored.error()));
    // An empty result means success here. Callers test for a value and, if there is one, pass it
    // on as the final answer.
    co_return std::nullopt;
}

// The order of the steps matters: make sure the target's row exists, refresh if needed, then read
// total and page from the cache. Even freshly fetched items are answered from the database, so
// both paths give the same form. An empty page may cause one late refresh.
template <class Item>
rt::Task<Answer> cached_page(Request& req) {
    using F = Family<Item>;
    Args args(req);
    PageArgs a;
    std::optional<std::int64_t> folder_id;
    std::optional<bool> force;
    if (!args.read("targetId", a.target_id) || !args.read("targetType", a.target_type) ||
        !args.read("folderId", folder_id) || !args.read("page", a.page) ||
        !args.read("perPage", a.per_page) || !args.read("forceRefresh", force))
        co_return args.failure();
    // A missing, zero or negative folder id means the root and leaves a.folder empty; 7 selects
    // folder 7.
    if (folder_id && *folder_id > 0) a.folder = *folder_id;
    a.force = force.value_or(false);
    const std::string media(F::media_type);

    // Media rows need their target's row; an existing row keeps its real name.
    auto present = co_await rt::run_blocking(
        [&] { return store::ensure_target_row(a.target_id, a.target_type, "Target"); });
    if (!present) co_return Answer::error(AppError::database(present.error()));

    // Holds the decision to fetch and, further down, the fact that it was done, since a failed
    // fetch returns at once. A forced request skips the expiry query.
    bool refreshed = a.force;
    if (!refreshed) {
        auto stale = co_await rt::run_blocking(
            [&] { return store::is_midias_cache_expired(a.target_id, media, a.folder); });
        if (!stale) co_return Answer::error(AppError::database(stale.error()));
        refreshed = *stale;
    }
    if (refreshed)
        if (auto failed = co_await fetch_and_store<Item>(a)) co_return std::move(*failed);

    // Read after the possible refresh, so that whatever the store call changed is already in the
    // number.
    auto total = co_await rt::run_blocking(
        [&] { return store::get_cached_media_total(a.target_id, media, a.folder); });
    if (!total) co_return Answer::error(AppError::database(total.error()));
    auto page = co_await rt::run_blocking(
        [&] { return F::query(a.target_id, a.folder, a.page, a.per_page); });
    if (!page) co_return Answer::error(AppError::database(page.error()));

    // The cache can be fresh as a whole and still lack this page: with a total of 120, a page that
    // was not fetched before comes back empty. It is fetched once. If this request has already
    // refreshed, the empty page is taken as the answer, which prevents a second fetch.
    if (page->empty() && *total > 0 && !refreshed) {
        log::info(
            kMidiasLog, std::string(F::empty_log),
            {{"target_id", a.target_id},
             {"folder_id", a.folder ? fmt::format("Some({})", *a.folder) : std::string("None")},
             {"page", a.page}});
        if (auto failed = co_await fetch_and_store<Item>(a)) co_return std::move(*failed);
        // The earlier result is overwritten, so its error state has to be tested again before page
        // is used below.
        page = co_await rt::run_blocking(
            [&] { return F::query(a.target_id, a.folder, a.page, a.per_page); });
        if (!page) co_return Answer::error(AppError::database(page.error()));
    }

    // The answer is built as text in the form {"items":[...],"total":n}. w writes into out, so out
    // may be moved only after end_object has closed the object.
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    w.member("items", *page);
    w.member("total", *total);
    w.end_object();
    co_return Answer::value(std::move(out));
}

}  // namespace

rt::Task<Answer> get_cached_photos_page(Request& req) {
    co_return co_await cached_page<store::PhotoSync>(req);
}

rt::Task<Answer> get_cached_videos_page(Request& req) {
    co_return co_await cached_page<store::VideoSync>(req);
}

// Gives the target's cached rows in one list, without paging, and makes no refresh; only the local
// store is asked.
rt::Task<Answer> get_target_midias(Request& req) {
    Args args(req);
    std::string target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    auto rows = co_await rt::run_blocking([&] { return store::list_target_midias(target_id); });
    if (!rows) co_return Answer::error(AppError::database(rows.error()));
    co_return Answer::value(records::to_json_text(*rows));
}

rt::Task<Answer> file_exists_in_target(Request& req) {
    Args args(req);
    std::string target_id, file_name;
    std::optional<std::int64_t> folder_id;
    if (!args.read("targetId", target_id) || !args.read("fileName", file_name) ||
        !args.read("folderId", folder_id))
        co_return args.failure();
    // The store call takes a plain number, so a missing folder is sent as 0. Unlike in
    // cached_page, a negative id is passed on unchanged.
    const std::int64_t folder = folder_id.value_or(0);
    auto found = co_await rt::run_blocking(
        [&] { return store::file_exists_in_target(target_id, file_name, folder); });
    if (!found) co_return Answer::error(AppError::database(found.error()));
    co_return Answer::boolean(*found);
}

}  // namespace orvane::ipc::sync
