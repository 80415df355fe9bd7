#include "database/write_batches.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "db_fixture.hpp"
#include "support/eventually.hpp"

namespace orvane::db::test {
namespace {

using namespace std::chrono_literals;

class WriteBatches : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        pool = open_pool();
        auto c = pool->get();
        ASSERT_TRUE(c);
        ASSERT_TRUE(exec(*c, "CREATE TABLE t (k TEXT PRIMARY KEY)"));
    }

    // Holds the write lock on a connection of its own, so the writes queued meanwhile wait for
    // it and then go out together.
    void hold_write_lock() {
        holder.emplace(*pool->get());
        ASSERT_TRUE(exec(*holder, "BEGIN IMMEDIATE"));
    }
    void release_write_lock() {
        ASSERT_TRUE(exec(*holder, "COMMIT"));
        holder.reset();
    }

    // Queued here and now, so the writes stand in the queue in the order of the calls.
    std::future<void> queue(BatchedWrite w, std::optional<DbPool> on = std::nullopt) {
        return boost::asio::co_spawn(runtime.executor(), committed(queue_in_batch(on ? *on : *pool, std::move(w))),
                                     boost::asio::use_future);
    }
    static rt::Task<void> committed(rt::OneShot<bool>::Receiver done) { (void)co_await done.wait(); }

    static BatchedWrite insert(std::string key, std::atomic<int>* alone_runs = nullptr) {
        BatchedWrite w;
        w.in_batch = [key](sqlite3* db) { return exec(db, "INSERT INTO t VALUES ('" + key + "')"); };
        w.alone = [key, alone_runs] {
            if (alone_runs) ++*alone_runs;
            auto c = get_db_pool()->get();
            (void)exec(*c, "INSERT INTO t VALUES ('" + key + " alone')");
        };
        return w;
    }

    std::string keys(std::optional<DbPool> on = std::nullopt) {
        auto c = (on ? *on : *pool).get();
        return query_text(*c, "SELECT ifnull(group_concat(k, ','), '') FROM (SELECT k FROM t ORDER BY k)");
    }

    rt::Runtime runtime{2, 2};
    std::optional<DbPool> pool;
    std::optional<PooledConnection> holder;
};

TEST_F(WriteBatches, AFailedWriteIsUndoneAloneAndTheOthersCommit) {
    hold_write_lock();
    std::vector<std::future<void>> done;
    for (const char* k : {"a", "b"}) done.push_back(queue(insert(k)));
    // Its first row stands in the shared transaction until its second statement fails.
    BatchedWrite failing;
    failing.in_batch = [](sqlite3* db) -> std::expected<void, std::string> {
        if (auto r = exec(db, "INSERT INTO t VALUES ('x')"); !r) return r;
        return exec(db, "INSERT INTO t VALUES ('a')");
    };
    failing.alone = [] { ADD_FAILURE() << "the batch committed: nothing runs alone"; };
    done.push_back(queue(std::move(failing)));
    for (const char* k : {"c", "d"}) done.push_back(queue(insert(k)));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(keys(), "") << "nothing is written while the lock is held";
    release_write_lock();
    for (auto& f : done) ASSERT_EQ(f.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(keys(), "a,b,c,d");
}

TEST_F(WriteBatches, AFailureThatEndsTheTransactionSendsEveryWriteOfTheBatchAlone) {
    std::atomic<int> alone_runs{0};
    hold_write_lock();
    // The first write starts the batch on its own; the rest queue behind it and share one.
    std::vector<std::future<void>> done;
    done.push_back(queue(insert("a", &alone_runs)));
    // The drain takes its batch before its connection: a second one out means "a" went alone.
    ASSERT_TRUE(orvane::testing::eventually([&] { return pool->stats().open - pool->stats().idle >= 2; }));
    done.push_back(queue(insert("b", &alone_runs)));
    BatchedWrite ending;
    ending.in_batch = [](sqlite3* db) -> std::expected<void, std::string> {
        (void)exec(db, "ROLLBACK");
        return std::unexpected(std::string("disk I/O error"));
    };
    ending.alone = [&alone_runs] { ++alone_runs; };
    done.push_back(queue(std::move(ending)));
    done.push_back(queue(insert("c", &alone_runs)));
    std::this_thread::sleep_for(100ms);
    release_write_lock();
    for (auto& f : done) ASSERT_EQ(f.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    // "a" had a batch of its own; the three after it were written each alone, and nothing the
    // rolled-back transaction held stands.
    EXPECT_EQ(alone_runs.load(), 3);
    EXPECT_EQ(keys(), "a,b alone,c alone");
}

TEST_F(WriteBatches, WritesForAnotherDatabaseNeverJoinItsTransaction) {
    auto second = open_pool("u2");
    {
        auto c = second.get();
        ASSERT_TRUE(exec(*c, "CREATE TABLE t (k TEXT PRIMARY KEY)"));
    }
    hold_write_lock();
    std::vector<std::future<void>> done;
    done.push_back(queue(insert("first-1")));
    done.push_back(queue(insert("second-1"), second));
    done.push_back(queue(insert("first-2")));
    done.push_back(queue(insert("second-2"), second));
    std::this_thread::sleep_for(50ms);
    release_write_lock();
    for (auto& f : done) ASSERT_EQ(f.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(keys(), "first-1,first-2");
    EXPECT_EQ(keys(second), "second-1,second-2");
}

// A posted write is waited for by nobody, yet it joins the queue in its place: a write queued
// after it and waited for finds it committed, and its failure undoes only itself.
TEST_F(WriteBatches, PostedWritesCommitInTheirPlaceInTheQueue) {
    hold_write_lock();
    post_in_batch(*pool, insert("posted"));
    BatchedWrite failing;
    failing.in_batch = [](sqlite3* db) { return exec(db, "INSERT INTO t VALUES ('posted')"); };
    failing.alone = [] { ADD_FAILURE() << "the batch committed: nothing runs alone"; };
    post_in_batch(*pool, std::move(failing));
    auto after = queue(insert("waited"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(keys(), "");
    release_write_lock();
    ASSERT_EQ(after.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(keys(), "posted,waited");
}

// A run time that stops with a drain posted but not yet run drops it: the writes after it are not
// left waiting for a drain that never comes.
TEST_F(WriteBatches, ADrainDroppedWithItsRunTimeDoesNotHoldUpLaterWrites) {
    {
        rt::Runtime first(1, 1);
        std::promise<void> release;
        auto released = release.get_future().share();
        // Its only blocking thread is busy, so the drain waits behind this job.
        boost::asio::post(first.blocking_pool(), [released] { released.wait(); });
        auto lost = boost::asio::co_spawn(first.executor(), write_in_batch(*pool, insert("lost")),
                                          boost::asio::use_future);
        std::this_thread::sleep_for(50ms);
        // Its pool is told to stop before the busy job ends, so the drain behind it never runs.
        first.blocking_pool().stop();
        release.set_value();
        first.stop();
    }
    auto after = queue(insert("after"));
    ASSERT_EQ(after.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(keys(), "after");
}

}  // namespace
}  // namespace orvane::db::test
