// Many uploads at once: retry by filter, by ids or by target; cancel by ids; clear failed ones
// by filter or by ids in batches of 250 with a short pause between full batches, so the
// upload workers can write in between.
#include <fmt/format.h>

#include <chrono>

#include "database/repositories/uploads/upload_queue.hpp"
#include "database/repositories/uploads/upload_rows.hpp"
#include "database/repositories/uploads/uploads_cleanup.hpp"
#include "database/repositories/uploads/uploads_pages.hpp"
#include "interface/upload/handlers.hpp"
#include "modules/logging/business_log.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"
#include "shared/records/query_params.hpp"

namespace orvane::ipc::upload {
namespace {

// Serves both as the slice size for each delete and as the limit of the select in
// clear_failed_uploads, which takes a shorter result as the last one. Using different numbers for
// the two would break that test.
constexpr std::size_t kClearBatch = 250;
constexpr auto kBatchPause = std::chrono::milliseconds(10);
constexpr std::string_view kBulkOperationsLogTarget = "app::commands::upload::batch";

// Holds what differs between a retry and a cancellation, so that log_each can serve both. The
// views point to string literals, which live as long as the program. The warning text goes through
// fmt::runtime, which skips the compile-time check: a text asking for more than two arguments
// would throw fmt::format_error only when a warning is due.
struct LogPlan {
    std::string_view event_type;
    std::string_view missing_purpose;
    std::string_view warning;  // "{}" the id, "{}" the error
    bool cancel = false;
};

constexpr LogPlan kRetryLog{"upload.retry", "log de retry", "Erro ao logar retry de upload {}: {}",
                            false};
constexpr LogPlan kCancelLog{"upload.cancelled", "log de cancelamento",
                             "Erro ao logar cancelamento de upload {}: {}", true};

// One business record per given id that names an upload; a failure here never fails the call.
void log_each(const LogPlan& plan, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        // The row is read after the change was made, so the record describes the upload as it
        // stands by then, its retries count included. The result has two levels: a failed read is
        // the outer one, an id without a row the inner one, and both move on to the next id.
        auto upload = db::get_upload_by_id(id);
        if (!upload) {
            log::warn(kBulkOperationsLogTarget,
                      fmt::format(fmt::runtime(plan.warning), id, upload.error()));
            continue;
        }
        if (!*upload) {
            db::warn_upload_not_found(id, plan.missing_purpose);
            continue;
        }
        const auto& u = **upload;
        std::string message =
            plan.cancel ? fmt::format("Upload cancelado ({}): {}", "manual", u.file_name)
                        : fmt::format("Upload retry (tentativa {}): {}", u.retries, u.file_name);
        auto entry = logging::build_upload_log_entry(plan.event_type, u, std::move(message));
        if (plan.cancel) entry.error = fmt::format("Cancelado: {}", "manual");
        if (auto stored = logging::persist_log(std::move(entry)); !stored)
            log::warn(kBulkOperationsLogTarget,
                      fmt::format(fmt::runtime(plan.warning), id, stored.error()));
    }
}

// Common body of the retry and cancel commands; the flag picks both the repository call and the
// log texts. The lambda may hold references to the locals because the coroutine frame keeps them
// while the await is pending.
rt::Task<Answer> change_by_ids(Request& req, bool cancel) {
    Args args(req);
    std::vector<std::string> ids;
    if (!args.read("uploadIds", ids)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::database(pool.error()));
    const db::DbPool& p = *pool;
    auto n = co_await rt::run_blocking([&p, &ids, cancel] {
        auto changed =
            cancel ? db::cancel_uploads_by_ids(p, ids) : db::retry_uploads_by_ids(p, ids);
        // Records are written only when the change succeeded, and in the same blocking job, since
        // log_each looks up every id and stores an entry for it. The answered count comes from the
        // repository alone, whatever happens to the records.
        if (changed) log_each(cancel ? kCancelLog : kRetryLog, ids);
        return changed;
    });
    if (!n) co_return Answer::error(AppError::database(std::move(n.error())));
    co_return Answer::integer(*n);
}

rt::Task<Answer> retry_uploads_batch(Request& req) {
    co_return co_await change_by_ids(req, false);
}
rt::Task<Answer> cancel_uploads_batch(Request& req) {
    co_return co_await change_by_ids(req, true);
}

// The whole filter goes to one repository call, without the batches and pauses of
// clear_failed_uploads.
rt::Task<Answer> retry_failed_uploads(Request& req) {
    Args args(req);
    records::UploadsQueryParams params;
    if (!args.read("params", params)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::database(pool.error()));
    const db::DbPool& p = *pool;
    auto n = co_await rt::run_blocking(
        [&p, &params] { return db::retry_failed_uploads_by_filter(p, params); });
    if (!n) co_return Answer::error(AppError::database(std::move(n.error())));
    co_return Answer::integer(*n);
}

rt::Task<Answer> retry_failed_uploads_by_target(Request& req) {
    Args args(req);
    std::optional<std::string> target_id;
    std::optional<std::int32_t> max_retries;
    if (!args.read("targetId", target_id) || !args.read("maxRetries", max_retries))
        co_return args.failure();
    // retries is never negative, so a negative limit matches nothing, as 0 does.
    const std::int32_t limit = max_retries.value_or(5);
    // The clamp has to come before the cast: -1 cast straight to 32 unsigned bits would be
    // 4294967295, a huge limit instead of none. A missing maxRetries gives 5, a given -1 gives 0.
    const auto bound = static_cast<std::uint32_t>(limit < 0 ? 0 : limit);
    auto n = co_await rt::run_blocking(
        [&target_id, bound] { return db::requeue_failed_uploads_by_target(target_id, bound); });
    if (!n) co_return Answer::error(AppError::database(std::move(n.error())));
    co_return Answer::integer(static_cast<std::int64_t>(*n));
}

// An empty list skips the loop and answers 0. An error in a later slice ends the call with that
// error: nothing here undoes the slices already deleted, and their count is not answered.
rt::Task<Answer> clear_failed_uploads_batch(Request& req) {
    Args args(req);
    std::vector<std::string> ids;
    if (!args.read("uploadIds", ids)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::database(pool.error()));
    const db::DbPool& p = *pool;
    std::uint64_t total = 0;
    for (std::size_t start = 0; start < ids.size(); start += kClearBatch) {
        // With 600 ids the slices are 0 to 250, 250 to 500 and 500 to 600; without the minimum the
        // last one would end at 750, past the end of the vector.
        const std::size_t end = std::min(ids.size(), start + kClearBatch);
        const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                             ids.begin() + static_cast<std::ptrdiff_t>(end));
        auto n = co_await rt::run_blocking(
            [&p, &chunk] { return db::delete_failed_uploads_batch(p, chunk); });
        if (!n) co_return Answer::error(AppError::database(std::move(n.error())));
        total += *n;
        // A short slice can only be the last, so it needs no pause: 600 ids pause twice, after
        // each of the two full slices.
        if (chunk.size() == kClearBatch) co_await rt::app_clock().sleep_for(kBatchPause);
    }
    co_return Answer::integer(static_cast<std::int64_t>(total));
}

// Selects a batch of matching ids, deletes them and selects again with the same filter and no
// offset, so it advances because deleted rows no longer turn up. The total adds up what the
// deletes report, not how many ids were selected.
rt::Task<Answer> clear_failed_uploads(Request& req) {
    Args args(req);
    records::UploadsQueryParams params;
    if (!args.read("params", params)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::database(pool.error()));
    const db::DbPool& p = *pool;
    std::uint64_t total = 0;
    for (;;) {
        auto batch = co_await rt::run_blocking([&p, &params] {
            return db::select_failed_cleanup_batch(p, params,
                                                   static_cast<std::int64_t>(kClearBatch));
        });
        if (!batch) co_return Answer::error(AppError::database(std::move(batch.error())));
        if (batch->empty()) break;
        const std::vector<std::string>& chunk = *batch;
        auto n = co_await rt::run_blocking(
            [&p, &chunk] { return db::delete_failed_uploads_batch(p, chunk); });
        if (!n) co_return Answer::error(AppError::database(std::move(n.error())));
        total += *n;
        // A batch below the limit means that nothing is left, which saves a last select: 600 rows
        // come as 250, 250 and 100, then the loop ends. With exactly 500, the third select comes
        // back empty and the check above ends it.
        if (batch->size() < kClearBatch) break;
        co_await rt::app_clock().sleep_for(kBatchPause);
    }
    co_return Answer::integer(static_cast<std::int64_t>(total));
}

}  // namespace

void register_bulk_operations(Registry& r) {
    r.async("retry_failed_uploads", &retry_failed_uploads);
    r.async("retry_uploads_batch", &retry_uploads_batch);
    r.async("retry_failed_uploads_by_target", &retry_failed_uploads_by_target);
    r.async("cancel_uploads_batch", &cancel_uploads_batch);
    r.async("clear_failed_uploads", &clear_failed_uploads);
    r.async("clear_failed_uploads_batch", &clear_failed_uploads_batch);
}

}  // namespace orvane::ipc::upload
