// One entry by id: retry as a fresh upload, status and progress, deletion.
#include "database/repositories/uploads/queue_entries.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "interface/upload/handlers.hpp"

namespace orvane::ipc::upload {
namespace {

// A failure keeps the error the repository gives, which is passed on without a wrapper; success
// carries no value, so the page has to read the queue again to see the result.
rt::Task<Answer> retry_queue_item(Request& req) {
    Args args(req);
    std::string id;
    if (!args.read("id", id)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    const db::DbPool& p = *pool;
    auto done = co_await rt::run_blocking([&p, &id] { return db::retry_queue_item(p, id); });
    if (!done) co_return Answer::error(done.error());
    co_return Answer::null();
}

// All four arguments are read before the pool is asked for. Status and progress are passed on as
// sent, with no check here of known names or of a range, and error may be absent.
rt::Task<Answer> update_queue_item_status(Request& req) {
    Args args(req);
    std::string id;
    std::string status;
    std::int64_t progress = 0;
    std::optional<std::string> error;
    if (!args.read("id", id) || !args.read("status", status) || !args.read("progress", progress) ||
        !args.read("error", error))
        co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    const db::DbPool& p = *pool;
    auto done = co_await rt::run_blocking(
        [&] { return db::update_status(p, id, status, progress, error); });
    // This call's error has to be wrapped as a database error, whereas the other two handlers pass
    // theirs on directly.
    if (!done) co_return Answer::error(AppError::database(std::move(done.error())));
    co_return Answer::null();
}

// Success is answered with null and without a count, so the answer does not tell how many rows
// were removed.
rt::Task<Answer> delete_queue_item(Request& req) {
    Args args(req);
    std::string id;
    if (!args.read("id", id)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    const db::DbPool& p = *pool;
    auto done = co_await rt::run_blocking([&p, &id] { return db::delete_queue_item(p, id); });
    if (!done) co_return Answer::error(done.error());
    co_return Answer::null();
}

}  // namespace

void register_queue_maintenance(Registry& r) {
    r.async("retry_queue_item", &retry_queue_item);
    r.async("update_queue_item_status", &update_queue_item_status);
    r.async("delete_queue_item", &delete_queue_item);
}

}  // namespace orvane::ipc::upload
