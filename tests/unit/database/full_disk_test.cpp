// The database on a small file system of its own (a tmpfs the test mounts when it runs as root)
// that fills to its last byte and gets space back: the space goes to writing the log back into
// the database file first, the writes that waited meanwhile go after it, together, and the log
// takes nothing while the disk is full.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "database/write_batches.hpp"
#include "db_fixture.hpp"
#include "shared/app_flags.hpp"
#include "support/eventually.hpp"
#include "support/small_volume.hpp"

namespace orvane::db::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::int64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : static_cast<std::int64_t>(n);
}

class FullDiskGuard : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        if (auto why = volume_.mount(user_path().parent_path()); !why.empty()) GTEST_SKIP() << why;
        set_disk_full_notifier([this](bool active) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            alerts_.push_back(active);
            return {};
        });
        pool.emplace(open_pool());
        auto c = pool->get();
        ASSERT_TRUE(c);
        ASSERT_TRUE(exec(*c, "CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB)"));
    }
    void TearDown() override {
        pool.reset();
        DbTest::TearDown();
        set_disk_full_notifier(nullptr);
        volume_.unmount();
        disk_full_flag().store(false);
    }

    fs::path db_file() const { return pool->path(); }
    fs::path log_file() const { return pool->path().string() + "-wal"; }
    fs::path filler() const { return volume_.filler(); }
    void fill() const { volume_.fill(); }

    std::expected<void, std::string> write_row(const std::string& key, int bytes = 8192) const {
        auto c = pool->get();
        if (!c) return std::unexpected(c.error());
        return exec(
            *c, "INSERT INTO t VALUES ('" + key + "', randomblob(" + std::to_string(bytes) + "))");
    }

    // Rows written while a reader keeps the log from starting over: the log is long when the
    // disk fills, and the database file must grow when it is written back.
    void write_a_long_log() const {
        auto reader = pool->get();
        ASSERT_TRUE(reader);
        ASSERT_TRUE(exec(*reader, "BEGIN"));
        ASSERT_EQ(query_text(*reader, "SELECT COUNT(*) FROM t"), "0");
        for (int i = 0; i < 120; ++i) ASSERT_TRUE(write_row("before-" + std::to_string(i))) << i;
        ASSERT_TRUE(exec(*reader, "COMMIT"));
    }

    // The first write that meets the full disk.
    void meet_the_full_disk() const {
        for (int i = 0; i < 2000; ++i) {
            auto written = write_row("filling-" + std::to_string(i));
            if (!written) {
                ASSERT_NE(written.error().find("database or disk is full"), std::string::npos)
                    << written.error();
                return;
            }
        }
        FAIL() << "the disk never filled";
    }

    std::vector<bool> alerts() {
        std::lock_guard lock(mutex_);
        return alerts_;
    }
    std::string keys_like(const std::string& prefix) const {
        auto c = pool->get();
        return query_text(
            *c,
            "SELECT COUNT(*) || ' ' || COALESCE(SUM(k LIKE '%alone'), 0) FROM t WHERE k LIKE '" +
                prefix + "%'");
    }

    std::optional<DbPool> pool;
    rt::Runtime runtime{1, 2};

  private:
    orvane::testing::SmallVolume volume_;
    std::mutex mutex_;
    std::vector<bool> alerts_;
};

// Writes tried again and again the moment space returns (as many uploads did) find the log
// written back first: the first that lands starts a fresh log, it does not append to the old one.
TEST_F(FullDiskGuard, SpaceThatReturnsGoesToTheCheckpointBeforeAnyWrite) {
    write_a_long_log();
    const std::int64_t long_log = file_size_or_zero(log_file());
    ASSERT_GT(long_log, std::int64_t{1} << 20);
    fill();
    meet_the_full_disk();
    const std::int64_t log_when_full = file_size_or_zero(log_file());
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(write_row("while-full-" + std::to_string(i)));
    EXPECT_LE(file_size_or_zero(log_file()), log_when_full)
        << "the log grew while the disk was full";

    fs::remove(filler());
    std::optional<std::int64_t> log_at_first_write;
    const auto give_up = std::chrono::steady_clock::now() + orvane::testing::kHangLimit;
    for (int i = 0; !log_at_first_write && std::chrono::steady_clock::now() < give_up; ++i) {
        if (write_row("after-" + std::to_string(i), 100))
            log_at_first_write = file_size_or_zero(log_file());
        else
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(log_at_first_write) << "no write landed after space returned";
    EXPECT_LT(*log_at_first_write, long_log / 4) << "the first write went on with the old log";
    // The alert goes down on the probe's thread just after it lets the writes go.
    EXPECT_TRUE(orvane::testing::eventually([&] { return alerts().size() >= 2; }));
    EXPECT_EQ(alerts(), (std::vector<bool>{true, false}));
    auto c = pool->get();
    EXPECT_EQ(query_text(*c, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_text(*c, "SELECT COUNT(*) FROM t WHERE k LIKE 'before-%'"), "120");
}

// Batched writes queued while the disk is full wait for it and then commit in shared
// transactions: none is turned into a failure, none is written alone.
TEST_F(FullDiskGuard, WritesQueuedWhileTheDiskIsFullCommitTogetherOnceSpaceReturns) {
    constexpr int kWrites = 50;
    fill();
    meet_the_full_disk();
    std::atomic<int> alone_runs = 0;
    std::vector<std::future<void>> done;
    for (int i = 0; i < kWrites; ++i) {
        const std::string key = "queued-" + std::to_string(i);
        BatchedWrite w;
        w.in_batch = [key](sqlite3* db) {
            return exec(db, "INSERT INTO t VALUES ('" + key + "', zeroblob(1024))");
        };
        w.alone = [key, &alone_runs] {
            ++alone_runs;
            auto c = get_db_pool()->get();
            if (c) (void)exec(*c, "INSERT INTO t VALUES ('" + key + " alone', zeroblob(1024))");
        };
        auto waited = [](rt::OneShot<bool>::Receiver r) -> rt::Task<void> {
            (void)co_await r.wait();
        };
        done.push_back(boost::asio::co_spawn(runtime.executor(),
                                             waited(queue_in_batch(*pool, std::move(w))),
                                             boost::asio::use_future));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(done.front().wait_for(0s), std::future_status::timeout)
        << "a queued write gave up on the full disk";

    fs::remove(filler());
    for (auto& f : done)
        ASSERT_EQ(f.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(keys_like("queued-"), std::to_string(kWrites) + " 0");
    EXPECT_EQ(alone_runs.load(), 0);
}

}  // namespace
}  // namespace orvane::db::test
