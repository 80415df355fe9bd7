// Business-log and system-log entries against the real tables of a user's database.
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "shared/records/business_log.hpp"
#include "shared/records/reader.hpp"
#include "shared/records/system_log_entry.hpp"
#include "support/test_env.hpp"

namespace orvane::records {
namespace {

using nlohmann::json;

// Gives each test a connection to a file database with the application's schema and one target,
// plus plain SQL helpers for `logs`. The helpers convert nothing themselves, so a test can compare
// what `to_log_row` made with what the table gives back.
class LogStorage : public ::testing::Test {
  protected:
    // SQLite sets foreign key enforcement per connection, so it is switched on here, before any
    // row exists. A failed assertion ends the setup, and GoogleTest then skips the test body.
    void SetUp() override {
        auto path = orvane::testing::sandbox() / "user.db";
        ASSERT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        // WAL as the pool opens it; no syncs for a throw-away file.
        ASSERT_TRUE(db::exec(
            db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA foreign_keys=ON;"));
        auto schema = db::create_schema(db_);
        ASSERT_TRUE(schema) << schema.error();
        // `entry` refers to `t1`, so the target is stored before any log that names it.
        ASSERT_TRUE(
            db::exec(db_, "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Festa');"));
    }
    // GoogleTest runs this even after a failed setup. Closing a null handle does nothing.
    void TearDown() override { sqlite3_close(db_); }

    // Parameters count from 1 and follow the field order of `LogRow`. A failure is returned, not
    // asserted, so the calling test can stop and print the reason.
    std::expected<void, std::string> insert(const LogRow& row) {
        auto st = db::Statement::prepare(db_,
                                         "INSERT INTO logs (id, event_type, level, message, "
                                         "details, target_id, file_id, upload_id, "
                                         "monitoring_id, notification_id, created_at) VALUES (?1, "
                                         "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        if (!st) return std::unexpected(st.error());
        st->bind(1, row.id).bind(2, row.event_type).bind(3, row.level).bind(4, row.message);
        st->bind(5, row.details).bind(6, row.target_id).bind(7, row.file_id).bind(8, row.upload_id);
        st->bind(9, row.monitoring_id).bind(10, row.notification_id).bind(11, row.created_at);
        return st->run();
    }

    // Uses the column order of `insert`, but result columns count from 0. Nullable columns go
    // through the optional getters, which keeps NULL apart from an empty string or zero when rows
    // are compared. The checks are EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    LogRow select(const std::string& id) {
        auto st = db::Statement::prepare(db_,
                                         "SELECT id, event_type, level, message, details, "
                                         "target_id, file_id, upload_id, monitoring_id, "
                                         "notification_id, created_at FROM logs WHERE id = ?1");
        EXPECT_TRUE(st);
        st->bind(1, id);
        auto step = st->step();
        EXPECT_TRUE(step && *step);
        return LogRow{
            st->column_text(0),          st->column_text(1),          st->column_text(2),
            st->column_text(3),          st->column_text(4),          st->column_optional_text(5),
            st->column_optional_int(6),  st->column_optional_text(7), st->column_optional_int(8),
            st->column_optional_text(9), st->column_text(10)};
    }

    sqlite3* db_ = nullptr;
};

// Has an `error` and a `folder_name` but no `message` or `event_type`, so the conversion to a row
// must fill those two in. `retries` is 1, so a lost value would not pass for zero.
json entry(const char* id, const char* status) {
    return json{{"id", id},
                {"timestamp", "2026-01-02T03:04:05Z"},
                {"file_name", "a.jpg"},
                {"file_size", 10},
                {"media_type", "photo"},
                {"target_id", "t1"},
                {"target_name", "Festa"},
                {"target_type", "album"},
                {"status", status},
                {"retries", 1},
                {"folder_name", "f"},
                {"error", "falhou"}};
}

TEST_F(LogStorage, EntriesStoreAndComeBackFromTheirColumns) {
    struct Case {
        const char* id;
        const char* status;
        const char* level;
        const char* status_back;
    };
    // In the last case `Error` matches no known level: it is stored as `info` and comes back as
    // `success`, although the message still reads `Upload Error: falhou`.
    const Case cases[] = {
        {"l1", "success", "info", "success"},
        {"l2", "error", "error", "error"},
        {"l3", "warning", "warning", "warning"},
        {"l4", "Error", "info", "success"},
    };
    // Each entry goes from JSON to `Log`, to `LogRow`, through the table, and back to `LogRow` and
    // `Log`.
    for (const auto& c : cases) {
        auto log = read<Log>(entry(c.id, c.status));
        ASSERT_TRUE(log) << log.error();
        LogRow row = to_log_row(*log);
        auto stored = insert(row);
        ASSERT_TRUE(stored) << stored.error();
        LogRow back = select(c.id);
        // Comparing whole rows first separates storage from conversion: if this holds, a later
        // mismatch comes from `to_log_row` or `log_from_row`.
        EXPECT_EQ(back, row);
        EXPECT_EQ(back.level, c.level);
        EXPECT_EQ(back.event_type, "upload");
        EXPECT_EQ(back.message, std::string("Upload ") + c.status + ": falhou");
        auto rebuilt = log_from_row(back);
        ASSERT_TRUE(rebuilt) << rebuilt.error();
        EXPECT_EQ(rebuilt->status, c.status_back);
        // `folder_name` and `retries` have no columns of their own and travel inside the `details`
        // JSON.
        EXPECT_EQ(rebuilt->folder_name, "f");
        EXPECT_EQ(rebuilt->retries, 1);
        EXPECT_EQ(rebuilt->timestamp, "2026-01-02T03:04:05Z");
    }
    // The target's row going away leaves the entry readable.
    ASSERT_TRUE(db::exec(db_, "DELETE FROM targets WHERE id = 't1';"));
    LogRow orphan = select("l1");
    EXPECT_FALSE(orphan.target_id);
    auto rebuilt = log_from_row(orphan);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    // `target_id` is a plain string in `Log`, so NULL becomes an empty string. The name survives
    // because it was copied into `details`.
    EXPECT_EQ(rebuilt->target_id, "");
    EXPECT_EQ(rebuilt->target_name, "Festa");
}

TEST_F(LogStorage, FrontEndPartsWriteExplicitNulls) {
    struct Case {
        json parts;
        std::optional<std::string> service;
        std::optional<std::int64_t> line;
        std::optional<std::string> error_name;
        std::optional<std::string> stack;
    };
    // Context and error can each be an object, an array, null or left out. Array elements go by
    // position: service, function, file and line for the context; name, message and stack for the
    // error. The second case has no stack, so that column is expected to be NULL.
    const Case cases[] = {
        {{{"context", nullptr}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {{{"context", json::array({"web", "f", "a.ts", 7})},
          {"error", {{"name", "E"}, {"message", "m"}}}},
         "web",
         7,
         "E",
         std::nullopt},
        {{{"error", json::array({"E", "m", "at x"})}}, std::nullopt, std::nullopt, "E", "at x"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A missing part and a null part both end as an empty optional. The outer result only says
        // whether reading worked, so the assertion below passes for empty parts, and `*context` is
        // still an optional.
        auto context = c.parts.contains("context")
                           ? read<std::optional<ContextInfo>>(c.parts["context"])
                           : std::optional<ContextInfo>{};
        auto error = c.parts.contains("error") ? read<std::optional<ErrorInfo>>(c.parts["error"])
                                               : std::optional<ErrorInfo>{};
        ASSERT_TRUE(context && error);
        SystemLogPartColumns cols = columns_of(*context, *error);
        // The counter gives the ids `s1`, `s2` and `s3`, so the rows of different cases do not
        // collide.
        std::string id = "s" + std::to_string(++n);
        // Every part column is named and bound even when its value is empty. SQLite uses a column
        // default only when the INSERT leaves the column out, so a bound NULL stays NULL.
        auto st = db::Statement::prepare(db_,
                                         "INSERT INTO system_logs (id, level, message, "
                                         "context_service, context_function, context_file, "
                                         "context_line, error_name, error_message, error_stack) "
                                         "VALUES (?1, 3, 'm', ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        ASSERT_TRUE(st) << st.error();
        st->bind(1, id)
            .bind(2, cols.context_service)
            .bind(3, cols.context_function)
            .bind(4, cols.context_file);
        st->bind(5, cols.context_line)
            .bind(6, cols.error_name)
            .bind(7, cols.error_message)
            .bind(8, cols.error_stack);
        ASSERT_TRUE(st->run());
        auto q = db::Statement::prepare(db_,
                                        "SELECT context_service, context_line, error_name, "
                                        "error_stack FROM system_logs WHERE id = ?1");
        ASSERT_TRUE(q);
        q->bind(1, id);
        auto step = q->step();
        ASSERT_TRUE(step && *step);
        // No column default ('orvane-uploader') may show through for a front-end entry.
        EXPECT_EQ(q->column_optional_text(0), c.service);
        EXPECT_EQ(q->column_optional_int(1), c.line);
        EXPECT_EQ(q->column_optional_text(2), c.error_name);
        EXPECT_EQ(q->column_optional_text(3), c.stack);
    }
}

}  // namespace
}  // namespace orvane::records
