// The monitoring statistics read from the trigger-kept totals (monitor_stats_counts) against the
// full-scan statements they replace, kept here word for word as the reference: after every
// insert, delete, cascade, status, size, target and file change, and on a file made without the
// totals that the schema pass then upgrades.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database/bootstrap.hpp"
#include "database/monitor_counts.hpp"
#include "database/repositories/targets/monitor_stats.hpp"
#include "database/schema.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvane::store::test {
namespace {

// ---- The reference: the statements as they stood before the totals. ----
#define REF_UPLOAD_FIGURES                                                                        \
    "COUNT(CASE WHEN u.status = 'pending' THEN 1 END) AS enqueued, "                              \
    "COUNT(CASE WHEN u.status IN ('uploading', 'retrying') THEN 1 END) AS sending, "              \
    "COUNT(CASE WHEN u.status = 'done' THEN 1 END) AS uploaded, "                                 \
    "COUNT(CASE WHEN u.status = 'failed' THEN 1 END) AS failed, "                                 \
    "COUNT(CASE WHEN u.status = 'preparing' THEN 1 END) AS preparing, "                           \
    "COALESCE(SUM(CASE WHEN u.status = 'done' THEN u.file_size ELSE 0 END), 0) AS "               \
    "bytes_uploaded, "                                                                            \
    "COALESCE(SUM(CASE WHEN u.status = 'pending' THEN u.file_size ELSE 0 END), 0) AS "            \
    "bytes_enqueued, "                                                                            \
    "COALESCE(SUM(CASE WHEN u.status IN ('uploading', 'retrying') THEN u.file_size ELSE 0 END), " \
    "0) "                                                                                         \
    "AS bytes_sending, "                                                                          \
    "COALESCE(SUM(CASE WHEN u.status = 'failed' THEN u.file_size ELSE 0 END), 0) AS "             \
    "bytes_failed, "                                                                              \
    "COALESCE(SUM(CASE WHEN u.status = 'preparing' THEN u.file_size ELSE 0 END), 0) AS "          \
    "bytes_preparing "
// The columns are read by position, so their order is part of the contract: seven counts, then
// seven byte sums in a different order, with uploaded bytes ahead of discovered. Each source is an
// aggregate without GROUP BY and yields exactly one row, so the comma join gives one row even on
// empty tables.
#define REF_FINAL_ROW                                                                            \
    "SELECT m.c, COALESCE(u.sending, 0), COALESCE(u.enqueued, 0), COALESCE(u.uploaded, 0), "     \
    "COALESCE(u.failed, 0), i.c, COALESCE(u.preparing, 0), COALESCE(u.bytes_uploaded, 0), m.b, " \
    "i.b, "                                                                                      \
    "COALESCE(u.bytes_enqueued, 0), COALESCE(u.bytes_sending, 0), COALESCE(u.bytes_failed, 0), " \
    "COALESCE(u.bytes_preparing, 0) FROM monitoring m, upload_stats u, ignored i"
// For one target an upload counts when it has a monitoring_id, whatever its file. The ignored part
// is a subset of the discovered one: the files whose status is not 'valid'.
constexpr std::string_view kRefTargetSql =
    "WITH monitoring AS (SELECT COUNT(*) AS c, COALESCE(SUM(f.file_size), 0) AS b "
    "FROM monitoring_files mf INNER JOIN files f ON mf.file_id = f.id WHERE mf.target_id = ?1), "
    "upload_stats AS (SELECT " REF_UPLOAD_FIGURES
    "FROM uploads u WHERE u.target_id = ?1 AND u.monitoring_id IS NOT NULL), "
    "ignored AS (SELECT COUNT(*) AS c, COALESCE(SUM(f.file_size), 0) AS b "
    "FROM monitoring_files mf INNER JOIN files f ON mf.file_id = f.id "
    "WHERE mf.target_id = ?1 AND mf.status != 'valid') " REF_FINAL_ROW;
// Over all targets an upload counts when its file is monitored for the same target, whether or not
// it has a monitoring_id. The result is therefore not the sum of the per-target figures, and the
// stored totals need separate columns for the two rules: monitored and linked.
constexpr std::string_view kRefGlobalSql =
    "WITH monitoring AS (SELECT COUNT(*) AS c, COALESCE(SUM(f.file_size), 0) AS b "
    "FROM monitoring_files mf INNER JOIN files f ON mf.file_id = f.id), "
    "upload_stats AS (SELECT " REF_UPLOAD_FIGURES
    "FROM uploads u INNER JOIN monitoring_files mf ON mf.file_id = u.file_id AND mf.target_id = "
    "u.target_id), "
    "ignored AS (SELECT COUNT(*) AS c, COALESCE(SUM(f.file_size), 0) AS b "
    "FROM monitoring_files mf INNER JOIN files f ON mf.file_id = f.id WHERE mf.status != "
    "'valid') " REF_FINAL_ROW;
#undef REF_UPLOAD_FIGURES
#undef REF_FINAL_ROW

// Every total recomputed from the rows, to compare with the table row for row.
constexpr std::string_view kRecomputedTotals =
    "SELECT target_id, status, sum(fc), sum(fb), sum(mc), sum(mb), sum(lc), sum(lb) FROM ("
    "SELECT mf.target_id, mf.status, 1 AS fc, ifnull(f.file_size, 0) AS fb, 0 AS mc, 0 AS mb, "
    "0 AS lc, 0 AS lb FROM monitoring_files mf JOIN files f ON f.id = mf.file_id UNION ALL "
    "SELECT target_id, status, 0, 0, 1, ifnull(file_size, 0), 0, 0 FROM uploads "
    "WHERE monitoring_id IS NOT NULL UNION ALL "
    "SELECT u.target_id, u.status, 0, 0, 0, 0, 1, ifnull(u.file_size, 0) FROM uploads u "
    "JOIN monitoring_files mf ON mf.file_id = u.file_id AND mf.target_id = u.target_id) "
    "GROUP BY 1, 2 ORDER BY 1, 2";
// Rows with nothing but zeros are left out, because the recomputed side forms no group where there
// is no row to count. The column order must stay the same as in the statement above, since the two
// results are compared as text.
constexpr std::string_view kStoredTotals =
    "SELECT target_id, status, files_c, files_b, monitored_c, monitored_b, linked_c, linked_b "
    "FROM monitor_stats_counts WHERE files_c != 0 OR files_b != 0 OR monitored_c != 0 OR "
    "monitored_b != 0 OR linked_c != 0 OR linked_b != 0 ORDER BY 1, 2";

// Prints count and bytes side by side, so a failed comparison shows which figure moved.
std::string show(const MonitorStats& m) {
    return fmt::format(
        "discovered {}/{}B sending {}/{}B enqueued {}/{}B uploaded {}/{}B failed {}/{}B "
        "ignored {}/{}B preparing {}/{}B",
        m.files_discovered, m.bytes_discovered, m.files_sending, m.bytes_sending, m.files_enqueued,
        m.bytes_enqueued, m.files_uploaded, m.bytes_uploaded, m.files_failed, m.bytes_failed,
        m.files_ignored, m.bytes_ignored, m.files_preparing, m.bytes_preparing);
}

// The presence of a target picks the statement and supplies its parameter. On failure the error is
// recorded and zeros are returned, so the caller can go on to its own comparison.
MonitorStats reference(const std::optional<std::string>& target) {
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    auto r = query_monitor_stats_row(conn->get(), target ? kRefTargetSql : kRefGlobalSql, target);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(MonitorStats{});
}

// A monitoring is live while deleted_at is NULL; its status plays no part, so the paused t3 counts
// as live.
bool has_live_monitoring(const std::string& target) {
    return StoreTest::one("SELECT EXISTS(SELECT 1 FROM monitorings WHERE target_id = '" + target +
                          "' AND deleted_at IS NULL)") == "1";
}

// An error counts as "not ready" here. The connection goes back to the pool on return.
bool totals_ready() {
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    return db::monitor_stats_counts_ready(conn->get()).value_or(false);
}

// The fast path answers exactly as the reference, for every target and over all of them.
void expect_same_as_reference(const std::string& where) {
    // Attaches the step's name to the failures below, which otherwise would all point at the same
    // lines.
    SCOPED_TRACE(where);
    auto all = get_all_monitor_stats();
    ASSERT_TRUE(all) << all.error();
    const MonitorStats all_ref = reference(std::nullopt);
    EXPECT_EQ(*all, all_ref) << "ours: " << show(*all) << "\nref:  " << show(all_ref);
    // The ids come from the data tables as well as from targets, because rows can outlive their
    // target when foreign keys are off.
    std::vector<std::string> targets = StoreTest::rows(
        "SELECT id FROM targets UNION SELECT target_id FROM monitoring_files UNION SELECT "
        "target_id FROM uploads");
    // An id without any rows must give zeros, not an error.
    targets.push_back("nobody");
    for (const auto& t : targets) {
        auto s = get_monitor_stats(t);
        ASSERT_TRUE(s) << s.error();
        // Without a live monitoring the answer is all zeros, even if rows remain: t4 has uploads
        // but no monitoring. The reference scan would still count such rows, so it is consulted
        // for live targets only.
        const MonitorStats ref = has_live_monitoring(t) ? reference(t) : MonitorStats{};
        EXPECT_EQ(*s, ref) << t << "\nours: " << show(*s) << "\nref:  " << show(ref);
    }
    // The figures alone can hide an error, since uploading and retrying are added together as
    // "sending". Comparing the table row by row catches a total booked under the wrong status.
    // When the totals are not ready the table may be stale or absent, so it is not compared.
    if (totals_ready()) {
        EXPECT_EQ(StoreTest::rows(std::string(kStoredTotals)),
                  StoreTest::rows(std::string(kRecomputedTotals)));
    }
}

// t1, t2, t3 monitored (t3 paused), t4 not; files 1..12 of 100..1200 bytes; t1 has every
// monitoring_files status; uploads of every status, some without a monitoring or a file.
void seed_fixture() {
    using T = StoreTest;

    // The order follows the foreign keys: targets, monitorings, files, then the rows that refer to
    // them.
    for (const char* t : {"t1", "t2", "t3", "t4"}) T::add_target(t);
    T::exec(
        "INSERT INTO monitorings (id, target_id, root_path, status) VALUES (1, 't1', '/a', "
        "'active'), (2, 't2', '/b', 'active'), (3, 't3', '/c', 'paused')");
    for (int i = 1; i <= 12; ++i)
        T::exec(
            fmt::format("INSERT INTO files (id, directory_path, file_name, full_path, "
                        "file_size) VALUES ({0}, '/d', 'f{0}', '/d/f{0}', {1})",
                        i, i * 100));
    const char* mf_status[] = {"valid",       "in_server",   "invalid_extension",
                               "system_file", "hidden_file", "duplicated",
                               "error",       "deleted"};
    // i % 8 picks the status, so file 8 gets 'valid' and files 1 and 9 get 'in_server'. Of the ten
    // files of t1, nine count as ignored.
    for (int i = 1; i <= 10; ++i)  // t1 has every status; t2 files 3..10 valid; t3 file 1
        T::exec(
            fmt::format("INSERT INTO monitoring_files (file_id, target_id, monitoring_id, "
                        "root_path, status) VALUES ({0}, 't1', 1, '/a', '{1}')",
                        i, mf_status[i % 8]));
    for (int i = 3; i <= 10; ++i)
        T::exec(
            fmt::format("INSERT INTO monitoring_files (file_id, target_id, monitoring_id, "
                        "root_path) VALUES ({}, 't2', 2, '/b')",
                        i));
    T::exec(
        "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path) VALUES "
        "(1, 't3', 3, '/c')");
    const char* statuses[] = {"preparing", "pending", "uploading", "retrying",
                              "done",      "failed",  "cancelled"};
    // n runs from 0 to 47 over all four targets, twelve uploads each, so u0 to u11 belong to t1
    // and u36 to u47 to t4. The cycles of 5 for the monitoring and 7 for the status share no
    // factor with 12, which spreads the combinations over targets and files.
    int n = 0;
    for (const char* t : {"t1", "t2", "t3", "t4"})
        for (int file = 1; file <= 12; ++file) {
            // One upload in five has no monitoring. u2, for example, is an 'uploading' row of 17
            // bytes for file 3 of t1: it is missing from the figures of t1 but counts over all
            // targets, because t1 monitors file 3.
            const bool monitored = n % 5 != 2;
            // The digit in the target's name doubles as its monitoring id; t4 has no monitoring,
            // so its uploads get NULL. File 11 becomes NULL as well. The sizes 7 * n + 3 are all
            // different, so bytes booked to the wrong row do not cancel out unnoticed.
            T::exec(fmt::format(
                "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, "
                "file_size, monitoring_id, status) VALUES ('u{0}', '{1}', {2}, 'n', '/p', {3}, "
                "{4}, '{5}')",
                n, t, file % 11 == 0 ? std::string("NULL") : std::to_string(file), 7 * n + 3,
                monitored && t[1] != '4' ? std::to_string(t[1] - '0') : "NULL", statuses[n % 7]));
            ++n;
        }
}

// Seeding is left to each test, since one of them needs the store empty.
class StatsCountsTest : public StoreTest {
  protected:
    static void seed() { seed_fixture(); }
};

// Ready means that the structure is in place, not that there is something to count: the table is
// empty here. Comparing the number of triggers with the list of names notices one that exists in
// the schema but not in the list, or the reverse.
TEST_F(StatsCountsTest, FreshSchemaHasTheTotalsReady) {
    EXPECT_TRUE(totals_ready());
    EXPECT_EQ(one("SELECT count(*) FROM monitor_stats_counts"), "0");
    EXPECT_EQ(one("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                  "'monitor_stats_%'"),
              std::to_string(db::monitor_stats_trigger_names().size()));
}

TEST_F(StatsCountsTest, EveryKindOfChangeKeepsTheFiguresOfTheFullScan) {
    seed();
    expect_same_as_reference("seeded");
    // The steps build on each other, so their order matters: the monitoring with id 2 can be
    // inserted again because an earlier step removed it. "progress only" touches nothing that is
    // counted and must move no total. The upsert names the existing file f5 and so takes the
    // update path. Files 3 and 4 are monitored by both t1 and t2, so one new size has to reach
    // several targets.
    const std::vector<std::pair<const char*, const char*>> steps = {
        {"status changes", "UPDATE uploads SET status = 'done' WHERE status = 'uploading'"},
        {"retry of failures", "UPDATE uploads SET status = 'pending' WHERE status = 'failed'"},
        {"progress only", "UPDATE uploads SET progress = 50, status = status"},
        {"upload size change",
         "UPDATE uploads SET file_size = file_size * 2 WHERE id IN ('u1', "
         "'u9', 'u20')"},
        {"file size change", "UPDATE files SET file_size = 5000 WHERE id IN (3, 4)"},
        {"file size via upsert",
         "INSERT INTO files (directory_path, file_name, full_path, file_size) VALUES ('/d', 'f5', "
         "'/d/f5', 77) ON CONFLICT(directory_path, file_name) DO UPDATE SET file_size = "
         "excluded.file_size"},
        {"monitoring file status",
         "UPDATE monitoring_files SET status = 'duplicated' WHERE "
         "file_id = 3"},
        {"monitoring file back to valid",
         "UPDATE monitoring_files SET status = 'valid' WHERE target_id = 't1' AND file_id = 6"},
        {"upload moved to another target", "UPDATE uploads SET target_id = 't2' WHERE id = 'u2'"},
        {"upload to another file", "UPDATE uploads SET file_id = 12 WHERE id = 'u3'"},
        {"upload loses its monitoring", "UPDATE uploads SET monitoring_id = NULL WHERE id = 'u4'"},
        {"upload gains a monitoring", "UPDATE uploads SET monitoring_id = 1 WHERE id = 'u47'"},
        {"monitoring file to another target",
         "UPDATE monitoring_files SET target_id = 't4' WHERE target_id = 't2' AND file_id = 9"},
        {"monitoring file to another file",
         "UPDATE monitoring_files SET file_id = 12 WHERE target_id = 't3' AND file_id = 1"},
        {"new monitoring file links uploads",
         "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path) VALUES (11, "
         "'t1', 1, '/a')"},
        {"clean-up of finished uploads",
         "DELETE FROM uploads WHERE target_id = 't1' AND status IN ('done', 'failed')"},
        {"monitoring file removed", "DELETE FROM monitoring_files WHERE file_id = 5"},
        {"file removed (cascades)", "DELETE FROM files WHERE id IN (4, 7)"},
        {"monitoring removed (cascade, uploads set null)",
         "DELETE FROM monitorings WHERE target_id = 't2'"},
        {"monitoring back",
         "INSERT INTO monitorings (id, target_id, root_path, status) VALUES "
         "(2, 't2', '/b', 'active')"},
        {"monitoring soft-deleted",
         "UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP WHERE target_id = 't3'"},
        {"target removed (cascades)", "DELETE FROM targets WHERE id = 't1'"},
        {"every upload removed", "DELETE FROM uploads"},
    };
    for (const auto& [what, sql] : steps) {
        exec(sql);
        expect_same_as_reference(what);
        // A wrong total would carry over into the later steps, so the first failing step is the
        // one worth reading.
        if (HasFailure()) break;
    }
    // Needs its own check, because the row comparison leaves out rows of zeros and would not
    // notice any that stayed behind.
    EXPECT_EQ(one("SELECT count(*) FROM monitor_stats_counts WHERE target_id = 't1'"), "0")
        << "a removed target's totals go with it";
}

// Triggers write inside the transaction of the statement that fires them, so a rollback undoes the
// rows and their totals together.
TEST_F(StatsCountsTest, RolledBackWritesLeaveTheTotalsAsTheyWere) {
    seed();
    // Takes the table as it is, zero rows included, which is stricter than the comparison in the
    // helper.
    const auto before = rows("SELECT * FROM monitor_stats_counts ORDER BY 1, 2");
    // The statements go in one call so that they share a connection and thus a transaction.
    exec(
        "BEGIN; DELETE FROM files WHERE id < 6; UPDATE uploads SET status = 'done'; "
        "DELETE FROM targets WHERE id = 't2'; ROLLBACK;");
    EXPECT_EQ(rows("SELECT * FROM monitor_stats_counts ORDER BY 1, 2"), before);
    expect_same_as_reference("after rollback");
}

// Random writes over a small universe, foreign keys sometimes off (orphans), checked each step.
TEST_F(StatsCountsTest, RandomWritesKeepTheFiguresOfTheFullScan) {
    auto pool = db::get_db_pool();
    const char* statuses[] = {"preparing", "pending", "uploading", "retrying",
                              "done",      "failed",  "cancelled"};
    const char* mf_statuses[] = {"valid",       "in_server",   "invalid_extension",
                                 "system_file", "hidden_file", "duplicated",
                                 "error",       "deleted"};
    // Twelve rounds of up to 250 steps. The round number seeds the generator and appears in the
    // failure text with the statement, so a failing sequence can be followed; the monitoring
    // chosen by ORDER BY random() comes from SQLite's own generator.
    for (unsigned seed_no = 1; seed_no <= 12 && !HasFailure(); ++seed_no) {
        // With foreign keys off the deletes need no particular order and orphans from the last
        // round go too. The totals are not reset by hand: the delete triggers have to bring them
        // back to zero.
        exec(
            "PRAGMA foreign_keys = OFF; DELETE FROM uploads; DELETE FROM monitoring_files; "
            "DELETE FROM files; DELETE FROM monitorings; DELETE FROM targets; "
            "PRAGMA foreign_keys = ON;");
        std::mt19937 rng(seed_no);
        // The ranges are kept small on purpose: with 4 targets, 12 files and 60 uploads,
        // statements often hit existing rows, collide on keys or link up with each other.
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto target = [&] { return fmt::format("'t{}'", pick(1, 4)); };
        auto file = [&] { return std::to_string(pick(1, 12)); };
        auto upload = [&] { return fmt::format("'u{}'", pick(1, 60)); };
        auto size = [&] { return std::to_string(pick(0, 1000)); };
        // One upload in four has no file, so it can count for its target but not over all targets.
        auto maybe_file = [&] { return pick(0, 3) == 0 ? std::string("NULL") : file(); };
        // One connection serves all the steps of a round, because foreign_keys is a setting of the
        // connection and a switch made in case 26 must still hold for the steps after it.
        auto conn = pool->get();
        ASSERT_TRUE(conn) << conn.error();
        for (int step = 0; step < 250 && !HasFailure(); ++step) {
            std::string sql;
            // Cases that share a body are drawn more often: monitoring files and uploads are
            // inserted in 3 of 28 draws each, so the tables fill up faster than the single deletes
            // empty them.
            switch (pick(0, 27)) {
                case 0:
                    sql = fmt::format(
                        "INSERT OR IGNORE INTO targets (id, type, name) VALUES ({}, 'album', 'x')",
                        target());
                    break;
                case 1:
                    sql = fmt::format("DELETE FROM targets WHERE id = {}", target());
                    break;
                case 2:
                    sql = fmt::format(
                        "INSERT OR IGNORE INTO monitorings (target_id, root_path, status) VALUES "
                        "({}, '/r', 'active')",
                        target());
                    break;
                case 3:
                    sql = fmt::format("DELETE FROM monitorings WHERE target_id = {}", target());
                    break;
                case 4:
                case 5:
                    sql = fmt::format(
                        "INSERT OR IGNORE INTO files (id, directory_path, file_name, full_path, "
                        "file_size) VALUES ({}, '/d', 'n{}', '/p', {})",
                        file(), pick(1, 20), size());
                    break;
                case 6:
                    sql = fmt::format("DELETE FROM files WHERE id = {}", file());
                    break;
                case 7:
                    sql = fmt::format("UPDATE files SET file_size = {} WHERE id = {}", size(),
                                      file());
                    break;
                case 8:
                    // Changes the key itself. With foreign keys off, the monitoring files of the
                    // old id lose their file and those waiting on the new id gain one, so totals
                    // move on both sides.
                    sql = fmt::format("UPDATE files SET id = {} WHERE id = {}", file(), file());
                    break;
                case 9:
                    // Depending on whether the name is taken, this inserts a file or updates the
                    // size of an existing one; both paths have to be counted.
                    sql = fmt::format(
                        "INSERT INTO files (directory_path, file_name, full_path, file_size) "
                        "VALUES ('/d', 'n{}', '/p', {}) ON CONFLICT(directory_path, file_name) DO "
                        "UPDATE SET file_size = excluded.file_size",
                        pick(1, 20), size());
                    break;
                case 10:
                case 11:
                case 12:
                    // The subquery gives NULL when there are no monitorings, and the monitoring it
                    // finds may belong to another target, so the link between file and target is
                    // tested apart from it.
                    sql = fmt::format(
                        "INSERT OR IGNORE INTO monitoring_files (file_id, target_id, "
                        "monitoring_id, root_path, status) VALUES ({}, {}, (SELECT id FROM "
                        "monitorings ORDER BY random() LIMIT 1), '/r', '{}')",
                        file(), target(), mf_statuses[pick(0, 7)]);
                    break;
                case 13:
                    sql = fmt::format(
                        "DELETE FROM monitoring_files WHERE file_id = {} AND target_id = {}",
                        file(), target());
                    break;
                case 14:
                    sql =
                        fmt::format("UPDATE monitoring_files SET status = '{}' WHERE file_id = {}",
                                    mf_statuses[pick(0, 7)], file());
                    break;
                case 15:
                    // Moving a file to a target that already has it breaks the unique key; OR
                    // IGNORE skips that row, and a skipped row must not be counted.
                    sql = fmt::format(
                        "UPDATE OR IGNORE monitoring_files SET target_id = {} WHERE file_id = {} "
                        "AND target_id = {}",
                        target(), file(), target());
                    break;
                case 16:
                    sql = fmt::format(
                        "UPDATE OR IGNORE monitoring_files SET file_id = {} WHERE file_id = {}",
                        file(), file());
                    break;
                case 17:
                case 18:
                case 19:
                    // A repeated id or a missing parent makes the insert fail. That is expected,
                    // and the totals must then stay as they were.
                    sql = fmt::format(
                        "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, "
                        "file_size, monitoring_id, status) VALUES ({}, {}, {}, 'n', '/p', {}, {}, "
                        "'{}')",
                        upload(), target(), maybe_file(), size(),
                        pick(0, 1) ? std::string("NULL") : std::to_string(pick(1, 3)),
                        statuses[pick(0, 6)]);
                    break;
                case 20:
                    sql = fmt::format("DELETE FROM uploads WHERE id = {}", upload());
                    break;
                case 21:
                    sql = fmt::format("UPDATE uploads SET status = '{}' WHERE id = {}",
                                      statuses[pick(0, 6)], upload());
                    break;
                case 22:
                    // Size and target change in one statement: the old size has to leave the old
                    // target and the new size has to arrive at the new one. Using one size for
                    // both would leave a remainder.
                    sql = fmt::format(
                        "UPDATE uploads SET file_size = {}, target_id = {} WHERE id = {}", size(),
                        target(), upload());
                    break;
                case 23:
                    // Changes both conditions for counting at once, the monitoring used per target
                    // and the file used over all targets.
                    sql = fmt::format(
                        "UPDATE uploads SET monitoring_id = {}, file_id = {} WHERE id = {}",
                        pick(0, 1) ? std::string("NULL") : "1", maybe_file(), upload());
                    break;
                case 24:
                    sql = fmt::format(
                        "DELETE FROM uploads WHERE target_id = {} AND status IN ('done', 'failed')",
                        target());
                    break;
                case 25:
                    sql = "UPDATE uploads SET status = 'pending' WHERE status = 'failed'";
                    break;
                case 26:
                    // Switches enforcement off in one draw out of three, so most steps run with
                    // cascades and some leave orphans behind.
                    sql =
                        pick(0, 2) == 0 ? "PRAGMA foreign_keys = OFF" : "PRAGMA foreign_keys = ON";
                    break;
                default:
                    // Writes that are undone: the check after this step must find the same figures
                    // as before it.
                    sql = fmt::format(
                        "BEGIN; DELETE FROM files WHERE id = {}; UPDATE uploads SET status = "
                        "'done' WHERE id = {}; ROLLBACK",
                        file(), upload());
            }
            (void)db::exec(conn->get(), sql);  // refused rows (keys, checks) are part of the game
            if (sqlite3_get_autocommit(conn->get()) == 0) (void)db::exec(conn->get(), "ROLLBACK");
            expect_same_as_reference(fmt::format("seed {} step {}: {}", seed_no, step, sql));
        }
        // The connection returns to the pool after the round and must not carry a disabled setting
        // to its next user.
        ASSERT_TRUE(db::exec(conn->get(), "PRAGMA foreign_keys = ON"));
    }
}

// A file made by the schema as it stood before the totals: the batches alone.
class OlderFileTest : public StoreTest {
  protected:
    // Does not call the base SetUp, which would leave a store with the totals already in it. The
    // pool is opened directly on the file and the tables are made step by step.
    void SetUp() override {
        db::clear_db_pool();
        db::PoolOptions o;
        o.connection_timeout = std::chrono::milliseconds(3000);
        o.probe_timeout = std::chrono::milliseconds(1000);
        // The default options are set before the pool is opened, so that they are in force when it
        // is created.
        db::set_default_pool_options(o);
        path_ = db::get_user_db_path("u1").value();
        auto pool = db::init_db_pool(path_);
        ASSERT_TRUE(pool.has_value()) << pool.error();
        auto conn = pool->get();
        // Runs the batches by name instead of calling create_schema, since that pass would also
        // build the totals.
        for (const auto& batch : db::schema_batches()) {
            auto r = db::run_schema_batch(conn->get(), batch.name);
            ASSERT_TRUE(r) << r.error();
        }
        // Records the current version, so the file is not taken for one that is too old to keep;
        // the first test below relies on its rows surviving the opening.
        ASSERT_TRUE(db::exec(conn->get(), fmt::format("INSERT INTO schema_migrations (version) "
                                                      "VALUES ('{}')",
                                                      db::kCurrentVersion)));
    }
    std::filesystem::path path_;
};

// Takes one file through three states: no totals, totals filled from existing rows, and totals
// kept up by triggers. The figures must match the reference in all three.
TEST_F(OlderFileTest, OpensWithoutResetAndGetsTotalsFilledFromItsRows) {
    EXPECT_FALSE(totals_ready());
    seed_fixture();
    // Without the totals the statistics still answer, from the full scans.
    expect_same_as_reference("older file, before the schema pass");
    const std::string uploads_before = one("SELECT count(*) FROM uploads");

    // The pool made in SetUp is dropped first, so the file is opened again through the normal
    // route.
    db::clear_db_pool();
    auto pool = db::open_user_database("u1", path_, true);  // cut-off, schema pass, version
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_TRUE(totals_ready());
    EXPECT_EQ(one("SELECT count(*) FROM uploads"), uploads_before) << "no reset";
    // The rows were written before any trigger existed, so totals here can only come from the fill
    // during the pass.
    EXPECT_NE(one("SELECT count(*) FROM monitor_stats_counts"), "0");
    expect_same_as_reference("older file, after the schema pass");

    // Later changes are added to the filled totals, so this fails if either the starting values or
    // the new triggers are wrong. The target is removed last and takes its rows with it by
    // cascade.
    exec(
        "UPDATE uploads SET status = 'done' WHERE status = 'pending'; DELETE FROM files WHERE id = "
        "2; DELETE FROM targets WHERE id = 't3'");
    expect_same_as_reference("older file, written after the schema pass");
}

TEST_F(OlderFileTest, MissingTriggerMeansFullScanUntilTheNextPassRebuilds) {
    {
        // The block returns the connection to the pool before the fixture is seeded.
        auto pool = db::get_db_pool();
        auto conn = pool->get();
        ASSERT_TRUE(db::create_schema(conn->get()));
    }
    seed_fixture();
    // Without the trigger for updates, the next statement changes upload statuses unnoticed by the
    // table. Readiness has to look at the triggers and not just at the table, or the stale totals
    // would be served as the answer.
    exec("DROP TRIGGER monitor_stats_uploads_au");
    exec("UPDATE uploads SET status = 'done'");  // not counted: the totals are now stale
    EXPECT_FALSE(totals_ready());
    expect_same_as_reference("trigger missing: full scan");

    // The pass inside an open transaction (a savepoint) rebuilds and refills.
    {
        auto pool = db::get_db_pool();
        auto conn = pool->get();
        // SQLite refuses a BEGIN inside a transaction, so the rebuild has to nest within the
        // caller's. It must also refill from the rows, as restoring the trigger alone would keep
        // the stale totals.
        ASSERT_TRUE(db::exec(conn->get(), "BEGIN"));
        ASSERT_TRUE(db::ensure_monitor_stats_counts(conn->get()));
        EXPECT_EQ(sqlite3_get_autocommit(conn->get()), 0) << "the caller's transaction stays open";
        ASSERT_TRUE(db::exec(conn->get(), "COMMIT"));
    }
    EXPECT_TRUE(totals_ready());
    expect_same_as_reference("rebuilt");
}

// The totals only speed up the answer, so failing to build them must not stop the schema pass. The
// store stays usable, with one warning in the log and the statistics read by full scan.
TEST_F(OlderFileTest, AFailedBuildOnlyLogsAndTheStatisticsScan) {
    exec("CREATE VIEW monitor_stats_counts AS SELECT 1 AS x");  // the name taken: the build fails
    seed_fixture();
    // The capture has to exist before the schema pass, or the warning would be missed.
    orvane::testing::LogCapture logs;
    {
        auto pool = db::get_db_pool();
        auto conn = pool->get();
        auto r = db::create_schema(conn->get());
        ASSERT_TRUE(r) << "the pass goes on: " << r.error();
    }
    const auto warned =
        logs.with_message("[Database] - totais das estatísticas de monitoramento não criados");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_FALSE(totals_ready());
    // No trigger may survive a failed build: one that writes to totals which do not exist would
    // make ordinary inserts and deletes fail.
    EXPECT_EQ(one("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                  "'monitor_stats_%'"),
              "0")
        << "rolled back whole";
    expect_same_as_reference("build failed: full scan");
}

// Uses a bare connection to a separate file, outside the pool, with an uploads table that lacks
// monitoring_id and none of the other tables.
TEST_F(OlderFileTest, AnOlderUploadsTableWithoutMonitoringIdGetsNoTotals) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((orvane::testing::sandbox() / "older.db").c_str(), &db), SQLITE_OK);
    ASSERT_TRUE(db::exec(db,
                         "CREATE TABLE uploads (id TEXT PRIMARY KEY, target_id TEXT NOT NULL, "
                         "file_id INTEGER, file_size INTEGER NOT NULL, status TEXT NOT NULL)"));
    // Success here means that there was nothing to do, not that totals exist; the readiness check
    // on the next line tells the two apart.
    EXPECT_TRUE(db::ensure_monitor_stats_counts(db));
    // The fallback is true, so an error would fail the test as well: the answer has to be a plain
    // "not ready".
    EXPECT_FALSE(db::monitor_stats_counts_ready(db).value_or(true));
    // A trigger that refers to a missing column or table makes the statement that fires it fail,
    // so a plain insert is enough to find one.
    EXPECT_TRUE(db::exec(db, "INSERT INTO uploads VALUES ('u', 't', 1, 1, 'pending')"))
        << "no trigger was left behind";
    sqlite3_close(db);
}

}  // namespace
}  // namespace orvane::store::test
