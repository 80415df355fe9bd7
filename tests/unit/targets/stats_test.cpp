/*
 * Checks monitor statistics and active-upload counts against a small hand-built data set. Each
 * test gets a fresh connection pool and the same rows, calls the query functions directly, and
 * compares the whole result struct, so a change to one seeded row can shift several expected
 * numbers. The per-target and global queries differ in which uploads they count, and the seed
 * holds manual uploads to show that difference. Later tests cover missing monitoring, an empty
 * uploads table and an absent pool.
 */
#include <gtest/gtest.h>

#include "database/repositories/targets/monitor_stats.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvane::store::test {
namespace {

class StatsTest : public StoreTest {
  protected:
    // Target t1 (monitored): files 1..8; t2 (monitored): file 9; t3 (never monitored).
    void SetUp() override {
        // The base step must come first because it installs the pool and creates the tables that
        // the inserts below need. Rows then go in parent first: targets, monitorings, files,
        // monitoring_files, uploads.
        StoreTest::SetUp();
        for (const char* t : {"t1", "t2", "t3"}) add_target(t);
        exec(
            "INSERT INTO monitorings (id, target_id, root_path, status) VALUES (1, 't1', '/a', "
            "'active'), "
            "(2, 't2', '/b', 'active')");
        // Ten files are stored but only 1 to 9 get a monitoring_files row, which leaves file 10
        // known yet undiscovered.
        for (int i = 1; i <= 10; ++i) {
            exec(
                "INSERT INTO files (id, directory_path, file_name, full_path, file_size) VALUES (" +
                std::to_string(i) + ", '/d', 'f" + std::to_string(i) + "', '/d/f" +
                std::to_string(i) + "', " + std::to_string(i * 100) + ")");
        }
        // monitoring_files: t1 has 1..8 (7 in_server, 8 duplicated), t2 has 9.
        for (int i = 1; i <= 8; ++i) {
            const char* st = i == 7 ? "in_server" : i == 8 ? "duplicated" : "valid";
            exec(
                "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, "
                "status) VALUES (" +
                std::to_string(i) + ", 't1', 1, '/a', '" + st + "')");
        }
        exec(
            "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, status) "
            "VALUES "
            "(9, 't2', 2, '/b', 'valid')");
        struct U {
            const char* id;
            const char* target;
            int file;
            // Kept as text because it is spliced into the SQL without quotes, so "NULL" becomes a
            // real SQL NULL and "1" a number.
            const char* monitoring;
            const char* status;
            int size;
        };
        // Sizes differ from those in files, so upload totals can't be confused with discovered
        // totals.
        const U uploads[] = {
            {"u1", "t1", 1, "1", "pending", 10},
            {"u2", "t1", 2, "1", "uploading", 20},
            {"u3", "t1", 3, "1", "retrying", 30},
            {"u4", "t1", 4, "1", "done", 40},
            {"u5", "t1", 5, "1", "failed", 50},
            {"u6", "t1", 6, "1", "preparing", 60},
            {"u7", "t1", 1, "1", "cancelled", 70},
            {"u8", "t1", 2, "NULL", "done", 80},      // manual, discovered file
            {"u9", "t1", 10, "NULL", "pending", 90},  // manual, unknown file
            {"u10", "t2", 9, "2", "done", 5},
        };
        for (const auto& u : uploads) {
            exec(
                std::string(
                    "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, "
                    "monitoring_id, status) VALUES ('") +
                u.id + "', '" + u.target + "', " + std::to_string(u.file) + ", 'n', '/p', " +
                std::to_string(u.size) + ", " + u.monitoring + ", '" + u.status + "')");
        }
    }
};

TEST_F(StatsTest, PerTargetCountsOnlyMonitoringUploads) {
    // Done bytes are 40 from u4 alone: u8 has no monitoring_id, so its 80 is left out. The 3600 is
    // 100 + 200 up to 800, and 1500 is 700 + 800. The cancelled 70 of u7 appears in no byte total.
    auto s = get_monitor_stats("t1");
    ASSERT_TRUE(s) << s.error();
    // discovered 8 files of 100..800 bytes; ignored files 7 and 8.
    const MonitorStats expected{8, 2, 1, 1, 1, 2, 1, 40, 3600, 1500, 10, 50, 50, 60};
    EXPECT_EQ(*s, expected);
}

TEST_F(StatsTest, GlobalCountsUploadsOfDiscoveredFiles) {
    // Done rises to 3 uploads and 125 bytes: 40 (u4) + 80 (u8) + 5 (u10). Pending bytes stay at 10
    // because the 90 of u9 is excluded, and file 9 lifts the discovered bytes to 4500.
    auto s = get_all_monitor_stats();
    ASSERT_TRUE(s) << s.error();
    // u8 (manual upload of a discovered file) counts; u9 (file never discovered) does not.
    const MonitorStats expected{9, 2, 1, 3, 1, 2, 1, 125, 4500, 1500, 10, 50, 50, 60};
    EXPECT_EQ(*s, expected);
}

TEST_F(StatsTest, NoLiveMonitoringGivesZerosWithDebug) {
    exec("UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP WHERE target_id = 't1'");
    for (const char* t : {"t1", "t3"}) {
        // A new capture for each target keeps the count at exactly one message per call.
        testing::LogCapture logs;
        auto s = get_monitor_stats(t);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(*s, MonitorStats{}) << t;
        EXPECT_EQ(logs.with_message("[Database] - target não tem monitoramento configurado, "
                                    "retornando stats zeradas")
                      .size(),
                  1u);
    }
}

TEST_F(StatsTest, ActiveUploadsOverEveryTarget) {
    auto a = get_all_active_uploads();
    ASSERT_TRUE(a) << a.error();
    // The total of 5 covers u1, u2, u3, u6 and u9, so manual uploads count here even when their
    // file was never discovered.
    EXPECT_EQ(*a, (ActiveUploadCounts{2, 3, 5}));
    exec("DELETE FROM uploads");
    EXPECT_EQ(get_all_active_uploads().value(), (ActiveUploadCounts{0, 0, 0}));
}

TEST_F(StatsTest, NoDatabaseLogsNothing) {
    // Undoes the pool set up by the fixture, so each query must return the not-initialized error
    // without logging.
    db::clear_db_pool();
    testing::LogCapture logs;
    const std::string no_db(db::kNotInitialized);
    EXPECT_EQ(get_monitor_stats("t1").error(), no_db);
    EXPECT_EQ(get_all_monitor_stats().error(), no_db);
    EXPECT_EQ(get_all_active_uploads().error(), no_db);
    EXPECT_TRUE(logs.events().empty());
}

}  // namespace
}  // namespace orvane::store::test
