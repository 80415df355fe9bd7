// The local record of a target and the media lists and statistics that the front end hands
// over from the web service.
#include "interface/sync/handlers.hpp"

#include "database/repositories/targets/target_metrics.hpp"
#include "database/repositories/targets/target_midias.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "interface/sync/sync_records.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::sync {

// The first argument that fails to read ends the command through args.failure(), and the store is
// not called.
rt::Task<Answer> ensure_target_exists(Request& req) {
    Args args(req);
    std::string id, type, name;
    std::optional<std::string> slug;
    if (!args.read("targetId", id) || !args.read("targetType", type) ||
        !args.read("targetName", name) || !args.read("slug", slug))
        co_return args.failure();
    // The lambda borrows the locals by reference. They live in the coroutine frame, which lasts
    // across co_await, so they outlive the database work.
    auto r = co_await rt::run_blocking([&] { return store::ensure_target_exists(id, type, name, slug); });
    if (!r) co_return Answer::error(AppError::database(r.error()));
    co_return Answer::null();
}

rt::Task<Answer> get_target_from_cache(Request& req) {
    Args args(req);
    std::string id;
    if (!args.read("targetId", id)) co_return args.failure();
    auto r = co_await rt::run_blocking([&] { return store::get_target_info(id); });
    if (!r) co_return Answer::error(AppError::database(r.error()));
    // Two layers: the outer result fails on a database error, while an empty inner optional means
    // there is no such record and is answered with null, not with an error.
    if (!*r) co_return Answer::null();
    co_return Answer::value(records::to_json_text(**r));
}

rt::Task<Answer> sync_target_photos(Request& req) {
    Args args(req);
    std::string id;
    std::vector<store::PhotoSync> photos;
    if (!args.read("targetId", id) || !args.read("photos", photos)) co_return args.failure();
    // The list is moved into the store to spare a copy, so photos must not be used after this
    // line.
    auto r = co_await rt::run_blocking([&] { return store::sync_photos(id, std::move(photos)); });
    if (!r) co_return Answer::error(AppError::database(r.error()));
    // The number the store returned is the answer as it stands; nothing is counted here.
    co_return Answer::integer(*r);
}

rt::Task<Answer> sync_target_videos(Request& req) {
    Args args(req);
    std::string id;
    std::vector<store::VideoSync> videos;
    if (!args.read("targetId", id) || !args.read("videos", videos)) co_return args.failure();
    // As with the photos, the list is spent once the work has run.
    auto r = co_await rt::run_blocking([&] { return store::sync_videos(id, std::move(videos)); });
    if (!r) co_return Answer::error(AppError::database(r.error()));
    co_return Answer::integer(*r);
}

rt::Task<Answer> sync_target_stats(Request& req) {
    Args args(req);
    std::string id;
    store::StatsSync stats;
    if (!args.read("targetId", id) || !args.read("stats", stats)) co_return args.failure();
    // The statistics are one record passed without a move, and success carries no number, only
    // null.
    auto r = co_await rt::run_blocking([&] { return store::sync_target_stats(id, stats); });
    if (!r) co_return Answer::error(AppError::database(r.error()));
    co_return Answer::null();
}

}  // namespace orvane::ipc::sync
