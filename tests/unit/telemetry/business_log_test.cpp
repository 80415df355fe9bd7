/*
 * Follows business log entries from building and storing them through filtering and reading back
 * to clean-up by age. Entries pass through persist_log or add_log into the logs table, and the row
 * mappers turn selected columns back into structures by position. Storing also drives a disk-full
 * alert, made of a process-wide flag and a notifier that is told when the state changes. The
 * fixture resets that flag, the notifier and the database pool around each test. Timestamps appear
 * in several spellings, because filters and clean-up must compare moments rather than text.
 */
#include <gtest/gtest.h>

#include "modules/logging/business_log.hpp"
#include "modules/logging/log_queries.hpp"
#include "shared/app_flags.hpp"
#include "support/log_capture.hpp"
#include "telemetry_fixture.hpp"

namespace orvane::logging {
namespace {
using O = std::optional<std::string>;

// The pool, the disk-full flag and the notifier belong to the process, not to the test object, so
// both SetUp and TearDown put them back to a known state.
class BusinessLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db::clear_db_pool();
        disk_full_flag().store(false);
        // Recording the calls in order lets a test tell an alert raised once from one raised on
        // each failure.
        set_disk_full_notifier([this](bool active) -> std::expected<void, std::string> {
            notified.push_back(active);
            return {};
        });
    }
    void TearDown() override {
        // The notifier captures this, so it has to be removed before the fixture object is
        // destroyed.
        set_disk_full_notifier(nullptr);
        disk_full_flag().store(false);
        db::clear_db_pool();
    }
    // Opens a user database and adds target t1 and upload up-1. upload_context refers to both ids,
    // so entries built from it would break the foreign keys without these rows.
    db::DbPool open() {
        auto pool = telemetry::test::open_user_db();
        auto conn = pool.get();
        sqlite3_exec(conn->get(),
                     "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Álbum 1');"
                     "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
                     "VALUES ('up-1', 't1', 'IMG_1.jpg', '/f/IMG_1.jpg', 1024, 'pending');",
                     nullptr, nullptr, nullptr);
        return pool;
    }
    // The ASSERT macros need a function returning void. A failure ends only this helper, and the
    // calling test carries on.
    static void exec(const db::DbPool& pool, const std::string& sql) {
        auto conn = pool.get();
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(conn->get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
    }
    static telemetry::test::Rows rows(const db::DbPool& pool, const std::string& sql) {
        auto conn = pool.get();
        return telemetry::test::query(conn->get(), sql);
    }
    // Alert states in the order they were reported: true when raised, false when cleared.
    std::vector<bool> notified;
};

MonitoringLogContext monitoring_context() {
    MonitoringLogContext c;
    c.folder_id = 7;
    c.target_id = "t1";
    c.target_name = "Álbum 1";
    c.target_type = "album";
    // The quotes in the name make the stored details depend on correct JSON escaping.
    c.folder_name = "Fotos \"2024\"";
    return c;
}

UploadLogContext upload_context() {
    UploadLogContext c;
    c.upload_id = "up-1";
    c.file_name = "IMG_1.jpg";
    c.media_type = "photo";
    c.target_id = "t1";
    c.target_name = "Álbum 1";
    c.target_type = "album";
    c.file_size = 1024;
    c.retries = 2;
    c.duration_ms = 1500;
    return c;
}

TEST_F(BusinessLogTest, MonitoringEventStoresItsExactDetails) {
    auto pool = open();
    auto log = build_monitoring_log_entry("monitoring.started", monitoring_context(),
                                          "Monitoramento iniciado: /fotos");
    // 36 characters is the length of a hyphenated UUID. The timestamp must spell UTC as +00:00,
    // not Z.
    EXPECT_EQ(log.id.size(), 36u);
    EXPECT_TRUE(log.timestamp.ends_with("+00:00"));
    ASSERT_TRUE(persist_log(log).has_value());
    const auto r =
        rows(pool,
             "SELECT id, event_type, level, message, details, target_id, file_id, upload_id, "
             "monitoring_id, notification_id, created_at FROM logs")
            .rows;
    ASSERT_EQ(r.size(), 1u);
    // The details are compared as text, so key order and spacing count as well as values. Fields a
    // monitoring event lacks are still written: the media type as "unknown", size and retries as
    // 0, others as null. The folder id 7 appears only inside the details; the monitoring_id column
    // stays NULL.
    const std::vector<O> expected{
        O(log.id),
        O("monitoring.started"),
        O("info"),
        O("Monitoramento iniciado: /fotos"),
        O(R"({"file_name":"","file_size":0,"media_type":"unknown","target_name":"Álbum 1","target_type":"album",)"
          R"("folder_id":7,"folder_name":"Fotos \"2024\"","error_code":null,"duration_ms":null,"retries":0,)"
          R"("upload_speed_bps":null,"checksum":null})"),
        O("t1"),
        std::nullopt,
        std::nullopt,
        std::nullopt,
        std::nullopt,
        O(log.timestamp)};
    EXPECT_EQ(r[0], expected);
}

// Failed and error events are stored as "error", cancelled and ignored ones as "warning", and the
// remaining ones here as "info". "upload.error.cancelled" fits two of these groups, and error
// wins.
TEST_F(BusinessLogTest, EventTypeDecidesTheStoredLevel) {
    auto pool = open();
    struct Case {
        const char* event_type;
        const char* level;
    };
    const Case cases[] = {
        {"upload.failed", "error"},     {"upload.cancelled", "warning"},
        {"upload.retry", "info"},       {"upload.started", "info"},
        {"upload.completed", "info"},   {"monitoring.started", "info"},
        {"monitoring.stopped", "info"}, {"monitoring.error", "error"},
        {"file.ignored", "warning"},    {"upload.error.cancelled", "error"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(
            persist_log(build_upload_log_entry(c.event_type, upload_context(), "m")).has_value());
        // Each event type occurs once in the table of cases, so selecting by it finds the row just
        // written.
        const auto r = rows(pool, std::string("SELECT level FROM logs WHERE event_type = '") +
                                      c.event_type + "'")
                           .rows;
        ASSERT_EQ(r.size(), 1u) << c.event_type;
        EXPECT_EQ(r[0][0], O(c.level)) << c.event_type;
    }
}

// A front-end entry has no event type or level of its own. Status "error" gives level error, while
// "warn" is stored as info, not warning. The message is "Upload", the status, then the error text
// or, lacking that, the file name.
TEST_F(BusinessLogTest, FrontEndEntryDefaults) {
    auto pool = open();
    Log a;
    a.id = "a";
    a.timestamp = "2025-03-07T14:05:09+00:00";
    a.target_id = "t1";
    a.status = "error";
    a.error = "timeout";
    Log b = a;
    b.id = "b";
    b.status = "warn";
    b.error.reset();
    b.file_name = "IMG_0001.jpg";
    ASSERT_TRUE(add_log(pool, a).has_value());
    ASSERT_TRUE(add_log(pool, b).has_value());
    // Ordering by id puts entry a at index 0 and b at index 1.
    const auto r = rows(pool, "SELECT event_type, level, message FROM logs ORDER BY id").rows;
    EXPECT_EQ(r[0], (std::vector<O>{O("upload"), O("error"), O("Upload error: timeout")}));
    EXPECT_EQ(r[1], (std::vector<O>{O("upload"), O("info"), O("Upload warn: IMG_0001.jpg")}));
}

TEST_F(BusinessLogTest, DiskFullAlertGoesUpOnceAndDownOnTheNextSuccess) {
    auto pool = open();
    // The trigger supplies the wording SQLite uses for a full disk under a constraint result code,
    // so the failure has to be recognised by its text.
    exec(pool,
         "CREATE TRIGGER full BEFORE INSERT ON logs BEGIN SELECT RAISE(ABORT, 'database or disk is "
         "full'); END;");
    testing::LogCapture capture;
    // Two failures in a row log two warnings but notify once, because the alert is already up the
    // second time.
    for (int i = 0; i < 2; ++i) {
        auto r = persist_log(
            build_upload_log_entry("upload.failed", upload_context(), "Upload falhou: IMG_1.jpg"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Erro ao inserir log: database or disk is full");
    }
    EXPECT_EQ(notified, std::vector<bool>{true});
    EXPECT_TRUE(disk_full_flag().load());
    const auto warns = capture.with_message(
        "Erro ao persistir log (disco cheio): Erro ao inserir log: database or disk is full");
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0].target, "app::modules::logging::service");
    EXPECT_EQ(warns[0].level, log::Level::Warn);

    exec(pool, "DROP TRIGGER full");
    // The first stored entry lowers the alert. The second finds it down already, which is why only
    // one false is recorded.
    ASSERT_TRUE(persist_log(build_upload_log_entry("upload.completed", upload_context(), "ok"))
                    .has_value());
    ASSERT_TRUE(persist_log(build_upload_log_entry("upload.completed", upload_context(), "ok"))
                    .has_value());
    EXPECT_EQ(notified, (std::vector<bool>{true, false}));
    EXPECT_FALSE(disk_full_flag().load());
}

TEST_F(BusinessLogTest, FailuresOtherThanAFullDiskLeaveTheAlertAsItWas) {
    testing::LogCapture capture;
    // Raising the flag by hand, without the notifier, shows whether a later failure of another
    // kind touches it.
    disk_full_flag().store(true);
    // Without a pool the call fails before it reaches the insert, and it returns its error without
    // logging an event.
    auto none = persist_log(build_upload_log_entry("upload.started", upload_context(), "m"));
    EXPECT_EQ(none.error(), "Erro ao obter pool: Database não inicializado. Faça login primeiro.");
    EXPECT_TRUE(capture.events().empty());

    auto pool = open();
    auto ctx = upload_context();
    // The target id matches no row, so the insert breaks a foreign key. That counts as an ordinary
    // failure: it is logged once, and the alert stays up with no notification.
    ctx.target_id = "não existe";
    auto fk = persist_log(build_upload_log_entry("upload.started", ctx, "m"));
    EXPECT_EQ(fk.error(), "Erro ao inserir log: FOREIGN KEY constraint failed");
    EXPECT_EQ(capture
                  .with_message(
                      "Erro ao persistir log: Erro ao inserir log: FOREIGN KEY constraint failed")
                  .size(),
              1u);
    EXPECT_TRUE(disk_full_flag().load());
    EXPECT_TRUE(notified.empty());
}

// Conditions appear in a fixed order, and the values must follow it, since they are later bound to
// the question marks by position. A search fills two of them, one for message and one for details.
TEST(LogsFilter, ConditionsAndParametersInOrder) {
    struct Case {
        records::LogsQueryParams params;
        std::string where;
        std::vector<std::string> values;
    };
    records::LogsQueryParams none, level_search, all, empty_level, with_time;
    level_search.level = "error";
    level_search.search = "abc";
    all.level = "info";
    all.event_type = "upload.failed";
    all.target_id = "t1";
    // The inner % is passed on unescaped, so LIKE reads it as a wildcard: "%a%b%" finds an a with
    // a b somewhere after it.
    all.search = "a%b";
    all.date_from = "2025-03-01";
    // A bare end date covers its whole day: 2025-03-07 plus one day minus one second is 2025-03-07
    // 23:59:59. An end with a time of day, as in with_time, is used unchanged.
    all.date_to = "2025-03-07";
    empty_level.level = "";
    with_time.date_to = "2025-03-07 12:00:00";
    const Case cases[] = {
        {none, "", {}},
        {level_search,
         "WHERE level = ? AND (message LIKE ? OR details LIKE ?)",
         {"error", "%abc%", "%abc%"}},
        {all,
         "WHERE level = ? AND event_type = ? AND target_id = ? AND (message LIKE ? OR details LIKE "
         "?) AND "
         "datetime(l.created_at) >= datetime(?) AND datetime(l.created_at) <= datetime(?, '+1 "
         "day', '-1 second')",
         {"info", "upload.failed", "t1", "%a%b%", "%a%b%", "2025-03-01", "2025-03-07"}},
        {empty_level, "WHERE level = ?", {""}},
        {with_time, "WHERE datetime(l.created_at) <= datetime(?)", {"2025-03-07 12:00:00"}},
    };
    for (const auto& c : cases) {
        const auto f = build_logs_filter(c.params);
        EXPECT_EQ(f.where, c.where);
        EXPECT_EQ(f.params, c.values);
    }
}

// Runs the page statement of the storage commands' shape with the filter, returning ids.
std::vector<std::string> page_ids(const db::DbPool& pool, const records::LogsQueryParams& p) {
    const auto f = build_logs_filter(p);
    auto conn = pool.get();
    // The filter's date conditions name l.created_at, so logs must keep the alias l in this
    // statement.
    const std::string sql =
        "SELECT l.id FROM logs l LEFT JOIN targets t ON l.target_id = t.id LEFT JOIN files f ON "
        "l.file_id = f.id " +
        f.where + " ORDER BY l.id";
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn->get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    // SQLite numbers its parameters from 1, hence the i + 1 when binding.
    for (size_t i = 0; i < f.params.size(); ++i)
        sqlite3_bind_text(st, static_cast<int>(i + 1), f.params[i].c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::string> ids;
    while (sqlite3_step(st) == SQLITE_ROW)
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return ids;
}

// As text, the 'T' in row b sorts after the space in "2025-03-07 23:59:59", so b would drop out of
// its own day. Comparing through datetime() keeps it in.
TEST_F(BusinessLogTest, DateBoundsCompareDateTimesNotText) {
    auto pool = open();
    exec(pool,
         "INSERT INTO logs (id, event_type, level, message, details, target_id, created_at) VALUES "
         "('a', 'upload', 'info', 'm', '{}', 't1', '2025-03-06T23:59:59.500+00:00'),"
         "('b', 'upload', 'info', 'm', '{}', 't1', '2025-03-07T14:05:09.123456700+00:00'),"
         "('c', 'upload', 'info', 'm', '{}', 't1', '2025-03-08T00:00:00+00:00'),"
         "('d', 'upload', 'info', 'm', '{}', 't1', '2025-03-07 00:00:00')");
    struct Case {
        O from, to;
        std::vector<std::string> ids;
    };
    // The rows sit close to the day's edges: a lies half a second before midnight, d exactly on
    // it, and c on the following midnight. For 2025-03-07 on both sides only b and d remain.
    const Case cases[] = {
        {std::nullopt, O("2025-03-07"), {"a", "b", "d"}},
        {O("2025-03-07"), O("2025-03-07"), {"b", "d"}},
        {O("2025-03-07 00:00:00"), std::nullopt, {"b", "c", "d"}},
        {std::nullopt, O("2025-03-07 12:00:00"), {"a", "d"}},
    };
    for (const auto& c : cases) {
        records::LogsQueryParams p;
        p.date_from = c.from;
        p.date_to = c.to;
        EXPECT_EQ(page_ids(pool, p), c.ids) << c.from.value_or("-") << " .. " << c.to.value_or("-");
    }
}

// One prepared row of `sql` for the mappers.
template <class F>
auto with_row(const db::DbPool& pool, const std::string& sql, F f) {
    auto conn = pool.get();
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn->get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The callback must copy what it needs, since column text read from the statement is gone
    // after the finalize below.
    auto r = f(st);
    sqlite3_finalize(st);
    return r;
}

// The stored event type decides the status on the way back: failed becomes "error", cancelled
// "warning" and completed "success". Only the failed entry gets an error text, taken from its
// message.
TEST_F(BusinessLogTest, UploadLogRowsMapBackToEntries) {
    auto pool = open();
    ASSERT_TRUE(persist_log(build_upload_log_entry("upload.failed", upload_context(),
                                                   "Upload falhou: IMG_1.jpg - x"))
                    .has_value());
    ASSERT_TRUE(
        persist_log(build_upload_log_entry("upload.cancelled", upload_context(), "c")).has_value());
    ASSERT_TRUE(persist_log(build_upload_log_entry("upload.completed", upload_context(), "ok"))
                    .has_value());
    // The mapper reads by position, so this column order has to match it. Details is the fifth
    // column, which is the index 4 named in the NULL error below.
    const std::string cols =
        "SELECT id, event_type, level, message, details, target_id, file_id, upload_id, "
        "monitoring_id, "
        "notification_id, created_at FROM logs ";
    struct Case {
        const char* event_type;
        const char* status;
        O error;
    };
    for (const auto& c : {Case{"upload.failed", "error", O("Upload falhou: IMG_1.jpg - x")},
                          Case{"upload.cancelled", "warning", std::nullopt},
                          Case{"upload.completed", "success", std::nullopt}}) {
        auto log = with_row(pool, cols + "WHERE event_type = '" + c.event_type + "'", map_log_row);
        ASSERT_TRUE(log.has_value()) << log.error();
        EXPECT_EQ(log->status, c.status);
        EXPECT_EQ(log->error, c.error);
        EXPECT_EQ(log->file_name, "IMG_1.jpg");
        EXPECT_EQ(log->retries, 2);
        EXPECT_EQ(log->duration_ms, 1500);
        EXPECT_EQ(log->upload_id, O("up-1"));
    }
    // The target row gone (ON DELETE SET NULL): the entry still reads, with an empty target.
    exec(pool, "DELETE FROM targets");
    auto orphan = with_row(pool, cols + "LIMIT 1", map_log_row);
    ASSERT_TRUE(orphan.has_value()) << orphan.error();
    EXPECT_EQ(orphan->target_id, "");

    // An empty JSON object lacks the fields an entry needs, so the mapper reports a conversion
    // error. That error carries index 0, unlike the NULL case, which gives the column's real
    // position.
    exec(pool, "UPDATE logs SET details = '{}'");
    auto broken = with_row(pool, cols + "LIMIT 1", map_log_row);
    EXPECT_EQ(broken.error(), "Invalid column type Text at index: 0, name: details");
    exec(pool, "UPDATE logs SET details = NULL");
    EXPECT_EQ(with_row(pool, cols + "LIMIT 1", map_log_row).error(),
              "Invalid column type Null at index: 4, name: details");
}

// The page mapper hands details on as raw text, so the "{}" that map_log_row rejects is accepted
// here. The created_at value "x" passes as well, because only its type is checked.
TEST_F(BusinessLogTest, PageRowsCarryJoinedNames) {
    auto pool = open();
    exec(pool,
         "INSERT INTO logs (id, event_type, level, message, details, target_id, created_at) VALUES "
         "('a', 'upload', 'info', 'm', '{}', 't1', 'x')");
    // This list has its own order, with the joined names in between, which puts created_at at
    // index 13. The row has no file, so the left join leaves file_path NULL.
    const std::string sql =
        "SELECT l.id, l.event_type, l.level, l.message, l.details, l.target_id, t.name as "
        "target_name, l.file_id, "
        "f.full_path as file_path, f.file_name, l.upload_id, l.monitoring_id, l.notification_id, "
        "l.created_at "
        "FROM logs l LEFT JOIN targets t ON l.target_id = t.id LEFT JOIN files f ON l.file_id = "
        "f.id";
    auto row = with_row(pool, sql, map_log_row_paginated);
    ASSERT_TRUE(row.has_value()) << row.error();
    EXPECT_EQ(row->target_name, O("Álbum 1"));
    EXPECT_EQ(row->details, O("{}"));
    EXPECT_FALSE(row->file_path.has_value());
    exec(pool, "UPDATE logs SET created_at = 5");
    EXPECT_EQ(with_row(pool, sql, map_log_row_paginated).error(),
              "Invalid column type Integer at index: 13, name: created_at");
}

TEST_F(BusinessLogTest, CleanupByDaysComparesDateTimesAndCounts) {
    // Both calls come before open(), so they must return the not-initialized error rather than a
    // count.
    EXPECT_EQ(cleanup_old_logs_by_days(30).error(),
              "Database não inicializado. Faça login primeiro.");
    EXPECT_EQ(get_log_counts().error(), "Database não inicializado. Faça login primeiro.");
    auto pool = open();
    EXPECT_EQ(cleanup_old_logs_by_days(30), 0);
    EXPECT_EQ(get_log_counts(), (LogsStats{0, 0, 0, 0}));
    // The call is left open on purpose: each use adds its own time modifiers and the closing
    // bracket. The format matches the 'T' and +00:00 spelling of stored entries.
    const char* fmt_t = "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now', ";
    // Rows edge and keep lie one minute either side of the 30-day limit, which pins the cut-off
    // while leaving room for the time the test takes.
    exec(pool, std::string("INSERT INTO logs (id, event_type, level, message, details, target_id, "
                           "created_at) VALUES ") +
                   "('old', 'upload', 'error', 'velho', '{}', 't1', " + fmt_t + "'-31 days')), " +
                   "('edge', 'upload', 'warning', 'borda', '{}', 't1', " + fmt_t +
                   "'-30 days', '-1 minutes')), " +
                   "('keep', 'upload', 'info', 'novo', '{}', 't1', " + fmt_t +
                   "'-30 days', '+1 minutes'))");
    // Three rows, one error, one warning, then the summed message lengths: "velho" 5, "borda" 5
    // and "novo" 4 make 14. The details are not counted, or the three "{}" would add 6.
    EXPECT_EQ(get_log_counts(), (LogsStats{3, 1, 1, 14}));
    // Five days below zero would put the cut-off in the future and take in all three rows, so a
    // negative age has to delete nothing.
    EXPECT_EQ(cleanup_old_logs_by_days(-5), 0);
    EXPECT_EQ(cleanup_old_logs_by_days(30), 2);
    const auto left = rows(pool, "SELECT id FROM logs").rows;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0][0], O("keep"));
}

// Clean-up of system logs follows the same limits as for business logs: rows past 30 days go, and
// a negative age removes nothing.
TEST_F(BusinessLogTest, SystemLogCleanupByAgeAndRowMapping) {
    auto pool = open();
    EXPECT_EQ(cleanup_old_system_logs_by_age(pool, 30), 0);
    const char* fmt_t = "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now', ";
    exec(pool, std::string("INSERT INTO system_logs (id, timestamp, level, message) VALUES ") +
                   "('old', " + fmt_t + "'-40 days'), 2, 'velho alfa'), ('edge', " + fmt_t +
                   "'-30 days', '-1 minutes'), 3, 'borda alfa'), ('keep', " + fmt_t +
                   "'-30 days', '+1 minutes'), 0, 'novo alfa')");
    EXPECT_EQ(cleanup_old_system_logs_by_age(pool, -5), 0);
    EXPECT_EQ(cleanup_old_system_logs_by_age(pool, 30), 2);
    // All three messages contained "alfa", so a single match shows that the full-text index lost
    // its entries together with the deleted rows.
    EXPECT_EQ(rows(pool, "SELECT rowid FROM system_logs_fts WHERE system_logs_fts MATCH 'alfa'")
                  .rows.size(),
              1u);

    const std::string sql =
        "SELECT id, timestamp, level, message, correlation_id, user_id, error_name, error_message, "
        "error_stack, "
        "context_service, context_function, context_file, context_line, metadata, created_at FROM "
        "system_logs";
    // Only the keep row is left by now, so the first step of the statement is sure to land on it.
    auto row = with_row(pool, sql, map_system_log_row);
    ASSERT_TRUE(row.has_value()) << row.error();
    EXPECT_EQ(row->id, "keep");
    EXPECT_EQ(row->level, 0);
    EXPECT_EQ(row->context_service, O("orvane-uploader"));  // the column default, as inserted here
    exec(pool, "UPDATE system_logs SET timestamp = NULL");
    EXPECT_EQ(with_row(pool, sql, map_system_log_row).error(),
              "Invalid column type Null at index: 1, name: timestamp");
    // The timestamp is made text again so that the mapper gets past index 1 and reaches the level.
    // SQLite keeps 2.5 as a real, since turning it into an integer would lose the fraction.
    exec(pool, "UPDATE system_logs SET timestamp = 'x', level = 2.5");
    EXPECT_EQ(with_row(pool, sql, map_system_log_row).error(),
              "Invalid column type Real at index: 2, name: level");
}

}  // namespace
}  // namespace orvane::logging
