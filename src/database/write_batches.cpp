#include "database/write_batches.hpp"

#include <fmt/format.h>

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "database/full_disk.hpp"
#include "database/sqlite.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/log.hpp"

namespace orvane::db {
namespace {

constexpr std::string_view kWriteBatchesLog = "app::database::write_batches";

struct Pending {
    DbPool pool;
    BatchedWrite write;
    rt::OneShot<bool>::Sender done;
};

struct Queue {
    std::mutex mutex;
    std::deque<Pending> waiting;
    bool draining = false;
};

Queue& queue() {
    static Queue q;
    return q;
}

// While the disk is full the writes wait in the queue, and go in full batches once the log is
// back in the database file: tried now they would only meet the hold. Only on the blocking pool
// of a run time (`runtime`, the drain's), and only while it runs, so that it can be joined.
bool holding_for(const rt::Runtime* runtime) {
    return runtime && writes_held() && rt::Runtime::current() == runtime;
}

void wait_while_writes_held(const rt::Runtime* runtime) {
    while (holding_for(runtime)) wait_for_disk_space_blocking(std::chrono::milliseconds(50));
}

std::expected<void, std::string> run_in_batch(BatchedWrite& write, sqlite3* db) {
    try {
        return write.in_batch(db);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("exceção desconhecida"));
    }
}

// On its own the write goes to the batch's database too, not to whichever is open by now.
void run_alone(const DbPool& pool, BatchedWrite& write) {
    PinnedPool pinned(pool);
    try {
        write.alone();
    } catch (const std::exception& e) {
        log::error(kWriteBatchesLog,
                   fmt::format("[Database] - escrita falhou com exceção: {}", e.what()));
    } catch (...) {
        log::error(kWriteBatchesLog, "[Database] - escrita falhou com exceção desconhecida");
    }
}

// Kept prepared on the connection: each write of a batch runs three of these.
bool run_statement(sqlite3* db, std::string_view sql) {
    auto st = Statement::prepare(db, sql);
    return st && st->run().has_value();
}

// One transaction for the whole batch; false when it did not commit, and then nothing of it
// stands.
bool commit_together(sqlite3* db, std::vector<Pending>& batch) {
    auto tx = Transaction::begin_immediate(db);
    if (!tx) return false;
    for (auto& p : batch) {
        if (!run_statement(db, "SAVEPOINT batched_write")) return false;
        const bool written = run_in_batch(p.write, db).has_value();
        // A failure that ended the transaction took the writes before it along.
        if (sqlite3_get_autocommit(db) != 0) return false;
        if (!written && !run_statement(db, "ROLLBACK TO batched_write")) return false;
        if (!run_statement(db, "RELEASE batched_write")) return false;
    }
    return tx->commit().has_value();
}

// Runs on one blocking thread at a time, until no write is waiting. It keeps its connection
// from batch to batch: the pages the last batch read are still in that connection's cache.
void drain() {
    auto& q = queue();
    std::optional<PooledConnection> conn;
    std::uint64_t conn_generation = 0;
    const rt::Runtime* runtime = rt::Runtime::current();
    for (;;) {
        wait_while_writes_held(runtime);
        std::vector<Pending> batch;
        {
            std::lock_guard lock(q.mutex);
            if (q.waiting.empty()) {
                q.draining = false;
                return;
            }
            const std::uint64_t generation = q.waiting.front().pool.generation();
            while (!q.waiting.empty() && batch.size() < kMaxBatchedWrites &&
                   q.waiting.front().pool.generation() == generation) {
                batch.push_back(std::move(q.waiting.front()));
                q.waiting.pop_front();
            }
        }
        const DbPool& pool = batch.front().pool;
        if (!conn || conn_generation != pool.generation()) {
            conn.reset();
            if (auto c = pool.get()) {
                conn.emplace(std::move(*c));
                conn_generation = pool.generation();
            }
        }
        if (!conn || !commit_together(*conn, batch)) {
            // Whatever kept the batch from committing may be the connection's: the next takes
            // another.
            conn.reset();
            if (holding_for(runtime)) {
                // It met a full disk: nothing of it stands, and it goes again, whole, after the
                // hold.
                std::lock_guard lock(q.mutex);
                for (auto it = batch.rbegin(); it != batch.rend(); ++it)
                    q.waiting.push_front(std::move(*it));
                continue;
            }
            for (auto& p : batch) run_alone(p.pool, p.write);
        }
        for (auto& p : batch) p.done.send(true);
    }
}

// A drain posted to a run time that stops before running it is dropped unrun: the writes that
// waited for it are woken unwritten, and the next write starts a drain again.
struct DrainGuard {
    bool ran = false;
    ~DrainGuard() {
        if (ran) return;
        std::deque<Pending> dropped;
        auto& q = queue();
        std::lock_guard lock(q.mutex);
        dropped.swap(q.waiting);
        q.draining = false;
    }
};

void start_drain() {
    boost::asio::post(rt::blocking_executor(), [guard = std::make_shared<DrainGuard>()] {
        guard->ran = true;
        drain();
    });
}

void enqueue(DbPool pool, BatchedWrite write, rt::OneShot<bool>::Sender done) {
    bool start = false;
    {
        auto& q = queue();
        std::lock_guard lock(q.mutex);
        q.waiting.push_back(Pending{std::move(pool), std::move(write), std::move(done)});
        start = !std::exchange(q.draining, true);
    }
    if (start) start_drain();
}

}  // namespace

rt::OneShot<bool>::Receiver queue_in_batch(DbPool pool, BatchedWrite write) {
    auto [done, finished] = rt::OneShot<bool>::make();
    enqueue(std::move(pool), std::move(write), std::move(done));
    return std::move(finished);
}

rt::Task<void> write_in_batch(DbPool pool, BatchedWrite write) {
    auto finished = queue_in_batch(std::move(pool), std::move(write));
    (void)co_await finished.wait();
}

void post_in_batch(DbPool pool, BatchedWrite write) {
    enqueue(std::move(pool), std::move(write), rt::OneShot<bool>::Sender{});
}

}  // namespace orvane::db
