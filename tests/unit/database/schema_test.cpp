#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "db_fixture.hpp"
#include "support/build_path.hpp"

namespace orvane::db::test {
namespace {

// Flattens each result row to text with a bar between columns and NULL spelled out, so whole
// results can be compared as string vectors. A statement that cannot be prepared gives a single
// row starting with ERR, which makes the comparison fail with the SQLite message in view.
std::vector<std::string> rows_of(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out;
    auto st = Statement::prepare(db, sql);
    if (!st) return {"ERR: " + st.error()};
    while (st->step().value_or(false)) {
        std::string row;
        for (int c = 0; c < st->column_count(); ++c) {
            if (c) row += '|';
            row += st->is_null(c) ? "NULL" : st->column_text(c);
        }
        out.push_back(row);
    }
    return out;
}

// CHECK expressions as written in a CREATE text, with their nested parentheses.
std::vector<std::string> check_expressions(const std::string& sql) {
    std::vector<std::string> out;
    for (size_t at = sql.find("CHECK ("); at != std::string::npos;
         at = sql.find("CHECK (", at + 1)) {
        // Seven is the length of the search text, so i is the first character inside the
        // parenthesis, and depth starts at 1 for the one already open.
        size_t i = at + 7;
        int depth = 1;
        size_t j = i;
        for (; j < sql.size() && depth > 0; ++j)
            depth += sql[j] == '(' ? 1 : sql[j] == ')' ? -1 : 0;
        // The loop leaves j one past the matching parenthesis. For "CHECK (a IN (0, 1))" i is 7,
        // depth goes 1, 2, 1, 0 and j ends at 19, so 19 - 1 - 7 = 11 characters are taken: "a IN
        // (0, 1)".
        out.push_back(sql.substr(i, j - 1 - i));
    }
    return out;
}

// Matches anywhere in the name, because SQLite keeps a search index in shadow tables named after
// the search table with a suffix. Those are laid out by the library and not by the schema under
// test.
bool is_fts_table(const std::string& name) {
    return name.find("_fts") != std::string::npos;
}

// A description of the stored schema in the golden file's line format.
std::vector<std::string> describe(sqlite3* db) {
    std::vector<std::string> lines;
    for (const auto& row :
         rows_of(db,
                 "SELECT name, sql FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                 "'sqlite_%' ORDER BY rowid")) {
        // Only the first bar separates name from SQL. The CREATE text may hold bars of its own and
        // must stay whole for the check expressions.
        const std::string table = row.substr(0, row.find('|'));
        const std::string sql = row.substr(row.find('|') + 1);
        if (is_fts_table(table)) continue;
        // The quoted column name is needed since NOTNULL is an SQL keyword in SQLite; the same
        // goes for from, table, to, unique and desc in the queries below.
        for (const auto& c : rows_of(
                 db,
                 "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                     table + "')")) {
            std::vector<std::string> f;
            std::stringstream ss(c);
            for (std::string p; std::getline(ss, p, '|');) f.push_back(p);
            // As an example, the row "0|id|TEXT|0|NULL|1" of a table t becomes "col t 0 id TEXT
            // nn=0 default=- pk=1". The column number is included, so a changed column order
            // counts as a difference.
            lines.push_back("col " + table + " " + f[0] + " " + f[1] + " " + f[2] + " nn=" + f[3] +
                            " default=" + (f[4] == "NULL" ? "-" : f[4]) + " pk=" + f[5]);
        }
        for (const auto& fk :
             rows_of(db,
                     "SELECT \"from\", \"table\", \"to\", on_delete, on_update FROM "
                     "pragma_foreign_key_list('" +
                         table + "')")) {
            std::vector<std::string> f;
            std::stringstream ss(fk);
            for (std::string p; std::getline(ss, p, '|');) f.push_back(p);
            // The line format has no place for an update action, so one is reported here and does
            // not vanish from the comparison.
            EXPECT_EQ(f[4], "NO ACTION") << table << "." << f[0] << " has an ON UPDATE action";
            lines.push_back("fk " + table + "." + f[0] + " -> " + f[1] + "." + f[2] +
                            " on_delete=" + f[3]);
        }
        // The origin tells where an index comes from: u for a UNIQUE constraint, c for CREATE
        // INDEX, pk for a primary key. The last kind gets no line, as the column lines already
        // show the primary key.
        for (const auto& ix : rows_of(
                 db, "SELECT name, \"unique\", origin FROM pragma_index_list('" + table + "')")) {
            std::vector<std::string> f;
            std::stringstream ss(ix);
            for (std::string p; std::getline(ss, p, '|');) f.push_back(p);
            std::string cols;
            for (const auto& k : rows_of(db, "SELECT name, \"desc\" FROM pragma_index_xinfo('" +
                                                 f[0] + "') WHERE key = 1 ORDER BY seqno")) {
                if (!cols.empty()) cols += ", ";
                // "created_at|1" turns into "created_at DESC", while "created_at|0" stays
                // "created_at".
                cols += k.substr(0, k.find('|')) + (k.ends_with("|1") ? " DESC" : "");
            }
            if (f[2] == "u") {
                // The index name is left out here, because SQLite generates it for a UNIQUE
                // constraint.
                lines.push_back("unique " + table + " (" + cols + ")");
            } else if (f[2] == "c") {
                // The index list says whether an index is partial but not on what condition, so
                // the condition is cut from the stored CREATE text. Skipping one character drops
                // the leading blank and keeps the word WHERE.
                const std::string isql = query_text(
                    db, "SELECT sql FROM sqlite_master WHERE type='index' AND name='" + f[0] + "'");
                const size_t w = isql.find(" WHERE ");
                lines.push_back("index " + table + " " + f[0] + " unique=" + f[1] + " (" + cols +
                                ") where=" + (w == std::string::npos ? "-" : isql.substr(w + 1)));
            }
        }
        for (const auto& expr : check_expressions(sql))
            lines.push_back("check " + table + " " + expr);
    }
    // Both sides have to be sorted the same way, as the set differences in the golden test require
    // it.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Blank lines are skipped and the rest sorted, so the golden file may be grouped freely. A file
// that cannot be opened gives an empty list, which the caller has to rule out.
std::vector<std::string> golden() {
    std::ifstream in(orvane::testing::build_path(ORVANE_SCHEMA_GOLDEN));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Base for the tests that need the full schema. One connection serves the whole test, which
// matters for per-connection state such as foreign key enforcement and the change counter.
class SchemaTest : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        pool_.emplace(open_pool());
        // Takes the connection out of the temporary result; it would otherwise go away at the end
        // of the statement.
        conn_.emplace(std::move(*pool_->get()));
        auto r = create_schema(db());
        ASSERT_TRUE(r) << r.error();
    }
    void TearDown() override {
        // The connection goes back before the pool that lent it is dropped, and both before the
        // base class cleans up.
        conn_.reset();
        pool_.reset();
        DbTest::TearDown();
    }
    sqlite3* db() { return conn_->get(); }
    // A failed ASSERT leaves only this helper. The calling test goes on, so later failures may
    // follow from the first one reported.
    void ok(const std::string& sql) {
        auto r = exec(db(), sql);
        ASSERT_TRUE(r) << sql << ": " << r.error();
    }
    std::int64_t count(const std::string& table, const std::string& where = "1") {
        return query_int(db(), "SELECT count(*) FROM " + table + " WHERE " + where);
    }
    // One target, file, monitoring and upload to hang rows on.
    void seed() {
        // Parents come before the rows that refer to them. The file and the monitoring are the
        // first rows of their tables and get id 1, which is why the upload can name both ids as
        // literals.
        ok("INSERT INTO targets(id, type, name) VALUES ('t1', 'album', 'A');"
           "INSERT INTO files(directory_path, file_name, full_path, file_size) VALUES ('/d', "
           "'a.jpg', '/d/a.jpg', 1);"
           "INSERT INTO monitorings(target_id, root_path, status) VALUES ('t1', '/d', 'active');"
           "INSERT INTO uploads(id, target_id, file_id, file_name, file_path, file_size, status, "
           "monitoring_id) "
           "VALUES ('up1', 't1', 1, 'a.jpg', '/d/a.jpg', 1, 'pending', 1);");
    }

    std::optional<DbPool> pool_;
    std::optional<PooledConnection> conn_;
};

TEST_F(SchemaTest, SecondRunLeavesTheStoredSchemaByteIdentical) {
    // Comparing the root page and the SQL text as well as the names helps to reveal a table that
    // was dropped and built again, not merely left alone.
    const auto before = rows_of(
        db(), "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master ORDER BY rowid");
    ASSERT_TRUE(create_schema(db()));
    EXPECT_EQ(
        rows_of(db(),
                "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master ORDER BY rowid"),
        before);
    // Pins the number of batches, so adding or removing one has to be matched here.
    EXPECT_EQ(schema_batches().size(), 24u);
}

TEST_F(SchemaTest, StoredSchemaMatchesTheGoldenDescription) {
    const auto expected = golden();
    // Without this guard an unreadable golden file would be reported as one unexpected line for
    // each part of the schema.
    ASSERT_FALSE(expected.empty());
    const auto actual = describe(db());
    std::vector<std::string> missing, extra;
    // Repeated lines count: a line that stands twice in the golden file and once in the database
    // is reported as missing once.
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                        std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    for (const auto& m : missing) ADD_FAILURE() << "missing: " << m;
    for (const auto& e : extra) ADD_FAILURE() << "unexpected: " << e;

    // AUTOINCREMENT where the row ids must never be reused.
    for (const char* t : {"files", "monitorings", "files_dedupe", "target_folders",
                          "session_metrics", "upload_session_targets", "upload_metrics"})
        EXPECT_NE(
            query_text(db(), std::string("SELECT sql FROM sqlite_master WHERE name='") + t + "'")
                .find("PRIMARY KEY AUTOINCREMENT"),
            std::string::npos)
            << t;
    // Sorting by row id lists the triggers in order of creation, so the expected list fixes their
    // order as well as their names.
    EXPECT_EQ(rows_of(db(), "SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY rowid"),
              (std::vector<std::string>{"notifications_fts_insert",
                                        "notifications_fts_update",
                                        "notifications_fts_delete",
                                        "system_logs_ai",
                                        "system_logs_ad",
                                        "system_logs_au",
                                        "monitor_stats_uploads_ai",
                                        "monitor_stats_uploads_ad",
                                        "monitor_stats_uploads_au",
                                        "monitor_stats_monitoring_files_ai",
                                        "monitor_stats_monitoring_files_ad",
                                        "monitor_stats_monitoring_files_au",
                                        "monitor_stats_files_ai",
                                        "monitor_stats_files_bd",
                                        "monitor_stats_files_au",
                                        "monitor_stats_files_au_id",
                                        "monitor_stats_targets_ad"}));
    // The description skips search tables, so the column count is checked here: the notification
    // id, title, message, error details, target name and file names.
    EXPECT_EQ(count("pragma_table_info('notifications_fts')"), 6);
    EXPECT_EQ(count("preferences"), 0) << "no table receives rows from the schema";
}

TEST_F(SchemaTest, ConstraintsRefuseBadRowsWithSqlitesText) {
    seed();
    // Left open on purpose: each case adds further columns, the closing parenthesis and the
    // values. Status is not in the common part, so the first case can show that it is required.
    const std::string up = "INSERT INTO uploads(id, target_id, file_name, file_path, file_size";
    struct Case {
        std::string sql;
        std::string error;  // empty: accepted
    };
    // The cases share one database and run in order. A refused insert leaves no row, so the id u2
    // can be used again, while accepted rows stay, such as target t9 that the last case refers to.
    // Near misses are paired on purpose: event is refused and evento accepted, warn refused and
    // warning accepted. The case with an unknown target also depends on foreign key enforcement,
    // which SQLite switches on per connection.
    const std::vector<Case> cases = {
        {up + ") VALUES ('u2', 't1', 'f', '/f', 1)", "NOT NULL constraint failed: uploads.status"},
        {up + ", status) VALUES ('u2', 't1', 'f', '/f', 1, 'paused')",
         "CHECK constraint failed: status IN ('preparing', 'pending', 'uploading', 'retrying', "
         "'done', 'failed', "
         "'cancelled')"},
        {up + ", status, progress) VALUES ('u2', 't1', 'f', '/f', 1, 'pending', 101)",
         "CHECK constraint failed: progress >= 0 AND progress <= 100"},
        {up + ", status, retries) VALUES ('u2', 't1', 'f', '/f', 1, 'pending', -1)",
         "CHECK constraint failed: retries >= 0"},
        {up + ", status, retryable_error) VALUES ('u2', 't1', 'f', '/f', 1, 'pending', 2)",
         "CHECK constraint failed: retryable_error IN (0, 1)"},
        {up + ", status) VALUES ('u2', 'nobody', 'f', '/f', 1, 'pending')",
         "FOREIGN KEY constraint failed"},
        {up + ", status, media_type) VALUES ('u3', 't1', 'f', '/f', 1, 'preparing', 'other')", ""},
        {"INSERT INTO monitorings(target_id, root_path, status) VALUES ('t1', '/e', 'active')",
         "UNIQUE constraint failed: monitorings.target_id"},
        {"INSERT INTO monitoring_files(file_id, target_id, root_path, status) VALUES (1, 't1', "
         "'/d', 'lost')",
         "CHECK constraint failed: status IN ('valid', 'in_server', 'invalid_extension', "
         "'system_file', "
         "'hidden_file', 'duplicated', 'error', 'deleted')"},
        {"INSERT INTO files(directory_path, file_name, full_path, file_size) VALUES ('/d', "
         "'a.jpg', '/x', 2)",
         "UNIQUE constraint failed: files.directory_path, files.file_name"},
        {"INSERT INTO target_midias(target_id, file_name, media_type) VALUES ('t1', 'v', 'other')",
         "CHECK constraint failed: media_type IN ('photo', 'video')"},
        {"INSERT INTO target_midias(target_id, file_name, folder_id) VALUES ('t1', 'n', NULL)",
         "NOT NULL constraint failed: target_midias.folder_id"},
        {"INSERT INTO targets(id, type, name) VALUES ('t9', 'evento', 'E')", ""},
        {"INSERT INTO targets(id, type, name) VALUES ('t8', 'event', 'E')",
         "CHECK constraint failed: type IN ('album', 'evento')"},
        {"INSERT INTO logs(id, event_type, level, message) VALUES ('l1', 'x', 'warn', 'm')",
         "CHECK constraint failed: level IN ('debug', 'info', 'warning', 'error')"},
        {"INSERT INTO logs(id, event_type, level, message) VALUES ('l2', 'x', 'success', 'm')",
         "CHECK constraint failed: level IN ('debug', 'info', 'warning', 'error')"},
        {"INSERT INTO logs(id, event_type, level, message) VALUES ('l3', 'x', 'warning', 'm')", ""},
        {"INSERT INTO system_logs(id, level, message) VALUES ('s1', 4, 'm')",
         "CHECK constraint failed: level >= 0 AND level <= 3"},
        {"INSERT INTO system_logs(id, level, message) VALUES ('s2', -1, 'm')",
         "CHECK constraint failed: level >= 0 AND level <= 3"},
        {"INSERT INTO upload_metrics(upload_id, target_id, worker_id, file_name, file_size, "
         "upload_started_at, "
         "upload_completed_at, duration_ms, bytes_uploaded, speed_bytes_per_sec, status) VALUES "
         "('u', 't', 1, 'f', 1, "
         "'a', 'b', 1, 1, 1.0, 'done')",
         "CHECK constraint failed: status IN ('success', 'failed', 'cancelled')"},
        {"INSERT INTO upload_metrics(upload_id, target_id, worker_id, file_name, file_size, "
         "upload_started_at, "
         "upload_completed_at, duration_ms, bytes_uploaded, speed_bytes_per_sec, status) VALUES "
         "('u', 't', 1, 'f', 1, "
         "'a', 'b', 1, 1, 1.0, 'success')",
         ""},
        {"INSERT INTO monitorings(target_id, root_path, status, access_bookmark_stale) VALUES "
         "('t9', '/m', 'paused', 2)",
         "CHECK constraint failed: access_bookmark_stale IN (0, 1)"},
    };
    for (const auto& c : cases) {
        auto r = exec(db(), c.sql);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.sql << ": " << (r ? "" : r.error());
        } else {
            // Stops here if the row was accepted, since an error text can be read only from a
            // failed result.
            ASSERT_FALSE(r) << c.sql;
            EXPECT_EQ(r.error(), c.error) << c.sql;
        }
    }
}

TEST_F(SchemaTest, DefaultsAndUpsertsOnTheUniquePairs) {
    seed();
    // The seed gives no value for this column, so the 1 comes from the declared default.
    EXPECT_EQ(query_int(db(), "SELECT retryable_error FROM uploads WHERE id='up1'"), 1);
    ok("INSERT INTO monitoring_files(file_id, target_id, root_path) VALUES (1, 't1', '/d')");
    EXPECT_EQ(query_text(db(), "SELECT status FROM monitoring_files"), "valid");
    ok("INSERT INTO system_logs(id, level, message) VALUES ('s', 2, 'm')");
    EXPECT_EQ(query_text(db(), "SELECT context_service FROM system_logs"), "orvane-uploader");
    ok("INSERT INTO sessions(id, started_at, last_activity_at) VALUES ('s1', 'a', 'a')");
    EXPECT_EQ(
        query_text(db(), "SELECT is_active || '/' || inactivity_timeout_minutes FROM sessions"),
        "1/15");

    // A soft-deleted monitoring still holds its target's one row.
    ok("UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP");
    // The unique rule on target_id takes no account of deleted_at, and a different root path does
    // not help either.
    EXPECT_FALSE(exec(
        db(),
        "INSERT INTO monitorings(target_id, root_path, status) VALUES ('t1', '/e', 'active')"));

    ok("INSERT INTO files(directory_path, file_name, full_path, file_size) VALUES ('/d', 'a.jpg', "
       "'/d/a.jpg', 9) "
       "ON CONFLICT(directory_path, file_name) DO UPDATE SET file_size = excluded.file_size");
    // The conflict branch updates in place: the size goes from 1 to 9 while the id stays 1, so
    // rows that refer to the file keep their parent.
    EXPECT_EQ(query_text(db(), "SELECT id || ':' || file_size FROM files"), "1:9");

    ok("INSERT INTO session_metrics(session_id, target_id, photos_uploaded) VALUES ('s1', 't1', "
       "1)");
    EXPECT_FALSE(
        exec(db(), "INSERT INTO session_metrics(session_id, target_id) VALUES ('s1', 't1')"));
    // On the right-hand side the bare column name means the stored row and excluded the new one,
    // so 1 + 2 gives 3. The refused insert before it added nothing.
    ok("INSERT INTO session_metrics(session_id, target_id, photos_uploaded) VALUES ('s1', 't1', 2) "
       "ON CONFLICT(session_id, target_id) DO UPDATE SET photos_uploaded = photos_uploaded + "
       "excluded.photos_uploaded");
    EXPECT_EQ(
        query_text(db(), "SELECT count(*) || ':' || max(photos_uploaded) FROM session_metrics"),
        "1:3");

    // A NULL folder id: replaced by the default, skipped, or refused, by the kind of insert.
    ok("INSERT OR REPLACE INTO target_midias(target_id, file_name, folder_id) VALUES ('t1', "
       "'n.jpg', NULL)");
    // OR REPLACE puts the column default in place of a NULL in a NOT NULL column, here 0. The OR
    // IGNORE that follows drops the whole row instead, so m.jpg never appears.
    EXPECT_EQ(query_int(db(), "SELECT folder_id FROM target_midias WHERE file_name='n.jpg'"), 0);
    ok("INSERT OR IGNORE INTO target_midias(target_id, file_name, folder_id) VALUES ('t1', "
       "'m.jpg', NULL)");
    EXPECT_EQ(count("target_midias", "file_name='m.jpg'"), 0);
    // The same target and file name are accepted again because the folder differs, 5 against 0.
    // Repeating all three values is what gets refused.
    ok("INSERT INTO target_midias(target_id, file_name, folder_id) VALUES ('t1', 'n.jpg', 5)");
    EXPECT_FALSE(exec(
        db(),
        "INSERT INTO target_midias(target_id, file_name, folder_id) VALUES ('t1', 'n.jpg', 5)"));

    ok("INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES ('2.6.2', '2000-01-01 "
       "00:00:00')");
    ok("INSERT OR IGNORE INTO schema_migrations(version) VALUES ('2.6.2')");
    // The second insert of the version is ignored, so the time of the first one stays, even though
    // the default would have given the current time.
    EXPECT_EQ(query_text(db(), "SELECT count(*) || ' ' || applied_at FROM schema_migrations"),
              "1 2000-01-01 00:00:00");
}

TEST_F(SchemaTest, DeletesCascadeOrClearReferencesAsDeclared) {
    seed();
    // One row in each table that refers to the target directly or through another row. The inserts
    // follow the references, parents first, so that no foreign key fails while the data is built.
    ok("INSERT INTO target_midias(target_id, file_name) VALUES ('t1', 'a.jpg');"
       "INSERT INTO target_metrics(target_id) VALUES ('t1');"
       "INSERT INTO monitoring_files(file_id, target_id, monitoring_id, root_path) VALUES (1, "
       "'t1', 1, '/d');"
       "INSERT INTO target_folders(target_id, local_path, nome) VALUES ('t1', '/d', 'd');"
       "INSERT INTO notifications(id, type, data, target_id, upload_id) VALUES ('n1', 'x', '{}', "
       "'t1', 'up1');"
       "INSERT INTO logs(id, event_type, level, message, target_id, file_id, upload_id, "
       "monitoring_id, "
       "notification_id) VALUES ('l1', 'upload', 'info', 'm', 't1', 1, 'up1', 1, 'n1');"
       "INSERT INTO sessions(id, started_at, last_activity_at) VALUES ('s1', 'a', 'a');"
       "INSERT INTO session_metrics(session_id, target_id) VALUES ('s1', 't1');"
       "INSERT INTO upload_sessions(id, started_at) VALUES ('us1', 'a');"
       "INSERT INTO upload_session_targets(session_id, target_id) VALUES ('us1', 't1');"
       "INSERT INTO upload_metrics(upload_id, session_id, target_id, worker_id, file_name, "
       "file_size, "
       "upload_started_at, upload_completed_at, duration_ms, bytes_uploaded, speed_bytes_per_sec, "
       "status) VALUES "
       "('up1', 'us1', 't1', 1, 'f', 1, 'a', 'b', 1, 1, 1.0, 'success');");

    ok("DELETE FROM targets WHERE id='t1'");
    // These rows go with the target through cascading deletes.
    for (const char* gone : {"target_midias", "target_metrics", "monitorings", "monitoring_files",
                             "uploads", "session_metrics"})
        EXPECT_EQ(count(gone), 0) << gone;
    // A row that stays had its reference cleared or has no enforced key to the target; with a
    // plain enforced reference the delete itself would have been refused.
    for (const char* kept : {"target_folders", "upload_session_targets", "upload_metrics", "logs",
                             "notifications", "files"})
        EXPECT_EQ(count(kept), 1) << kept;
    // Each NULL is turned into text first, because joining with a NULL would make the whole result
    // NULL. The upload and monitoring references are cleared by a second step: those rows were
    // removed by the cascade from the target, and their removal then reached the log row.
    EXPECT_EQ(query_text(db(),
                         "SELECT coalesce(target_id, 'NULL') || coalesce(upload_id, 'NULL') || "
                         "coalesce(monitoring_id, 'NULL') FROM logs"),
              "NULLNULLNULL");
    EXPECT_EQ(
        query_text(
            db(),
            "SELECT coalesce(target_id, 'NULL') || coalesce(upload_id, 'NULL') FROM notifications"),
        "NULLNULL");

    // The log row still held these two references after the target was deleted, as neither the
    // file nor the notification was removed with it.
    ok("DELETE FROM files; DELETE FROM notifications;");
    EXPECT_EQ(
        query_text(
            db(),
            "SELECT coalesce(file_id, 'NULL') || coalesce(notification_id, 'NULL') FROM logs"),
        "NULLNULL");
    ok("DELETE FROM upload_sessions; DELETE FROM sessions;");
    // Both tables hang on the upload session. Each count is at least 0, so a sum of 0 means that
    // both are empty.
    EXPECT_EQ(count("upload_session_targets") + count("upload_metrics"), 0);
}

TEST_F(SchemaTest, FileAndMonitoringDeletesReachUploads) {
    seed();
    // The second file gets id 2, which the following rows use as a literal. Each file then has one
    // upload and one monitoring entry, so the two deletes below can be told apart.
    ok("INSERT INTO files(directory_path, file_name, full_path, file_size) VALUES ('/d', 'b.jpg', "
       "'/d/b.jpg', 1);"
       "INSERT INTO uploads(id, target_id, file_id, file_name, file_path, file_size, status, "
       "monitoring_id) "
       "VALUES ('up2', 't1', 2, 'b.jpg', '/d/b.jpg', 1, 'pending', 1);"
       "INSERT INTO monitoring_files(file_id, target_id, monitoring_id, root_path) VALUES (1, "
       "'t1', 1, '/d');"
       "INSERT INTO monitoring_files(file_id, target_id, monitoring_id, root_path) VALUES (2, "
       "'t1', 1, '/d');");
    // Removing a file takes its upload and its monitoring entry along, and leaves those of file 2
    // alone.
    ok("DELETE FROM files WHERE id = 1");
    EXPECT_EQ(count("uploads", "id='up1'"), 0);
    EXPECT_EQ(count("monitoring_files", "file_id=1"), 0);
    ok("DELETE FROM monitorings");
    EXPECT_EQ(count("monitoring_files"), 0);
    // A deleted monitoring acts differently on its two kinds of dependents: the monitoring entries
    // are removed, but the upload survives with an empty reference.
    EXPECT_EQ(
        query_text(db(), "SELECT coalesce(monitoring_id, 'NULL') FROM uploads WHERE id='up2'"),
        "NULL");
}

TEST_F(SchemaTest, NotificationSearchIndexFollowsItsRows) {
    ok(R"(INSERT INTO notifications(id, type, data) VALUES ('n1', 'upload', '{"title": "Envio", "message": "concluido hoje", "files": [{"name": "a.jpg"}, {"name": "b.jpg"}]}'))");
    // The insert trigger takes the fields out of the JSON text. Names from the files array are
    // joined with a blank, and a key that is absent, such as error_details, is stored as NULL.
    EXPECT_EQ(rows_of(db(),
                      "SELECT notification_id, title, message, error_details, file_names FROM "
                      "notifications_fts"),
              std::vector<std::string>{"n1|Envio|concluido hoje|NULL|a.jpg b.jpg"});
    const std::string search =
        "SELECT n.id FROM notifications n JOIN notifications_fts f ON f.notification_id = n.id "
        "WHERE "
        "notifications_fts MATCH ?1 ORDER BY rank";
    // The bound text is still read as a search expression, so its syntax applies to q even though
    // no SQL quoting is needed.
    auto find = [&](const std::string& q) {
        auto st = Statement::prepare(db(), search);
        st->bind(1, q);
        std::vector<std::string> ids;
        while (st->step().value_or(false)) ids.push_back(st->column_text(0));
        return ids;
    };
    EXPECT_EQ(find("hoje"), std::vector<std::string>{"n1"});
    // A dot is not allowed in a bare search word. The inner quotes make the file name a phrase,
    // which can match its parts in sequence.
    EXPECT_EQ(find("\"b.jpg\""), std::vector<std::string>{"n1"});

    // This counter also includes rows changed by triggers, so a difference of 1 means the
    // notification row alone was written.
    const auto before = sqlite3_total_changes64(db());
    ok("UPDATE notifications SET read_at = CURRENT_TIMESTAMP WHERE id = 'n1'");
    EXPECT_EQ(sqlite3_total_changes64(db()) - before, 1) << "marking read leaves the index alone";

    ok(R"(UPDATE notifications SET data = '{"title": "Falha", "message": "outro texto", "error_details": "rede", "target_name": "Festa"}' WHERE id = 'n1')");
    // The new JSON has no files key, so the old file names must turn into NULL and not linger. The
    // index row is rebuilt from the new data as a whole.
    EXPECT_EQ(
        rows_of(
            db(),
            "SELECT title, message, error_details, target_name, file_names FROM notifications_fts"),
        std::vector<std::string>{"Falha|outro texto|rede|Festa|NULL"});
    // The word stood only in the former message, so a hit would mean that its old entry is still
    // in the index.
    EXPECT_TRUE(find("hoje").empty());

    ok(R"(INSERT INTO notifications(id, type, data) VALUES ('n2', 'x', '{"files": []}'))");
    // An empty files array is indexed as NULL, the same as a missing one, and not as an empty
    // string.
    EXPECT_EQ(query_text(db(),
                         "SELECT coalesce(file_names, 'NULL') FROM notifications_fts WHERE "
                         "notification_id='n2'"),
              "NULL");
    ok("DELETE FROM notifications WHERE id = 'n1'");
    EXPECT_EQ(count("notifications_fts", "notification_id='n1'"), 0);
    // The index rows are removed first by hand, so the delete trigger finds no entry for n2 and
    // must still let the notification go.
    ok("DELETE FROM notifications_fts; DELETE FROM notifications;");
}

TEST_F(SchemaTest, SystemLogSearchIndexFollowsDeletesAndUpdates) {
    // The word is pasted between quotes in the SQL, so the tests pass plain words only.
    auto matches = [&](const std::string& word) {
        return query_int(
            db(),
            "SELECT count(*) FROM system_logs_fts WHERE system_logs_fts MATCH '" + word + "'");
    };
    ok("INSERT INTO system_logs(id, level, message, error_message) VALUES ('a', 3, 'alfa comum', "
       "'erroum');"
       "INSERT INTO system_logs(id, level, message) VALUES ('b', 2, 'beta comum');");
    EXPECT_EQ(matches("comum"), 2);
    // This word occurs only in error_message, which shows that the column is indexed beside
    // message.
    EXPECT_EQ(matches("erroum"), 1);

    ok("DELETE FROM system_logs WHERE id = 'b'");
    EXPECT_EQ(matches("beta"), 0);
    // Row a has row id 1 and b had 2, so the new row gets 2 again. An index entry left behind for
    // b would now make a search for beta point at this row.
    ok("INSERT INTO system_logs(id, level, message) VALUES ('c', 1, 'gama')");  // takes over b's
                                                                                // row id
    EXPECT_EQ(matches("beta"), 0);
    EXPECT_EQ(matches("gama"), 1);

    ok("UPDATE system_logs SET message = 'delta' WHERE id = 'a'");
    EXPECT_EQ(matches("alfa"), 0);
    EXPECT_EQ(matches("delta"), 1);
    // Only message was updated, but the error text has to be findable afterwards too, so
    // re-indexing must cover all the indexed columns.
    EXPECT_EQ(matches("erroum"), 1);
    // A special insert that makes the search module check its index and stores no row. Success
    // yields no result, for which the helper returns its NO ROW text.
    EXPECT_EQ(
        query_text(db(), "INSERT INTO system_logs_fts(system_logs_fts) VALUES ('integrity-check')"),
        "NO ROW");
}

// Works without the fixture, because the faulty table must exist before the schema is created. The
// raw handle is therefore opened and closed here by hand.
TEST(SchemaBatches, FailingBatchNamesItsTableAndKeepsEarlierWork) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // An older uploads table without the column that one of its indexes needs.
    ASSERT_TRUE(exec(
        db,
        "CREATE TABLE uploads(id TEXT PRIMARY KEY, target_id TEXT, file_id INTEGER, status TEXT, "
        "created_at DATETIME, remote_id INTEGER, retries INTEGER)"));
    // The table that already exists is kept as it is, so the batch gets as far as the index on the
    // column that is not there. The message starts with the name of the batch and ends with the
    // SQLite text.
    auto r = create_schema(db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Erro ao criar uploads: no such column: retryable_error");
    // Nothing is rolled back: the tables of earlier batches remain, and so does an index on
    // uploads that was made before the failing one. The count of 3 needs all three names.
    EXPECT_EQ(
        query_int(
            db,
            "SELECT count(*) FROM sqlite_master WHERE name IN ('targets', 'monitoring_files', "
            "'idx_uploads_status_created')"),
        3);
    // The run stops at the first failure, so a batch that comes after uploads leaves no table.
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_master WHERE name = 'logs'"), 0);
    // A name that belongs to no batch is reported as an error and not passed over as nothing to
    // do.
    auto unknown = run_schema_batch(db, "nope");
    EXPECT_FALSE(unknown);
    sqlite3_close(db);
}

}  // namespace
}  // namespace orvane::db::test
