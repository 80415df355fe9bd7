// Short writes that many tasks make at the same moment share one transaction and one commit.
// The database has one write lock: with a commit per write, each upload's few rows waited for
// every other upload's, and each new transaction on another connection read its pages afresh.
// A batch runs each write in its own savepoint, so a write that fails is undone alone.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::db {

struct BatchedWrite {
    // Runs inside the shared transaction. A failure undoes this write's own statements; the
    // others of the batch go on.
    std::move_only_function<std::expected<void, std::string>(sqlite3*)> in_batch;
    // Runs instead, on a blocking thread, when the batch could not commit (the lock not had in
    // time, a full disk, a failure that ended the transaction): the write on its own, as it is
    // written without a batch. Whatever `in_batch` noted must be taken as not written.
    std::move_only_function<void()> alone;
};

// The outcome of a write whose batch never ran (its run time stopped first).
inline constexpr std::string_view kBatchedWriteNotRun = "escrita não executada: o run time parou";

// Queues the write for the next batch on this pool and completes once it was committed, or
// once its `alone` has run.
rt::Task<void> write_in_batch(DbPool pool, BatchedWrite write);

// The same for a write nobody waits for: queued, and left to the batch.
void post_in_batch(DbPool pool, BatchedWrite write);

// Queues the write at once; the receiver hears once it was committed, or once its `alone` has
// run. Writes queued after it commit in the same batch or a later one.
rt::OneShot<bool>::Receiver queue_in_batch(DbPool pool, BatchedWrite write);

// A write queued at once whose outcome is awaited later, so it commits while its caller goes on
// with other work.
template <class T>
class QueuedWrite {
public:
    using Outcome = std::expected<T, std::string>;
    // A write that could not be queued: `wait()` gives the error.
    explicit QueuedWrite(std::string error) : outcome_(std::make_shared<Outcome>(std::unexpect, std::move(error))) {}
    QueuedWrite(std::shared_ptr<Outcome> outcome, rt::OneShot<bool>::Receiver done)
        : outcome_(std::move(outcome)), done_(std::move(done)) {}

    // Once: the write's outcome after it was committed, or after its `alone` ran.
    rt::Task<Outcome> wait() {
        if (done_) (void)co_await done_->wait();
        co_return std::move(*outcome_);
    }

private:
    std::shared_ptr<Outcome> outcome_;
    std::optional<rt::OneShot<bool>::Receiver> done_;
};

// The common case: `in_batch(db)` and `alone()` each give the write's outcome; a failed outcome
// from `in_batch` undoes its statements.
template <class T, class InBatch, class Alone>
QueuedWrite<T> queue_or_alone(DbPool pool, InBatch in_batch, Alone alone) {
    auto outcome = std::make_shared<std::expected<T, std::string>>(std::unexpect, std::string(kBatchedWriteNotRun));
    BatchedWrite write;
    write.in_batch = [outcome, f = std::move(in_batch)](sqlite3* db) mutable -> std::expected<void, std::string> {
        *outcome = f(db);
        if (*outcome) return {};
        return std::unexpected(outcome->error());
    };
    write.alone = [outcome, f = std::move(alone)]() mutable { *outcome = f(); };
    return QueuedWrite<T>(outcome, queue_in_batch(std::move(pool), std::move(write)));
}

// The same, awaited at once.
template <class T, class InBatch, class Alone>
rt::Task<std::expected<T, std::string>> in_batch_or_alone(DbPool pool, InBatch in_batch, Alone alone) {
    QueuedWrite<T> queued = queue_or_alone<T>(std::move(pool), std::move(in_batch), std::move(alone));
    co_return co_await queued.wait();
}

// Writes per transaction at most; more wait for the next one.
inline constexpr std::size_t kMaxBatchedWrites = 64;

}  // namespace orvane::db
