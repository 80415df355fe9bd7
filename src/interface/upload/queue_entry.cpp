// Entries written straight from the records the page sends: one, or a list in one transaction.
#include "database/repositories/uploads/queue_entries.hpp"
#include "interface/upload/handlers.hpp"
#include "shared/records/queue_item.hpp"

namespace orvane::ipc::upload {
namespace {

// Success is answered with null, since there is no count to report for a single entry; the caller
// tells it from a failure by the error alone.
rt::Task<Answer> add_queue_item(Request& req) {
    Args args(req);
    records::QueueItem item;
    if (!args.read("item", item)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    const db::DbPool& p = *pool;
    auto added = co_await rt::run_blocking([&p, &item] { return db::insert_queue_item(p, item); });
    if (!added) co_return Answer::error(added.error());
    co_return Answer::null();
}

// The whole list goes to the repository in one call, so no partial count is put together here: the
// answer is either the number it returns or its error. Unlike the manual batch, nothing is
// classified or checked against a target on the way.
rt::Task<Answer> add_queue_items_batch(Request& req) {
    Args args(req);
    std::vector<records::QueueItem> items;
    if (!args.read("items", items)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    const db::DbPool& p = *pool;
    auto count =
        co_await rt::run_blocking([&p, &items] { return db::insert_queue_items_batch(p, items); });
    if (!count) co_return Answer::error(count.error());
    co_return Answer::integer(*count);
}

}  // namespace

void register_queue_entry(Registry& r) {
    r.async("add_queue_item", &add_queue_item);
    r.async("add_queue_items_batch", &add_queue_items_batch);
}

}  // namespace orvane::ipc::upload
