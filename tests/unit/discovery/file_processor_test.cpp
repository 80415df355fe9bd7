/*
 * Runs discovery's file processing on real files in a temporary folder and checks what it leaves
 * behind: the returned outcome, the rows in files, monitoring_files and uploads, the reports of
 * refused files, and the checksum requests. Most tests go through the fixture's process(), which
 * handles one file and returns its outcome, so the rows can be read straight after it. Refused
 * files reach the fixture through the report_invalid_file service, installed before a test and
 * removed after it. Batches and the coroutine form are called directly where the number of files,
 * the database's lifetime or a real mailbox matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>

#include "actors/monitoring/discovery/file_processor.hpp"
#include "database/preferences.hpp"
#include "discovery_fixture.hpp"
#include "shared/async/runtime.hpp"
#include "support/log_capture.hpp"

namespace orvane::monitoring::test {
namespace {

// Stands in for the checksum actor and keeps each message instead of hashing anything, so a test
// can check what was handed over, or that nothing was.
class RecordingChecksum final : public store::ChecksumSender {
  public:
    // An empty expected<void> means success, so the processor never takes its failed-send path
    // with this sender. The last test uses a closed mailbox for that path.
    std::expected<void, ChecksumMessage> send(ChecksumMessage m) override {
        sent.push_back(std::move(m));
        return {};
    }
    std::vector<ChecksumMessage> sent;
};

class FileProcessorTest : public DiscoveryDbTest {
  protected:
    // The base fixture is set up first. The service lambda holds this, so it may stay installed
    // only as long as the fixture lives.
    void SetUp() override {
        DiscoveryDbTest::SetUp();
        DiscoveryServices services;
        // Reports are added under the lock, so the callback may run on another thread than the
        // test's.
        services.report_invalid_file = [this](const InvalidFileReport& r) {
            std::lock_guard lock(mutex);
            invalid.push_back(r);
        };
        set_discovery_services(std::move(services));
    }
    void TearDown() override {
        // Replaces the services with empty ones before the base teardown, since the installed
        // lambda would otherwise keep pointing at a destroyed fixture.
        set_discovery_services({});
        DiscoveryDbTest::TearDown();
    }

    // Runs one file through the blocking form with target t1 and the fixture's root. An error text
    // means that the file could not be handled; a refused file is still a value,
    // FileOutcome::Skipped.
    std::expected<FileOutcome, std::string> process(const fs::path& p) {
        return process_discovered_file_blocking("t1", p.string(), root.string(), checksum);
    }

    RecordingChecksum checksum;
    std::mutex mutex;
    // Reports in the order they were made, guarded by mutex while files are being processed.
    std::vector<InvalidFileReport> invalid;
};

// Splits thirteen names into three groups. Six are skipped without leaving a row, five are skipped
// but recorded with the reason as their status, and two are accepted and get an upload.
TEST_F(FileProcessorTest, ClassificationFixtureGivesExactRows) {
    struct Case {
        const char* name;
        std::size_t size;
        FileOutcome outcome;
    };
    // The recorded files have sizes from 11 to 17, one each, so a size in a row or a report points
    // to a single file. The files of 10 bytes, and the empty e.jpg, must leave no row at all.
    const Case cases[] = {
        {"thumbs.db", 10, FileOutcome::Skipped},   {".x.jpg", 10, FileOutcome::Skipped},
        {"~$a.jpg", 10, FileOutcome::Skipped},     {"b.jpg~", 10, FileOutcome::Skipped},
        {"c.tmp", 10, FileOutcome::Skipped},       {"e.jpg", 0, FileOutcome::Skipped},
        {"notes.txt", 11, FileOutcome::Skipped},   {"README", 12, FileOutcome::Skipped},
        {"sistema.pdf", 13, FileOutcome::Skipped}, {"oculto.pdf", 14, FileOutcome::Skipped},
        {"ponto.", 15, FileOutcome::Skipped},      {"IMG.JPG", 16, FileOutcome::Processed},
        {"clip.MOV", 17, FileOutcome::Processed},
    };
    for (const auto& c : cases) {
        write_file(root / c.name, c.size);
        auto r = process(root / c.name);
        // Stops the test on an error, because *r below may be read only when a value is present.
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.outcome) << c.name;
    }

    // The temporary root differs between runs, so SQL compares it and returns 1 for a match; the
    // last column is the monitoring's id. SQLite's default text order is by byte, which puts
    // IMG.JPG and README before clip.MOV. The extension is stored in lower case for accepted files
    // and NULL for refused ones.
    EXPECT_EQ(rows("SELECT f.file_name, f.file_extension, f.media_type, f.file_size, m.status, "
                   "m.subfolder, m.root_path = '" +
                   root.string() +
                   "', m.monitoring_id "
                   "FROM files f JOIN monitoring_files m ON m.file_id = f.id ORDER BY f.file_name"),
              (std::vector<std::string>{
                  "IMG.JPG|jpg|photo|16|valid|NULL|1|1",
                  "README|NULL|NULL|12|invalid_extension|NULL|1|1",
                  "clip.MOV|mov|video|17|valid|NULL|1|1",
                  "notes.txt|NULL|NULL|11|invalid_extension|NULL|1|1",
                  "oculto.pdf|NULL|NULL|14|hidden_file|NULL|1|1",
                  "ponto.|NULL|NULL|15|invalid_extension|NULL|1|1",
                  "sistema.pdf|NULL|NULL|13|system_file|NULL|1|1",
              }));
    // Counts without the join. A file stored without its monitoring row would be absent from the
    // query above but would raise this number: 13 cases less 6 unrecorded ones gives 7.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM files"), std::vector<std::string>{"7"});
    // Only the two accepted files have an upload; a recorded refusal does not create one.
    EXPECT_EQ(rows("SELECT f.file_name, u.status FROM uploads u JOIN files f ON f.id = u.file_id "
                   "ORDER BY f.file_name"),
              (std::vector<std::string>{"IMG.JPG|pending", "clip.MOV|pending"}));

    // Five refused files are recorded but three are reported: those with status invalid_extension.
    // oculto.pdf and sistema.pdf get their own statuses and no report.
    std::vector<std::string> reasons;
    for (const auto& r : invalid) {
        reasons.push_back(r.file_name + "|" + r.reason + "|" + std::to_string(r.file_size) + "|" +
                          r.target_id);
        EXPECT_EQ(r.file_path, (root / r.file_name).string());
    }
    // The order is that of processing, not of the names. README has no dot and gets the text for a
    // missing extension, while "ponto." ends in a dot and counts as having an unsupported, empty
    // one.
    EXPECT_EQ(reasons, (std::vector<std::string>{
                           "notes.txt|Inválido: Extensão não suportada: .txt (arquivo: "
                           "notes.txt)|11|t1",
                           "README|Inválido: Arquivo sem extensão: README|12|t1",
                           "ponto.|Inválido: Extensão não suportada: . (arquivo: ponto.)|15|t1",
                       }));
    // This test does not turn on upload_local_checksum_dedupe, and its accepted files go to upload
    // without a checksum request.
    EXPECT_TRUE(checksum.sent.empty());
}

// A refused file is reported when it is first recorded, on both paths (one file at a time, as
// a watcher's event does, and a scan's batch): the folder's re-listing, a rescan and a restart's
// scan find it known and report nothing; another file put under its name is new.
TEST_F(FileProcessorTest, RefusedFileIsReportedOnceUntilAnotherTakesItsName) {
    const fs::path notes = root / "notas.txt";
    const fs::path logo = root / "sub" / "logo.png";
    // Each version of a file has its own size (7 and 12 for the notes, 9 and 3 for the logo), so a
    // report shows which version it is about.
    write_file(notes, 7);
    write_file(logo, 9);
    // Sends several files through the batch form. value_or turns an error into Processed, so a
    // failure breaks the comparison with Skipped instead of passing unseen.
    auto batched = [&](const std::vector<fs::path>& paths) {
        std::vector<std::string> texts;
        for (const auto& p : paths) texts.push_back(p.string());
        auto results = process_discovered_files_blocking("t1", texts, root.string(), checksum);
        for (const auto& r : results)
            ASSERT_EQ(r.outcome.value_or(FileOutcome::Processed), FileOutcome::Skipped);
    };
    // The one-file path, as for a single event, with the same treatment of errors. An ASSERT in a
    // lambda leaves only the lambda; the steps after it still run.
    auto alone = [&](const fs::path& p) {
        ASSERT_EQ(process(p).value_or(FileOutcome::Processed), FileOutcome::Skipped);
    };
    // Takes the reports and clears the list, so each step is compared with its own reports and not
    // with those of earlier steps.
    auto reported = [&] {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& r : invalid)
            out.push_back(r.file_name + "|" + std::to_string(r.file_size));
        invalid.clear();
        return out;
    };
    struct Step {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> reported;
    };
    // The steps build on one another's rows and must keep this order. For example, the re-listing
    // gets both files but reports only logo.png|9, since the first event already recorded
    // notas.txt with 7 bytes. After the rewrite to 12 bytes the notes are reported once more, and
    // the scan that follows is silent again.
    const std::vector<Step> steps = {
        {"the event", [&] { alone(notes); }, {"notas.txt|7"}},
        {"the same write's next event", [&] { alone(notes); }, {}},
        {"the folder's re-listing",
         [&] {
             batched({notes, logo});
         },
         {"logo.png|9"}},
        {"a rescan",
         [&] {
             batched({notes, logo});
         },
         {}},
        {"an event after the rescan", [&] { alone(logo); }, {}},
        {"another file of the same name",
         [&] {
             write_file(notes, 12);
             alone(notes);
         },
         {"notas.txt|12"}},
        {"that file again, in a scan", [&] { batched({notes}); }, {}},
        {"another one, in a scan",
         [&] {
             write_file(logo, 3);
             batched({notes, logo});
         },
         {"logo.png|3"}},
        {"that one's event", [&] { alone(logo); }, {}},
    };
    for (const auto& step : steps) {
        step.run();
        EXPECT_EQ(reported(), step.reported) << step.what;
    }
    // Replacing a file updates its row: two names give two rows, each with the size of the latest
    // version.
    EXPECT_EQ(rows("SELECT f.file_name, f.file_size, m.status FROM files f JOIN monitoring_files m "
                   "ON m.file_id = f.id ORDER BY f.file_name"),
              (std::vector<std::string>{"logo.png|3|invalid_extension",
                                        "notas.txt|12|invalid_extension"}));
}

// Both calls return Processed, so the outcome alone does not tell a new upload from an existing
// one; the row count does.
TEST_F(FileProcessorTest, SameFileTwiceKeepsOneUpload) {
    write_file(root / "a.jpg", 5);
    ASSERT_EQ(process(root / "a.jpg").value(), FileOutcome::Processed);
    write_file(root / "a.jpg", 9);  // grew meanwhile: the row follows, no second upload
    ASSERT_EQ(process(root / "a.jpg").value(), FileOutcome::Processed);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads"), std::vector<std::string>{"1"});
    // A single value in the result also shows that files still holds one row for the name.
    EXPECT_EQ(rows("SELECT file_size FROM files"), std::vector<std::string>{"9"});
}

// The three entries have a .jpg name, so the extension cannot be what refuses them; what they are
// on disk must be.
TEST_F(FileProcessorTest, OnlyRegularFilesAreRecorded) {
    // The link's target is a real photo of 8 bytes outside the root. Following the link would find
    // an acceptable file, so the skip must come from the link itself.
    write_file(orvane::testing::sandbox() / "real.jpg", 8);
    // A plain open of a FIFO for reading blocks until a writer appears, and there is none here;
    // the processor has to recognise the type without opening it that way.
    ASSERT_EQ(::mkfifo((root / "x.jpg").c_str(), 0600), 0);
    fs::create_symlink(orvane::testing::sandbox() / "real.jpg", root / "link.jpg");
    fs::create_directories(root / "pasta.jpg");
    for (const char* name : {"x.jpg", "link.jpg", "pasta.jpg"}) {
        auto r = process(root / name);
        ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
        EXPECT_EQ(*r, FileOutcome::Skipped) << name;
    }
    // Unlike a file with a bad extension, these leave no trace in either table.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM files"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM monitoring_files"), std::vector<std::string>{"0"});
}

// Checks how a file's folder below the root decides both the lookup of its name on the server and
// the state of its upload.
TEST_F(FileProcessorTest, SubfolderAndRemoteNames) {
    // Makes 2023 a known folder with remote id 77. The folder 2024/Jan is left out on purpose, so
    // it has no remote id to look in.
    exec(
        "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto) "
        "VALUES ('t1', '2023', '2023', 77)");
    // Names already on the server, each tied to a remote folder; 0 is the remote root. d.jpg
    // exists only there, so it must not match a local d.jpg inside 2023.
    exec(
        "INSERT INTO target_midias (target_id, file_name, folder_id, media_type) VALUES "
        "('t1', 'srv.jpg', 0, 'photo'), ('t1', 'c.jpg', 77, 'photo'), "
        "('t1', 'd.jpg', 0, 'photo')");
    struct Case {
        fs::path rel;
        FileOutcome outcome;
    };
    const Case cases[] = {
        {"srv.jpg", FileOutcome::InServer},          // root: remote root folder
        {"2023/c.jpg", FileOutcome::InServer},       // cached folder
        {"2023/d.jpg", FileOutcome::Processed},      // name only in another remote folder
        {"2024/Jan/d.jpg", FileOutcome::Processed},  // folder not cached: no remote check
    };
    for (const auto& c : cases) {
        write_file(root / c.rel, 3);
        auto r = process(root / c.rel);
        ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error();
        EXPECT_EQ(*r, c.outcome) << c.rel;
    }
    // The first column compares directory_path with root, a slash and the subfolder. For srv.jpg
    // the subfolder is NULL, the right side ends in a slash and the result is 0; for files in
    // subfolders both sides agree and it is 1. The two d.jpg files keep separate rows because
    // their folders differ.
    EXPECT_EQ(rows("SELECT f.directory_path = '" + root.string() +
                   "' || '/' || "
                   "COALESCE(m.subfolder, ''), f.file_name, m.status, m.subfolder FROM files f "
                   "JOIN monitoring_files m ON m.file_id = f.id ORDER BY f.id"),
              (std::vector<std::string>{"0|srv.jpg|in_server|NULL", "1|c.jpg|in_server|2023",
                                        "1|d.jpg|valid|2023", "1|d.jpg|valid|2024/Jan"}));
    // Files found on the server get no upload. A known folder gives a pending upload with its
    // remote id, while an unknown one gives "preparing" and no folder id yet.
    EXPECT_EQ(rows("SELECT u.subfolder, u.status, u.folder_id FROM uploads u ORDER BY u.subfolder"),
              (std::vector<std::string>{"2023|pending|77", "2024/Jan|preparing|NULL"}));
}

// A status set after the first pass must survive a second one: the file is still a valid photo on
// disk, yet it may not be queued again.
TEST_F(FileProcessorTest, ExistingRefusalStatusIsKept) {
    write_file(root / "a.jpg", 4);
    ASSERT_EQ(process(root / "a.jpg").value(), FileOutcome::Processed);
    exec("UPDATE monitoring_files SET status = 'duplicated'");
    // Without this the old upload would remain, and the count below could not show whether the
    // second pass made a new one.
    exec("DELETE FROM uploads");
    EXPECT_EQ(process(root / "a.jpg").value(), FileOutcome::Skipped);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads"), std::vector<std::string>{"0"});
}

// Failures come back as text, with the outer step first and its cause after it.
TEST_F(FileProcessorTest, FailuresAreNestedErrorTexts) {
    const std::string gone_txt = (root / "gone.txt").string();
    const std::string gone_jpg = (root / "gone.jpg").string();
    struct Case {
        std::string path;
        std::string error;
    };
    // Both missing files fail on reading their metadata, and gone.jpg gets the "inválido" wording
    // too although its extension is accepted. The byte 0xFF cannot occur in UTF-8, so the third
    // name is refused as a name; the escape ends at the dot, which is not a hex digit.
    const Case cases[] = {
        {gone_txt, "Erro ao inserir file inválido: Erro ao obter metadata do arquivo " + gone_txt +
                       ": No such file or directory (os error 2)"},
        {gone_jpg, "Erro ao inserir file inválido: Erro ao obter metadata do arquivo " + gone_jpg +
                       ": No such file or directory (os error 2)"},
        {(root / std::string("bad\xff.jpg")).string(), "Nome inválido"},
    };
    for (const auto& c : cases) {
        auto r = process(c.path);
        // error() may be read only when there is no value, so an unexpected success has to stop
        // the test here.
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM files"), std::vector<std::string>{"0"});
}

TEST_F(FileProcessorTest, WithoutDatabaseNothingIsRecorded) {
    // Both files exist, so the failures below can come only from the absent database and not from
    // metadata.
    write_file(root / "a.jpg", 4);
    write_file(root / "a.txt", 4);
    db::clear_db_pool();
    auto accepted = process(root / "a.jpg");
    auto refused = process(root / "a.txt");
    ASSERT_FALSE(accepted.has_value());
    ASSERT_FALSE(refused.has_value());
    // The prefix tells which path failed: accepted files and refused ones have separate insert
    // steps, both ending in the same database error.
    EXPECT_EQ(accepted.error(), "Erro ao inserir file: " + std::string(db::kNotInitialized));
    EXPECT_EQ(refused.error(),
              "Erro ao inserir file inválido: " + std::string(db::kNotInitialized));
    // A refusal that could not be recorded is not reported either; the user hears of it only once
    // it has a row.
    EXPECT_TRUE(invalid.empty());
}

// A scan's batch keeps its connection from one transaction to the next; when the database is
// replaced meanwhile (another user signs in), the next files go into the new one.
TEST_F(FileProcessorTest, ABatchThatOutlivesItsDatabaseWritesTheNextFilesIntoTheNewOne) {
    write_file(root / "a.jpg", 4);
    write_file(root / "b.jpg", 4);
    // One batch object is used on both sides of the database change, since a new one would simply
    // start with the new connection.
    DiscoveryBatch batch("t1", root.string(), checksum);
    auto first = batch.process({(root / "a.jpg").string()});
    ASSERT_TRUE(first.at(0).outcome.has_value()) << first.at(0).outcome.error();
    // Ends the first transaction, so a.jpg is stored in the old database before the pool is
    // replaced.
    batch.commit();

    db::clear_db_pool();
    auto pool = db::init_db_pool(orvane::testing::sandbox() / "outro.db");
    ASSERT_TRUE(pool.has_value()) << pool.error();
    {
        // The connection is held only inside this block, long enough to create the tables in the
        // new file.
        auto conn = pool->get();
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(db::create_schema(conn->get()).has_value());
    }
    // The new database starts empty, so the target and its active monitoring are added before the
    // batch writes for them.
    exec("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Alvo')");
    exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '" + root.string() +
         "', 'active')");
    auto second = batch.process({(root / "b.jpg").string()});
    ASSERT_TRUE(second.at(0).outcome.has_value()) << second.at(0).outcome.error();
    batch.commit();
    // rows() reads the current pool. Finding b.jpg alone shows that the second file arrived here
    // and that the first was not carried over.
    EXPECT_EQ(rows("SELECT file_name FROM uploads"), std::vector<std::string>{"b.jpg"});

    // Opens the first database again to check the other side: it holds a.jpg and did not receive
    // b.jpg.
    db::clear_db_pool();
    ASSERT_TRUE(db::init_db_pool(orvane::testing::sandbox() / "orvane.db").has_value());
    EXPECT_EQ(rows("SELECT file_name FROM uploads"), std::vector<std::string>{"a.jpg"});
}

TEST_F(FileProcessorTest, ChecksumHandOffThroughTheMailbox) {
    // Turns on the local duplicate check, which makes an accepted file go to the checksum actor
    // instead of ending as Processed.
    ASSERT_TRUE(db::set_preference_value("upload_local_checksum_dedupe", "true").has_value());
    rt::Runtime runtime{1, 2};
    // The test keeps the receiving end and no actor runs, so a message waits in the mailbox until
    // the test takes it.
    auto [tx, rx] = rt::Mailbox<ChecksumMessage>::make();
    write_file(root / "a.jpg", 4);
    auto r =
        rt::block_on(runtime.executor(),
                     process_discovered_file("t1", (root / "a.jpg").string(), root.string(), tx));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, FileOutcome::SentToChecksum);
    // block_on has returned, so the message must already be there and no wait is needed.
    auto m = rx.try_receive();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->target_id, "t1");
    EXPECT_EQ(m->file_path, (root / "a.jpg").string());
    EXPECT_EQ(m->root_path, root.string());
    // The message has to name the rows just created. Only a.jpg has been processed so far, so each
    // query has one row and at(0) is the right one.
    EXPECT_EQ(std::to_string(m->file_id), rows("SELECT id FROM files").at(0));
    EXPECT_EQ(m->upload_id, rows("SELECT id FROM uploads").at(0));

    // The actor is gone: the upload row is still created, the request counts as not sent.
    rx.close();
    // Capture starts after the first file, so the warning sought below belongs to the second.
    orvane::testing::LogCapture logs;
    write_file(root / "b.jpg", 4);
    auto second =
        rt::block_on(runtime.executor(),
                     process_discovered_file("t1", (root / "b.jpg").string(), root.string(), tx));
    ASSERT_TRUE(second.has_value()) << second.error();
    // The outcome falls back to Processed instead of SentToChecksum, and the failed hand-over is
    // not returned as an error.
    EXPECT_EQ(*second, FileOutcome::Processed);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads"), std::vector<std::string>{"2"});
    bool warned = false;
    for (const auto& e : logs.events())
        warned |= e.message == "[Discovery] Upload criado, mas envio para ChecksumActor falhou";
    EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace orvane::monitoring::test
