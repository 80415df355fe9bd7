// Emptying parts of the queue: a target's rows, its pending rows, every finished row, and a
// target's finished and failed rows with its own waits while the database is locked.
#include "database/repositories/uploads/queue_entries.hpp"
#include "database/repositories/uploads/uploads_cleanup.hpp"
#include "interface/upload/handlers.hpp"
#include "shared/log.hpp"

namespace orvane::ipc::upload {
namespace {

// Common body of the three simple clearings; which selects the rows to remove. The parameters are
// taken by value, so they live in this coroutine's frame and the lambda can refer to them until
// the blocking call is done. The repository's error is passed on as it is, without a wrapper.
rt::Task<Answer> clear(db::QueueClear which, std::string target_id) {
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    const db::DbPool& p = *pool;
    auto n = co_await rt::run_blocking(
        [&p, &which, &target_id] { return db::clear_queue(p, which, target_id); });
    if (!n) co_return Answer::error(n.error());
    co_return Answer::integer(*n);
}

// The only clearing here that leaves a warning in the log, written before the rows are touched and
// so present even if the clearing fails.
rt::Task<Answer> clear_target_queue(Request& req) {
    Args args(req);
    std::string target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    log::warn("app::commands::upload::queue", "Limpando TODOS os itens do target",
              {{"target_id", target_id}});
    co_return co_await clear(db::QueueClear::Target, std::move(target_id));
}

rt::Task<Answer> clear_pending_items(Request& req) {
    Args args(req);
    std::string target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    co_return co_await clear(db::QueueClear::Pending, std::move(target_id));
}

// Reads no argument, as this clearing is not tied to one target.
rt::Task<Answer> clear_done_queue_items(Request&) {
    co_return co_await clear(db::QueueClear::Done, std::string());
}

// Does not go through clear: the repository function is itself awaited, not run as one blocking
// job. The pool is checked first only to answer a missing one as an internal error; it is not
// handed on, and later failures are answered as database errors.
rt::Task<Answer> clear_completed_and_failed(Request& req) {
    Args args(req);
    std::string target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    if (auto pool = db::get_db_pool(); !pool)
        co_return Answer::error(AppError::internal(pool.error()));
    auto n = co_await db::clear_completed_and_failed(std::move(target_id));
    if (!n) co_return Answer::error(AppError::database(std::move(n.error())));
    co_return Answer::integer(static_cast<std::int64_t>(*n));
}

}  // namespace

void register_queue_clearing(Registry& r) {
    r.async("clear_target_queue", &clear_target_queue);
    r.async("clear_pending_items", &clear_pending_items);
    r.async("clear_done_queue_items", &clear_done_queue_items);
    r.async("clear_completed_and_failed", &clear_completed_and_failed);
}

}  // namespace orvane::ipc::upload
