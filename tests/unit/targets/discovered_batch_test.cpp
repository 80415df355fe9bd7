// The set-based write of a discovery batch: what each file becomes, and that nothing of a batch
// stays written, and no statement stays stepped, when it fails.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "database/repositories/targets/discovered_batch.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvane::store::test {
namespace {

// Keeps each checksum request and reports success, so a batch in these tests is never turned away
// by the receiver. The messages stay in send order for the test to read afterwards.
class BatchSender final : public ChecksumSender {
  public:
    std::expected<void, ChecksumMessage> send(ChecksumMessage m) override {
        sent.push_back(std::move(m));
        return {};
    }
    std::vector<ChecksumMessage> sent;
};

// Builds an entry as found under the root /m. A name ending in ".mov" makes a video and every
// other name a photo. A refused entry carries a refusal instead of media type, extension and mime,
// so those stay unset, as for a file the classifier turned down.
DiscoveredEntry batch_entry(const std::string& sub, const std::string& name,
                            bool refused = false) {
    DiscoveredEntry e;
    // The subfolder is pasted in as given: "nuvem" and "foto.jpg" give /m/nuvem/foto.jpg, while a
    // backslash in it stays a backslash.
    e.file.directory_path = sub.empty() ? "/m" : "/m/" + sub;
    e.file.file_name = name;
    e.file.full_path = e.file.directory_path + "/" + name;
    e.file.file_size = 10;
    const bool video = name.ends_with(".mov");
    if (refused) {
        e.refusal = "invalid_extension";
    } else {
        e.file.media_type = video ? "video" : "photo";
        e.file.file_extension = video ? "mov" : "jpg";
        e.file.file_mime = video ? "video/quicktime" : "image/jpeg";
    }
    // A root file keeps the subfolder unset rather than empty, which is why its rows are expected
    // to hold NULL there.
    if (!sub.empty()) e.subfolder = sub;
    e.check_media_type = video ? "video" : "photo";
    return e;
}

// Statements of the connection still inside a run (stepped and not reset).
int busy_statements(sqlite3* conn) {
    // Walks every prepared statement of the connection, cached ones included. A null second
    // argument asks for the first, and a null result ends the list.
    int busy = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(conn, nullptr); st; st = sqlite3_next_stmt(conn, st))
        busy += sqlite3_stmt_busy(st) != 0;
    return busy;
}

class DiscoveredBatchTest : public StoreTest {
  protected:
    // Leaves target t1 with an active monitoring of /m. The rows that belong to t1 come after the
    // target itself.
    void SetUp() override {
        StoreTest::SetUp();
        add_target("t1");
        exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '/m', 'active')");
        // Checksum requests go out only with this preference on. Without it no upload would be
        // reported as sent and the sender would stay empty.
        exec("INSERT INTO preferences (key, value, updated_at) VALUES "
             "('upload_local_checksum_dedupe', 'true', datetime('now'))");
        // The folder has a remote id for photos (57) and none for videos. That makes a photo in
        // nuvem ready to go, while a video in the same folder has to wait.
        exec("INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto) VALUES "
             "('t1', 'nuvem', 'nuvem', 57)");
    }

    // For tests that do not care which connection is used. A test with temp tables or triggers
    // must call write_on with its own connection, since those exist on one connection only.
    std::expected<std::vector<DiscoveredOutcome>, DiscoveredBatchFault> write(
        const std::vector<DiscoveredEntry>& entries) {
        auto pool = db::get_db_pool();
        auto conn = pool->get();
        return write_on(conn->get(), entries);
    }
    // Runs one batch and then checks the connection, whether the batch succeeded or failed, so
    // every test here also proves that nothing was left running or open.
    std::expected<std::vector<DiscoveredOutcome>, DiscoveredBatchFault> write_on(
        sqlite3* conn, const std::vector<DiscoveredEntry>& entries) {
        // The cache is still alive when the checks below run. Had it been destroyed first, its
        // statements would be gone and a busy one could not be seen.
        db::StatementCache statements(conn);
        auto r = record_discovered_files(
            statements, "t1", "/m", entries,
            [](std::optional<std::int64_t> folder, const std::string& name) {
                // Stands in for the remote listing: one name exists, and only in folder 57. A file
                // without a folder id compares unequal to 57, so it is never taken as already
                // uploaded.
                return std::expected<bool, std::string>(folder == 57 && name == "remoto.jpg");
            },
            sender);
        EXPECT_EQ(busy_statements(conn), 0);
        // SQLite reports zero here between BEGIN and the matching COMMIT or ROLLBACK, so nonzero
        // means that the batch closed its transaction.
        EXPECT_NE(sqlite3_get_autocommit(conn), 0) << "a transaction was left open";
        return r;
    }

    BatchSender sender;
};

// Mixes new, known, remote and refused files in one batch, so that a set-based statement that
// catches a row of the wrong group shows up in the rows below.
TEST_F(DiscoveredBatchTest, EachFileBecomesWhatItsRowsSay) {
    exec("INSERT INTO files (directory_path, file_name, full_path, file_size) VALUES "
         "('/m', 'fila.jpg', '/m/fila.jpg', 1), ('/m', 'visto.jpg', '/m/visto.jpg', 1)");
    // Both files were seen before, with different results: fila.jpg is valid and may be queued
    // again, visto.jpg is a duplicate and must be left alone.
    exec("INSERT INTO monitoring_files (file_id, target_id, root_path, status) SELECT id, 't1', "
         "'/m', CASE file_name WHEN 'fila.jpg' THEN 'valid' ELSE 'duplicated' END FROM files");
    // The upload that the batch has to find and reuse for fila.jpg instead of creating a second
    // one.
    exec("INSERT INTO uploads (id, file_id, target_id, file_name, file_path, file_size, status) "
         "SELECT 'antigo', id, 't1', file_name, full_path, 1, 'pending' FROM files "
         "WHERE file_name = 'fila.jpg'");
    const std::vector<DiscoveredEntry> entries{
        batch_entry("", "raiz.jpg"),           batch_entry("nuvem", "foto.jpg"),
        batch_entry("nuvem", "clip.mov"),      batch_entry("nuvem", "remoto.jpg"),
        batch_entry("", "fila.jpg"),           batch_entry("", "visto.jpg"),
        batch_entry("2024\\Jan", "leia.txt", true)};
    auto r = write(entries);
    ASSERT_TRUE(r) << r.error().error;
    using K = DiscoveredOutcome::Kind;
    // Outcomes come back in the order of the entries, so position 3 is remoto.jpg, found in folder
    // 57, and position 5 is visto.jpg, ignored for its old status.
    const std::vector<K> kinds{K::Queued, K::Queued,  K::Queued, K::InServer,
                               K::Queued, K::Ignored, K::Refused};
    ASSERT_EQ(r->size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ((*r)[i].kind, kinds[i]) << i;
    // Position 4 is fila.jpg: queued, but on the upload it already had.
    EXPECT_FALSE((*r)[4].upload_created);
    EXPECT_TRUE((*r)[0].upload_created && (*r)[0].sent_to_checksum);

    // Four uploads for seven entries, as the remote, ignored and refused files get none. clip.mov
    // is preparing because nuvem has no id for videos; root files need no folder and are pending
    // at once.
    EXPECT_EQ(rows("SELECT file_name || '|' || status || '|' || ifnull(folder_id, '-') || '|' || "
                   "ifnull(folder_name, '-') FROM uploads ORDER BY file_name"),
              (std::vector<std::string>{"clip.mov|preparing|-|nuvem", "fila.jpg|pending|-|-",
                                        "foto.jpg|pending|57|nuvem", "raiz.jpg|pending|-|-"}));
    // Ordered by file id, so the two earlier files come first and the new ones follow in batch
    // order. The old statuses are unchanged, and the refusal text becomes the status of leia.txt.
    EXPECT_EQ(rows("SELECT f.file_name || '|' || mf.status || '|' || ifnull(mf.subfolder, '-') "
                   "FROM monitoring_files mf JOIN files f ON f.id = mf.file_id ORDER BY f.id"),
              (std::vector<std::string>{"fila.jpg|valid|-", "visto.jpg|duplicated|-",
                                        "raiz.jpg|valid|-", "foto.jpg|valid|nuvem",
                                        "clip.mov|valid|nuvem", "remoto.jpg|in_server|nuvem",
                                        "leia.txt|invalid_extension|2024\\Jan"}));
    // A request per file with its upload in place, the one found included.
    std::map<std::string, std::string> requests;
    // Keyed by path, so the size below counts the files that were asked for, not the messages.
    for (const auto& m : sender.sent) requests[m.file_path] = m.upload_id.value_or("");
    EXPECT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests["/m/fila.jpg"], "antigo");
}

TEST_F(DiscoveredBatchTest, AFailingRowLeavesNothingOfTheBatch) {
    // RAISE(ABORT) undoes only the statement that fired the trigger. The files and monitoring rows
    // written before it disappear only if the batch rolls back its whole transaction.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON uploads WHEN NEW.file_name = 'falha.jpg' "
         "BEGIN SELECT RAISE(ABORT, 'upload recusado'); END");
    auto r = write({batch_entry("", "a.jpg"), batch_entry("nuvem", "falha.jpg"),
                    batch_entry("", "nota.txt", true)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().rows_at_fault);
    EXPECT_NE(r.error().error.find("upload recusado"), std::string::npos) << r.error().error;
    // The three counts are joined as text, so "000" means that all three tables are empty, a.jpg
    // and the refused file included.
    EXPECT_EQ(one("SELECT (SELECT count(*) FROM files) || (SELECT count(*) FROM monitoring_files) "
                  "|| (SELECT count(*) FROM uploads)"),
              "000");
    // A request sent before the commit would name an upload that no longer exists.
    EXPECT_TRUE(sender.sent.empty());

    // The next batch is written from a clean slate.
    auto again = write({batch_entry("", "a.jpg")});
    // The trigger is still there but does not match a.jpg, so success shows that the failed batch
    // left nothing in the way.
    ASSERT_TRUE(again) << again.error().error;
    EXPECT_EQ(one("SELECT count(*) FROM uploads"), "1");
}

// The batch's statements made slow on the manual clock: triggers move it on by the milliseconds
// that temp.slow gives a file for the step ("files" or "monitoring") that inserts its row.
class SlowStatements {
  public:
    // The function keeps the address of the clock, so the clock must outlive this object. The
    // triggers are temp ones: they vanish with the connection, and they may join tables of main
    // with temp.slow.
    SlowStatements(sqlite3* conn, rt::ManualClock& clock) : conn_(conn) {
        sqlite3_create_function(conn_, "advance_clock", 1, SQLITE_UTF8, &clock, &advance, nullptr,
                                nullptr);
        run("CREATE TEMP TABLE slow (step TEXT, file_name TEXT, ms INTEGER)");
        run("CREATE TEMP TRIGGER slow_files AFTER INSERT ON main.files BEGIN "
            "SELECT advance_clock(ms) FROM temp.slow WHERE step = 'files' "
            "AND file_name = NEW.file_name; END");
        // A monitoring row holds only the file id, so the name to look up in temp.slow is reached
        // through files.
        run("CREATE TEMP TRIGGER slow_monitoring AFTER INSERT ON main.monitoring_files BEGIN "
            "SELECT advance_clock(s.ms) FROM temp.slow s JOIN main.files f "
            "ON f.file_name = s.file_name WHERE s.step = 'monitoring' AND f.id = NEW.file_id; END");
    }
    // Must run before the connection goes back to the pool, or its next user would fire triggers
    // that reach for a destroyed clock.
    ~SlowStatements() {
        run("DROP TRIGGER temp.slow_files");
        run("DROP TRIGGER temp.slow_monitoring");
        run("DROP TABLE temp.slow");
        // Registering the same name and argument count with null callbacks removes the function.
        sqlite3_create_function(conn_, "advance_clock", 1, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                nullptr);
    }
    // The text goes into the SQL unescaped, so names must hold no quote. Rows stay until
    // destruction, so each case needs file names of its own.
    void set(const std::string& step, const std::string& file_name, int ms) {
        run("INSERT INTO temp.slow VALUES ('" + step + "', '" + file_name + "', " +
            std::to_string(ms) + ")");
    }

  private:
    // SQLite calls a plain function, hence static; the clock comes back through the user data
    // given at registration.
    static void advance(sqlite3_context* ctx, int, sqlite3_value** args) {
        static_cast<rt::ManualClock*>(sqlite3_user_data(ctx))
            ->advance(std::chrono::milliseconds(sqlite3_value_int64(args[0])));
        sqlite3_result_null(ctx);
    }
    // Uses EXPECT because the constructor and destructor call it, and a fatal assertion cannot
    // return from those.
    void run(const std::string& sql) {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "") << " in " << sql;
        sqlite3_free(error);
    }
    sqlite3* conn_;
};

// Each file's slow-step warnings: "name: step duration_ms [status rows_affected]".
std::vector<std::string> slow_warnings(const std::vector<DiscoveredEntry>& entries,
                                       const std::vector<DiscoveredOutcome>& outcomes) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        for (const auto& e : outcomes[i].events) {
            // Outcomes carry other events too; only the slow-step warnings are collected.
            if (e.message.find("demorou mais de 50ms") == std::string::npos) continue;
            EXPECT_EQ(e.level, log::Level::Warn);
            // The prefix "[Database] " is 11 characters long, so the step name runs from position
            // 11 to the next space: "[Database] insert_file demorou..." gives "insert_file".
            std::string line = entries[i].file.file_name + ": " +
                               e.message.substr(std::string("[Database] ").size(),
                                                e.message.find(' ', 11) - 11) +
                               " " + log::value_text(e.field("duration_ms")->value);
            // Only the monitoring step's warnings are expected to carry a status. For the others
            // the line ends at the duration, as in "c1-leia.txt: insert_file 51".
            if (const auto* status = e.field("status"))
                line += " " + log::value_text(status->value) + " " +
                        log::value_text(e.field("rows_affected")->value);
            EXPECT_EQ(log::value_text(e.field("file_id")->value),
                      std::to_string(outcomes[i].file_id));
            if (const auto* path = e.field("path")) {
                EXPECT_EQ(log::value_text(path->value), entries[i].file.full_path);
            }
            out.push_back(std::move(line));
        }
    }
    return out;
}

// A step's statement covers many files: each file takes its share of the statement's time, and
// a share over 50 ms warns for every file of the step, as the file-by-file path warns for one.
TEST_F(DiscoveredBatchTest, ASlowStepWarnsForEachFileWhoseShareIsOver50ms) {
    exec("INSERT INTO files (directory_path, file_name, full_path, file_size) VALUES "
         "('/m', 'c3-visto.jpg', '/m/c3-visto.jpg', 1), ('/m', 'c3-velho.txt', '/m/c3-velho.txt', 1)");
    exec("INSERT INTO monitoring_files (file_id, target_id, root_path, status) SELECT id, 't1', "
         "'/m', CASE file_name WHEN 'c3-visto.jpg' THEN 'valid' ELSE 'invalid_extension' END "
         "FROM files");
    // Time moves only when a trigger moves it, so durations are exact and the limit can be tested
    // to the millisecond.
    rt::ManualClock clock;
    rt::ScopedClock use_clock(clock);
    orvane::testing::LogCapture logs;  // events are built for a subscriber only
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    ASSERT_TRUE(conn) << conn.error();
    // Declared after the clock and the connection, so it is destroyed first, while both can still
    // be used.
    SlowStatements slow(conn->get(), clock);
    struct Case {
        std::vector<DiscoveredEntry> entries;
        std::vector<std::tuple<std::string, std::string, int>> slow;
        std::vector<std::string> warned;
    };
    // The delay is tied to one file's row but belongs to the whole statement, so every file of the
    // step is charged an equal part. A part of 51 ms warns and one of exactly 50 ms does not.
    const std::vector<Case> cases{
        // 153 ms over three files: 51 ms each, accepted and refused alike.
        {{batch_entry("", "c1-a.jpg"), batch_entry("", "c1-b.jpg"), batch_entry("", "c1-leia.txt", true)},
         {{"files", "c1-a.jpg", 153}},
         {"c1-a.jpg: insert_discovered_file 51", "c1-b.jpg: insert_discovered_file 51",
          "c1-leia.txt: insert_file 51"}},
        // 50 ms each is not slow.
        {{batch_entry("", "c2-a.jpg"), batch_entry("", "c2-b.jpg"), batch_entry("", "c2-leia.txt", true)},
         {{"files", "c2-a.jpg", 150}, {"monitoring", "c2-b.jpg", 150}},
         {}},
        // The monitoring step covers the new files and every refused one (an existing row is
        // ignored), not a file whose status was there: 204 ms over four rows.
        {{batch_entry("", "c3-a.jpg"), batch_entry("", "c3-visto.jpg"),
          batch_entry("", "c3-leia.txt", true), batch_entry("", "c3-velho.txt", true),
          batch_entry("nuvem", "remoto.jpg")},
         {{"monitoring", "c3-a.jpg", 204}},
         {"c3-a.jpg: insert_monitoring_file_complete 51 valid 1",
          "c3-leia.txt: insert_monitoring_file_complete 51 invalid_extension 1",
          "c3-velho.txt: insert_monitoring_file_complete 51 invalid_extension 0",
          "remoto.jpg: insert_monitoring_file_complete 51 in_server 1"}},
        // One file slow in both steps: the files row's warning comes first.
        {{batch_entry("", "c4-a.jpg")},
         {{"files", "c4-a.jpg", 60}, {"monitoring", "c4-a.jpg", 70}},
         {"c4-a.jpg: insert_discovered_file 60",
          "c4-a.jpg: insert_monitoring_file_complete 70 valid 1"}},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        // The delays must be in place before the write, since the triggers read them as the rows
        // go in.
        for (const auto& [step, name, ms] : c.slow) slow.set(step, name, ms);
        auto r = write_on(conn->get(), c.entries);
        ASSERT_TRUE(r) << r.error().error;
        EXPECT_EQ(slow_warnings(c.entries, *r), c.warned) << "case " << k;
    }
}

}  // namespace
}  // namespace orvane::store::test
