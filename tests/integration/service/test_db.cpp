// The service's database: reads on connections of their own beside the one writer, and the log
// copied back into the file while the service runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "db.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_env.hpp"

namespace orvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::unique_ptr<Db> open_db(const fs::path& path) {
    auto db = Db::open(path.string());
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error());
    return db ? std::move(*db) : nullptr;
}

std::int64_t count_rows(Db& db) {
    Stmt s(db, "SELECT COUNT(*) FROM t");
    s.step();
    return s.i64(0);
}

TEST(ServiceDb, ReadersSeeTheLastCommitAndNeverWaitForAnOpenWrite) {
    auto db = open_db(orvane::testing::make_dir("db-readers") / "service.db");
    ASSERT_TRUE(db);
    db->exec("CREATE TABLE t (k INTEGER PRIMARY KEY)");
    db->exec("INSERT INTO t VALUES (1)");
    {
        std::lock_guard lock(db->mutex());
        Tx tx(*db);
        Stmt(*db, "INSERT INTO t VALUES (2)").run();
        // Another thread reads while the write is open: at once, and without the open row.
        auto read = std::async(std::launch::async, [&db] { return count_rows(*db->reader()); });
        ASSERT_EQ(read.wait_for(orvane::testing::kHangLimit), std::future_status::ready);
        EXPECT_EQ(read.get(), 1);
        tx.commit();
    }
    EXPECT_EQ(count_rows(*db->reader()), 2);
}

TEST(ServiceDb, TheLogIsCopiedBackWhileTheServiceRuns) {
    const auto path = orvane::testing::make_dir("db-checkpoint") / "service.db";
    auto db = open_db(path);
    ASSERT_TRUE(db);
    db->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
    // Each commit adds a page or two to the log; past 1000 frames it is copied back.
    for (int i = 0; i < 1500; ++i) {
        std::lock_guard lock(db->mutex());
        Stmt(*db, "INSERT INTO t VALUES (?1, zeroblob(3000))").bind(1, i).run();
    }
    orvane::testing::eventually([&] { return fs::file_size(path) >= 1500u * 3000u; });
    EXPECT_GE(fs::file_size(path), 1500u * 3000u) << "the rows are still only in the log";
    EXPECT_EQ(count_rows(*db->reader()), 1500);
}

}  // namespace
}  // namespace orvane::service
