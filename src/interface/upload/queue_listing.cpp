// The queue as a list of entries: filters, the fixed status order, a chosen column, a slice.
#include "database/repositories/uploads/queue_entries.hpp"
#include "interface/upload/handlers.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::upload {
namespace {

// Arguments are read straight into the query, and the first one that fails ends the reading, so
// the database is not asked with a half-filled query. Neither the order column nor the limits are
// checked here; they reach list_queue_items as sent.
rt::Task<Answer> get_queue_items(Request& req) {
    Args args(req);
    db::QueueItemsQuery q;
    if (!args.read("targetId", q.target_id) || !args.read("status", q.status) ||
        !args.read("search", q.search) || !args.read("orderBy", q.order_by) ||
        !args.read("orderDir", q.order_dir) || !args.read("limit", q.limit) ||
        !args.read("offset", q.offset))
        co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    const db::DbPool& p = *pool;
    auto items = co_await rt::run_blocking([&p, &q] { return db::list_queue_items(p, q); });
    if (!items) co_return Answer::error(items.error());
    // The list is already JSON text at this point, not a JSON object as in the counters.
    co_return Answer::value(records::to_json_text(*items));
}

}  // namespace

void register_queue_listing(Registry& r) {
    r.async("get_queue_items", &get_queue_items);
}

}  // namespace orvane::ipc::upload
