// Totals of the queue: by status group (with sizes), and by origin and outcome.
#include <nlohmann/json.hpp>

#include "database/repositories/uploads/queue_entries.hpp"
#include "database/repositories/uploads/uploads_cleanup.hpp"
#include "interface/upload/handlers.hpp"

namespace orvane::ipc::upload {
namespace {

// The target is optional, and its absence is passed on to the repository as such. ordered_json
// keeps the keys in the order they are set here, whereas plain nlohmann::json would sort them by
// name.
rt::Task<Answer> get_queue_stats(Request& req) {
    Args args(req);
    std::optional<std::string> target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    const db::DbPool& p = *pool;
    auto s = co_await rt::run_blocking([&p, &target_id] { return db::queue_stats(p, target_id); });
    if (!s) co_return Answer::error(s.error());
    nlohmann::ordered_json out;
    out["total"] = s->total;
    out["pending"] = s->pending;
    out["uploading"] = s->uploading;
    out["done"] = s->done;
    out["failed"] = s->failed;
    out["total_size"] = s->total_size;
    co_return Answer::value(out);
}

// Takes no arguments and asks for no pool itself, so a failure of any kind surfaces through the
// count call and is answered with the prefix below.
rt::Task<Answer> get_upload_stats(Request&) {
    auto c = co_await rt::run_blocking([] { return db::count_uploads_by_origin(); });
    if (!c)
        co_return Answer::error(
            AppError::database("Erro ao coletar estatísticas: " + c.error().message));
    // Gives both origins the same shape, so a key added here appears under manual and sync alike.
    // The three numbers share one type and the compiler will not notice a swap: the order is
    // total, successful, failed.
    auto group = [](std::int64_t total, std::int64_t ok, std::int64_t failed) {
        nlohmann::ordered_json g;
        g["total"] = total;
        g["successful"] = ok;
        g["failed"] = failed;
        return g;
    };
    nlohmann::ordered_json out;
    out["manual"] = group(c->manual_total, c->manual_successful, c->manual_failed);
    out["sync"] = group(c->sync_total, c->sync_successful, c->sync_failed);
    co_return Answer::value(out);
}

}  // namespace

void register_queue_counters(Registry& r) {
    r.async("get_queue_stats", &get_queue_stats);
    r.async("get_upload_stats", &get_upload_stats);
}

}  // namespace orvane::ipc::upload
