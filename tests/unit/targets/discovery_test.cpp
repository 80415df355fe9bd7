/*
 * Takes discovered files through the writes made one file at a time: the files row, the
 * monitoring_files row that ties it to a target, then the uploads row with an optional checksum
 * request. The id returned by the first write is the key for the other two, so the tests keep that
 * order. Triggers, a dropped table, a closed sender and a cleared pool provoke the failures, and
 * the tests then check both the returned text and the rows left behind. The later tests cover the
 * name rules, the listing query and the reading of duplicate rows.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "database/repositories/targets/discovered_files.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvane::store::test {
namespace {

// Collects checksum requests, or plays a receiver that has shut down. The lock lets several
// threads share one sender.
class RecordingSender final : public ChecksumSender {
  public:
    bool closed = false;
    std::expected<void, ChecksumMessage> send(ChecksumMessage m) override {
        // A closed sender hands the message back to the caller and records nothing. The flag is
        // read before the lock is taken, so set it before any call that may run at the same time.
        if (closed) return std::unexpected(std::move(m));
        std::lock_guard lock(mutex);
        sent.push_back(std::move(m));
        return {};
    }
    std::mutex mutex;
    std::vector<ChecksumMessage> sent;
};

// A null media type becomes an unset one, as for a file the classifier refused. Mime and checksum
// are left unset.
FileRecord file_at(const std::string& dir, const std::string& name, const char* media,
                   std::int64_t size = 100) {
    FileRecord f;
    f.directory_path = dir;
    f.file_name = name;
    f.full_path = dir + "/" + name;
    f.media_type = media ? std::optional<std::string>(media) : std::nullopt;
    // Takes what follows the last dot: "a.jpg" gives "jpg". A name without a dot gives the whole
    // name, because npos + 1 wraps to 0.
    f.file_extension = name.substr(name.rfind('.') + 1);
    f.file_size = size;
    return f;
}

class DiscoveryTest : public StoreTest {
  protected:
    // The monitoring is the first one in its table, so the tests pass 1 as its id. No checksum
    // preference is stored, which means no requests unless a test turns them on.
    void SetUp() override {
        StoreTest::SetUp();
        add_target("t1");
        exec(
            "INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '/m', 'active')");
    }

    // Uses a connection of its own for each call, outside any transaction. A failure is recorded
    // and gives -1, an id that no file has, so the test goes on to its own checks.
    std::int64_t upsert(const FileRecord& f) {
        auto pool = db::get_db_pool();
        auto conn = pool->get();
        auto id = upsert_file(conn->get(), f);
        EXPECT_TRUE(id) << id.error();
        return id.value_or(-1);
    }

    RecordingSender sender;
};

// Monitoring and upload rows refer to a file by id, so a second sighting must update the row in
// place and not replace it.
TEST_F(DiscoveryTest, UpsertKeepsIdAndDiscoveryTime) {
    auto f = file_at("/m/a", "x.jpg", "photo", 10);
    const auto id = upsert(f);
    // Backdated so that a second write that set the time again would be noticed; within one test
    // the two times could otherwise be equal.
    exec("UPDATE files SET discovered_at = '2000-01-01 00:00:00'");
    f.file_size = 20;
    f.checksum = "abc";
    EXPECT_EQ(upsert(f), id);
    EXPECT_EQ(one("SELECT COUNT(*), file_size, checksum, discovered_at FROM files"),
              "1|20|abc|2000-01-01 00:00:00");
}

TEST_F(DiscoveryTest, UpsertFailureIsPrefixed) {
    // A media type that the table's CHECK refuses. Only the start of the text is compared, since
    // SQLite adds the constraint after it.
    auto f = file_at("/m", "x.jpg", "bogus");
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    auto r = upsert_file(conn->get(), f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Erro ao inserir/atualizar arquivo: CHECK constraint failed"))
        << r.error();
}

TEST_F(DiscoveryTest, MonitoringFileInsertedOnceAndForeignKeyWarns) {
    const auto id = upsert(file_at("/m", "x.jpg", "photo"));
    ASSERT_TRUE(insert_monitoring_file_complete(id, "t1", 1, "/m", std::nullopt, std::nullopt));
    // The second insert succeeds but changes nothing: the row keeps the subfolder and status of
    // the first. With no status given, the first one was stored as valid.
    ASSERT_TRUE(insert_monitoring_file_complete(id, "t1", 1, "/m", "sub", "in_server"));
    EXPECT_EQ(one("SELECT status, subfolder FROM monitoring_files"), "valid|NULL");

    testing::LogCapture logs;
    // No monitoring has the id 999, yet no foreign key error follows: the row already exists, so
    // nothing is written that could break the key.
    auto r = insert_monitoring_file_complete(id, "t1", 999, "/m", std::nullopt, std::nullopt);
    ASSERT_TRUE(r);  // existing row: ignored, not an error
    // There is no target "ghost" and no earlier row to hide behind, so this time the foreign key
    // does fail.
    auto gone = insert_monitoring_file_complete(id, "ghost", std::nullopt, "/m", std::nullopt,
                                                std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Erro ao inserir monitoring_file: FOREIGN KEY constraint failed");
    auto warn = logs.with_message(
        "[Database] - monitoring_file ignorado: registro pai sumiu (provavelmente monitoramento "
        "parado durante "
        "discovery)");
    // Both calls were made under the capture, so a single warning shows that the ignored insert
    // stayed silent.
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
}

// The discovery fixture: root file, photo and video under a cached folder, a file whose folder
// is unknown, and a file refused by the classifier.
TEST_F(DiscoveryTest, FixtureGivesExactRows) {
    // Cached with a photo folder id and no video one. The path is stored with "/", while the items
    // below give the same folder with a backslash, so the lookup has to treat both separators
    // alike.
    ASSERT_TRUE(save_folder_to_cache("t1", "2024/Viagem", "Viagem", 57, std::nullopt, std::nullopt,
                                     std::nullopt));
    struct Item {
        FileRecord file;
        std::string subfolder;
        std::optional<std::string> status;
    };
    // The order fixes the file ids 1 to 5 that the expected rows rely on.
    const std::vector<Item> items{
        {file_at("/m", "root.jpg", "photo", 1), "", std::nullopt},
        {file_at("/m/2024/Viagem", "praia.jpg", "photo", 2), "2024\\Viagem", std::nullopt},
        {file_at("/m/2024/Viagem", "mar.mp4", "video", 3), "2024\\Viagem", std::nullopt},
        {file_at("/m/novo", "x.jpeg", "photo", 4), "novo/", std::nullopt},
        {file_at("/m", "Thumbs.db", nullptr, 5), "", std::string("system_file")},
    };
    for (const auto& it : items) {
        const auto id = upsert(it.file);
        ASSERT_TRUE(insert_monitoring_file_complete(
            id, "t1", 1, "/m",
            it.subfolder.empty() ? std::nullopt : std::optional<std::string>(it.subfolder),
            it.status));
        // A refused file stops here: it has a files row and a monitoring row, but is never queued.
        if (!it.status) {
            auto r = insert_upload_preparing(id, "t1", 1, it.file, it.subfolder, "/m", sender);
            ASSERT_TRUE(r) << r.error();
            // False means that no checksum was requested, not that the upload failed: the
            // preference is not set.
            EXPECT_FALSE(*r);
        }
    }
    EXPECT_EQ(rows("SELECT id, directory_path, file_name, media_type FROM files ORDER BY id"),
              (std::vector<std::string>{"1|/m|root.jpg|photo", "2|/m/2024/Viagem|praia.jpg|photo",
                                        "3|/m/2024/Viagem|mar.mp4|video", "4|/m/novo|x.jpeg|photo",
                                        "5|/m|Thumbs.db|NULL"}));
    // The subfolder is stored just as it was passed, with its backslash or trailing slash.
    EXPECT_EQ(rows("SELECT file_id, monitoring_id, root_path, subfolder, status FROM "
                   "monitoring_files ORDER BY file_id"),
              (std::vector<std::string>{"1|1|/m|NULL|valid", "2|1|/m|2024\\Viagem|valid",
                                        "3|1|/m|2024\\Viagem|valid", "4|1|/m|novo/|valid",
                                        "5|1|/m|NULL|system_file"}));
    // An upload is pending once its destination is settled: the root file needs none and the photo
    // has folder 57. The video has no video folder id and x.jpeg lies in an uncached folder, so
    // both are preparing, with only a folder name taken from the subfolder.
    EXPECT_EQ(rows("SELECT file_id, status, folder_id, folder_name, subfolder, media_type, "
                   "file_size, progress, "
                   "retries, length(id), monitoring_id FROM uploads ORDER BY file_id"),
              (std::vector<std::string>{"1|pending|NULL|NULL|NULL|photo|1|0|0|36|1",
                                        "2|pending|57|Viagem|2024\\Viagem|photo|2|0|0|36|1",
                                        "3|preparing|NULL|Viagem|2024\\Viagem|video|3|0|0|36|1",
                                        "4|preparing|NULL|novo|novo/|photo|4|0|0|36|1"}));
    // Checks the shape of a random UUID: lower case, dashes at 9, 14, 19 and 24, version digit 4,
    // and a variant digit from 8 to b.
    EXPECT_EQ(
        one("SELECT COUNT(*) FROM uploads WHERE id = lower(id) AND substr(id, 9, 1) = '-' AND "
            "substr(id, 14, 2) = '-4' AND substr(id, 19, 2) IN ('-8', '-9', '-a', '-b') AND "
            "substr(id, 24, 1) = '-'"),
        "4");
}

// Repeating the call for a file must not queue it twice, but it does ask for the checksum again,
// so two messages carry one upload id.
TEST_F(DiscoveryTest, SecondCallReusesUploadAndRequestsChecksum) {
    exec("INSERT INTO preferences (key, value) VALUES ('upload_local_checksum_dedupe', 'true')");
    const auto f = file_at("/m", "a.jpg", "photo");
    const auto id = upsert(f);
    auto first = insert_upload_preparing(id, "t1", 1, f, "", "/m", sender);
    auto second = insert_upload_preparing(id, "t1", 1, f, "", "/m", sender);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(*first);
    EXPECT_TRUE(*second);
    EXPECT_EQ(one("SELECT COUNT(*) FROM uploads"), "1");
    const std::string upload_id = one("SELECT id FROM uploads");
    // Stops here on a wrong count, because with an empty list the loop below would pass without
    // checking anything.
    ASSERT_EQ(sender.sent.size(), 2u);
    for (const auto& m : sender.sent) {
        EXPECT_EQ(m.upload_id, upload_id);
        EXPECT_EQ(m.file_id, id);
        EXPECT_EQ(m.file_path, "/m/a.jpg");
        EXPECT_EQ(m.root_path, std::optional<std::string>("/m"));
        EXPECT_EQ(m.target_id, "t1");
    }
}

// Only the exact text 'true' turns requests on. Other spellings that a looser parser might accept
// count as off.
TEST_F(DiscoveryTest, ChecksumPreferenceMustBeExactlyTrue) {
    for (const char* value : {"True", "1", "TRUE", ""}) {
        // The key holds one value at a time, so each round replaces the last. The value is also
        // part of the file name, which gives every round a new file.
        exec(std::string("INSERT OR REPLACE INTO preferences (key, value) VALUES "
                         "('upload_local_checksum_dedupe', '") +
             value + "')");
        const auto f = file_at("/m", std::string("v") + value + ".jpg", "photo");
        auto r = insert_upload_preparing(upsert(f), "t1", 1, f, "", "/m", sender);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(*r) << value;
    }
    EXPECT_TRUE(sender.sent.empty());
}

TEST_F(DiscoveryTest, UnreadablePreferenceMeansNoChecksum) {
    // Makes the read of the preference itself fail, which is not the same as finding no row.
    exec("DROP TABLE preferences");
    const auto f = file_at("/m", "a.jpg", "photo");
    testing::LogCapture logs;
    auto r = insert_upload_preparing(upsert(f), "t1", 1, f, "", "/m", sender);
    ASSERT_TRUE(r) << r.error();
    // The checksum is an extra: when its setting cannot be read the upload is still created, and
    // the failure is only logged.
    EXPECT_FALSE(*r);
    EXPECT_EQ(one("SELECT COUNT(*) FROM uploads"), "1");
    EXPECT_EQ(logs.with_message(
                      "[Discovery] Erro ao ler preferência de checksum local; usando default false")
                  .size(),
              1u);
}

TEST_F(DiscoveryTest, ClosedChecksumMailboxKeepsUploadAndWarns) {
    exec("INSERT INTO preferences (key, value) VALUES ('upload_local_checksum_dedupe', 'true')");
    // The preference is on, so a request is attempted and handed back.
    sender.closed = true;
    const auto f = file_at("/m", "a.jpg", "photo");
    testing::LogCapture logs;
    auto r = insert_upload_preparing(upsert(f), "t1", 1, f, "", "/m", sender);
    ASSERT_TRUE(r);
    // The call succeeds, since the upload exists, but reports false because the request never
    // arrived.
    EXPECT_FALSE(*r);
    EXPECT_EQ(one("SELECT COUNT(*) FROM uploads"), "1");
    EXPECT_EQ(
        logs.with_message("[Discovery] Upload criado, mas envio para ChecksumActor falhou").size(),
        1u);
}

TEST_F(DiscoveryTest, FailingInsertMarksFileErrorAndLeavesNoRow) {
    const auto f = file_at("/m", "a.jpg", "photo");
    const auto id = upsert(f);
    // The monitoring row must be there first, as it is the one that takes the error status.
    ASSERT_TRUE(insert_monitoring_file_complete(id, "t1", 1, "/m", std::nullopt, std::nullopt));
    exec(
        "CREATE TRIGGER no_uploads BEFORE INSERT ON uploads BEGIN SELECT RAISE(ABORT, 'disco "
        "recusou'); END");
    testing::LogCapture logs;
    auto r = insert_upload_preparing(id, "t1", 1, f, "", "/m", sender);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SQL error: disco recusou");
    EXPECT_EQ(one("SELECT COUNT(*) FROM uploads"), "0");
    // Was valid before the call. The mark keeps a trace of a file that would otherwise look
    // accepted and have no upload.
    EXPECT_EQ(one("SELECT status FROM monitoring_files"), "error");
    EXPECT_EQ(logs.with_message("[FileDiscovery] - arquivo marcado como error devido a falha no "
                                "insert_upload_preparing")
                  .size(),
              1u);
}


// Inside the caller's transaction a failing upload insert undoes itself and its trigger's
// writes, while the transaction's earlier rows stay and commit.
TEST_F(DiscoveryTest, FailingInsertInsideATransactionUndoesOnlyItself) {
    const auto f = file_at("/m", "a.jpg", "photo");
    // Writes a preference before it aborts, so the test can tell whether the trigger's own write
    // is undone along with the upload.
    exec(
        "CREATE TRIGGER no_uploads AFTER INSERT ON uploads BEGIN INSERT INTO preferences (key, "
        "value) VALUES ('half', 'written'); SELECT RAISE(ABORT, 'disco recusou'); END");
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    db::StatementCache statements(conn->get());
    // Takes the write lock at once, so the steps below run in a transaction that this test owns,
    // not the functions it calls.
    ASSERT_TRUE(db::exec(conn->get(), "BEGIN IMMEDIATE"));
    // The overloads that take the statement cache work on the caller's connection and so inside
    // its transaction; the others fetch a connection from the pool.
    const auto id = upsert_file(statements, f);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(insert_monitoring_file_complete(statements, *id, "t1", 1, "/m", std::nullopt,
                                                std::nullopt));
    auto r = insert_upload_preparing(statements, *id, "t1", 1, f, "", "/m", sender);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SQL error: disco recusou");
    // Zero means that the transaction is still open. A full rollback on failure would also have
    // lost the caller's files row.
    ASSERT_EQ(sqlite3_get_autocommit(conn->get()), 0) << "the transaction goes on";
    // SQLite can refuse a COMMIT while a writing statement is unfinished, so the cached ones are
    // reset first.
    statements.reset_all();
    ASSERT_TRUE(db::exec(conn->get(), "COMMIT"));
    EXPECT_EQ(one("SELECT COUNT(*) FROM files"), "1");
    // The error mark is written in the same transaction and is committed with it.
    EXPECT_EQ(one("SELECT status FROM monitoring_files"), "error");
    EXPECT_EQ(one("SELECT COUNT(*) FROM uploads"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM preferences WHERE key = 'half'"), "0");
    // A file in error no longer counts as monitored. The ifnull turns the sum over an empty table
    // into 0.
    EXPECT_EQ(one("SELECT ifnull(sum(monitored_c), 0) FROM monitor_stats_counts"), "0");
}
// Eight callers race to queue one file. Whoever comes later must find the first upload and succeed
// with it, not fail on a conflict or a lock.
TEST_F(DiscoveryTest, ConcurrentCallsForOneFileCreateOneUpload) {
    const auto f = file_at("/m", "a.jpg", "photo");
    const auto id = upsert(f);
    std::vector<std::thread> threads;
    // Sized before the threads start and written at one index per thread, so no lock is needed; it
    // is read only after the joins.
    std::vector<std::string> errors(8);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value, because the loop changes it while the threads are
        // running.
        threads.emplace_back([&, i] {
            RecordingSender local;
            auto r = insert_upload_preparing(id, "t1", 1, f, "", "/m", local);
            if (!r) errors[i] = r.error();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(one("SELECT COUNT(*) FROM uploads WHERE file_id = " + std::to_string(id) +
                  " AND target_id = 't1'"),
              "1");
}

// With no pool, each function returns the shared text as its error before the made-up ids can
// matter.
TEST_F(DiscoveryTest, NoDatabaseTexts) {
    db::clear_db_pool();
    const std::string no_db(db::kNotInitialized);
    const auto f = file_at("/m", "a.jpg", "photo");
    EXPECT_EQ(insert_upload_preparing(1, "t1", 1, f, "", "/m", sender).error(), no_db);
    EXPECT_EQ(insert_monitoring_file_complete(1, "t1", 1, "/m", std::nullopt, std::nullopt).error(),
              no_db);
    EXPECT_EQ(update_monitoring_file_status(1, "t1").error(), no_db);
}

TEST(SystemFileName, Table) {
    struct Case {
        const char* name;
        bool expected;
    };
    // A leading dot, a leading "~$", a trailing "~" and a final ".tmp" mark a system file, as do
    // the fixed names, whatever their case. The dot counts: "tmp" is an ordinary name, and so is
    // "foto.tmp.jpg", whose last extension is jpg.
    const Case cases[] = {
        {"Thumbs.db", true},
        {"DESKTOP.INI", true},
        {".hidden", true},
        {"~$relatorio.docx", true},
        {"foto.jpg~", true},
        {"video.TMP", true},
        {"~", true},
        {".DS_Store", true},
        {"catalog.lrcat", false},
        {"foto.jpg", false},
        {"tmp", false},
        {"foto.tmp.jpg", false},
        {"", false},
        {"report.tmp", true},
        {"Ação.JPG", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_system_file_name(c.name), c.expected) << c.name;
}

// Both separators count and a trailing one is dropped, so "a/b/" gives "b". When nothing is left
// there is no name, rather than an empty one.
TEST(FolderName, LastComponent) {
    EXPECT_EQ(folder_name_of("2024\\Viagem"), std::optional<std::string>("Viagem"));
    EXPECT_EQ(folder_name_of("a/b/"), std::optional<std::string>("b"));
    EXPECT_EQ(folder_name_of("/"), std::nullopt);
}

// Lists three monitoring rows: a.jpg and b.jpg for t1, and b.jpg again for t2. Only a.jpg has an
// upload.
TEST_F(DiscoveryTest, ListingVariantsRunAndClampLimit) {
    add_target("t2");
    const auto a = upsert(file_at("/m", "a.jpg", "photo"));
    const auto b = upsert(file_at("/m", "b.jpg", "photo"));
    ASSERT_TRUE(insert_monitoring_file_complete(a, "t1", 1, "/m", std::nullopt, std::nullopt));
    ASSERT_TRUE(
        insert_monitoring_file_complete(b, "t1", 1, "/m", std::nullopt, "invalid_extension"));
    ASSERT_TRUE(insert_monitoring_file_complete(b, "t2", std::nullopt, "/n", "s", std::nullopt));
    ASSERT_TRUE(
        insert_upload_preparing(a, "t1", 1, file_at("/m", "a.jpg", "photo"), "", "/m", sender));
    struct Case {
        std::optional<std::string> target;
        bool without_upload;
        std::size_t expected;
    };
    // Without a target all three rows count, and two of them have no upload; t1 alone has two
    // rows, one of them without.
    const Case cases[] = {
        {std::nullopt, false, 3}, {std::nullopt, true, 2}, {"t1", false, 2}, {"t1", true, 1}};
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    for (const auto& c : cases) {
        // The largest unsigned limit does not fit SQLite's signed integers. Converted as it is it
        // would turn into -1, so the query has to cap it.
        auto q = list_monitoring_files(c.target, std::numeric_limits<std::uint64_t>::max(),
                                       c.without_upload);
        // The limit is the last parameter, after the optional target.
        EXPECT_EQ(std::get<std::int64_t>(q.params.back()),
                  std::numeric_limits<std::int64_t>::max());
        auto st = db::Statement::prepare(conn->get(), q.sql);
        ASSERT_TRUE(st) << st.error();
        q.bind_to(*st);
        std::vector<MonitoringFileRow> out;
        // A step that fails ends the loop like the last row does, and then shows up as a wrong
        // count below.
        while (st->step().value_or(false)) {
            auto row = map_monitoring_file_row(*st);
            ASSERT_TRUE(row) << row.error();
            out.push_back(*row);
        }
        EXPECT_EQ(out.size(), c.expected) << c.target.value_or("-") << c.without_upload;
        if (c.target && c.without_upload) {
            EXPECT_EQ(out[0].file_name, "b.jpg");
            EXPECT_EQ(out[0].status, "invalid_extension");
            EXPECT_EQ(out[0].target_name, std::optional<std::string>("Alvo"));
        }
    }
}

// Three files share a checksum, each under a different kind of target: a normal one, one whose
// name cannot be read as text, and one that does not exist.
TEST_F(DiscoveryTest, DuplicateRowsSkipBadRowsAndEndCleanly) {
    // The cast keeps the two bytes as they are and labels them text, though they are not valid
    // UTF-8.
    exec("INSERT INTO targets (id, type, name) VALUES ('bad', 'album', CAST(X'C328' AS TEXT))");
    std::vector<std::string> targets{"t1", "bad", "orphan"};
    // One batch on one connection: the orphan row needs the foreign keys off for a moment.
    std::string batch = "PRAGMA foreign_keys = OFF;";
    for (size_t i = 0; i < targets.size(); ++i) {
        auto f = file_at("/m", "f" + std::to_string(i) + ".jpg", "photo");
        f.checksum = "sum";
        const auto id = upsert(f);
        // Only collected here and run after the loop. The files rows are written straight away by
        // upsert, which supplies the ids.
        batch += "INSERT INTO monitoring_files (file_id, target_id, root_path, status) VALUES (" +
                 std::to_string(id) + ", '" + targets[i] + "', '/m', 'valid');";
    }
    // SQLite keeps this setting per connection, so it is turned back on before the connection
    // serves anyone else.
    batch += "PRAGMA foreign_keys = ON;";
    exec(batch);
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    // The LEFT JOIN keeps the orphan row, with null for its target's name and type; an inner join
    // would drop it. Sorting by file id fixes the order checked below.
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT mf.target_id, t.name as target_name, t.type as target_type, f.full_path, "
        "mf.created_at FROM monitoring_files mf INNER JOIN files f ON f.id = mf.file_id "
        "LEFT JOIN targets t ON t.id = mf.target_id WHERE f.checksum = ?1 AND "
        "f.file_name != ?2 AND mf.status = 'valid' ORDER BY f.id");
    ASSERT_TRUE(st);
    // No file is named "other.jpg", so the exclusion removes nothing and all three rows reach the
    // cursor.
    st->bind(1, "sum").bind(2, "other.jpg");
    DuplicateLocationRows cursor(*st);
    std::vector<DuplicateLocation> found;
    while (auto loc = map_duplicate_location_row(cursor)) found.push_back(*loc);
    // The unreadable row sits between the two good ones. Had it ended the loop instead of being
    // skipped, only one would be found.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].target_id, "t1");
    EXPECT_EQ(found[0].target_name, "Alvo");
    EXPECT_EQ(found[1].target_id, "orphan");
    // A missing target gives an empty name and the type "album", not an error, so the duplicate is
    // still reported.
    EXPECT_EQ(found[1].target_name, "");
    EXPECT_EQ(found[1].target_type, "album");
    EXPECT_EQ(found[1].location, "local_folder");
    EXPECT_EQ(found[1].file_path, std::optional<std::string>("/m/f2.jpg"));
    EXPECT_TRUE(found[1].uploaded_at.has_value());
    // Stepping a finished SQLite statement again would start it over, so the cursor has to
    // remember that it reached the end.
    EXPECT_FALSE(map_duplicate_location_row(cursor).has_value());
}

}  // namespace
}  // namespace orvane::store::test
