// The uploads screen's reads: one filtered page with its totals, the counters of the filter,
// and the active uploads of every other target.
#include <nlohmann/json.hpp>

#include "database/repositories/uploads/uploads_pages.hpp"
#include "interface/upload/handlers.hpp"
#include "shared/records/query_params.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::upload {
namespace {

// Written by hand with the JSON writer, straight into one string, so the keys appear in the order
// of the calls. The writer holds on to out, which therefore has to be declared first and be
// complete, with the object closed, before it is returned.
std::string page_json(const db::UploadsPage& page) {
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    w.member("items", page.items);
    w.member("total", page.total);
    w.member("page", page.page);
    w.member("per_page", page.per_page);
    w.member("total_pages", page.total_pages);
    w.end_object();
    return out;
}

// The filter and the page wanted arrive together in params. The answer repeats the page values
// that the repository returns, not those of the request.
rt::Task<Answer> query_uploads_paginated(Request& req) {
    Args args(req);
    records::UploadsQueryParams params;
    if (!args.read("params", params)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::database(pool.error()));
    const db::DbPool& p = *pool;
    auto page =
        co_await rt::run_blocking([&p, &params] { return db::query_uploads_page(p, params); });
    if (!page) co_return Answer::error(AppError::database(std::move(page.error())));
    co_return Answer::value(page_json(*page));
}

// Reads the same params type as the page query, so one filter object can be sent to both commands.
// The conversion to plain nlohmann::json sorts the keys by name, unlike the ordered objects
// elsewhere in this group.
rt::Task<Answer> get_uploads_stats(Request& req) {
    Args args(req);
    records::UploadsQueryParams params;
    if (!args.read("params", params)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::database(pool.error()));
    const db::DbPool& p = *pool;
    auto stats = co_await rt::run_blocking([&p, &params] { return db::uploads_stats(p, params); });
    if (!stats) co_return Answer::error(AppError::database(std::move(stats.error())));
    co_return Answer::value(nlohmann::json(*stats));
}

// Here targetId is required and names the target to leave out, the reverse of its use as a filter
// in the queue commands. Only the pending and uploading counts are answered.
rt::Task<Answer> get_other_active_uploads_stats(Request& req) {
    Args args(req);
    std::string target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::database(pool.error()));
    const db::DbPool& p = *pool;
    auto counts = co_await rt::run_blocking(
        [&p, &target_id] { return db::other_active_uploads_stats(p, target_id); });
    if (!counts) co_return Answer::error(AppError::database(std::move(counts.error())));
    nlohmann::ordered_json out;
    out["pending"] = counts->pending;
    out["uploading"] = counts->uploading;
    co_return Answer::value(out);
}

}  // namespace

void register_upload_pages(Registry& r) {
    r.async("query_uploads_paginated", &query_uploads_paginated);
    r.async("get_uploads_stats", &get_uploads_stats);
    r.async("get_other_active_uploads_stats", &get_other_active_uploads_stats);
}

}  // namespace orvane::ipc::upload
