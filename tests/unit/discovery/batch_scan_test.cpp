// A scan that writes a directory's files a few hundred per transaction leaves exactly what the
// scan of one file at a time leaves: the same rows and statuses, the same answers and counters,
// the same notifications and checksum requests, the same log events. The fixture mixes every
// outcome with a refused upload row, a file whose write rolls back the whole transaction, and a
// name that is no text; further cases put those faults, and a folder that cannot be listed,
// among a run of folders without subfolders, whose files the scan hands over together.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "actors/monitoring/discovery/file_processor.hpp"
#include "actors/monitoring/scanner.hpp"
#include "database/repositories/targets/discovered_batch.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "discovery_fixture.hpp"
#include "shared/async/runtime.hpp"
#include "support/log_capture.hpp"

namespace orvane::monitoring::test {
namespace {

// make_tree deals these out over five folders, 200 to each, and over twelve kinds. The exact
// counters in the tests below hold for this number, so changing it means working them out again.
constexpr std::size_t kFiles = 1000;
// This id is used twice in prepare_database: as the photo folder of remota and as the folder_id of
// the remote names seeded for it. The two must agree for those files to count as being in the
// server.
constexpr std::int64_t kCachedPhotoFolder = 77;
constexpr std::int64_t kCachedVideoFolder = 78;

// Accepts every request but those of files named "recusa_*" (a closed mailbox for them).
class ChecksumRecorder final : public store::ChecksumSender {
  public:
    std::expected<void, ChecksumMessage> send(ChecksumMessage m) override {
        std::lock_guard lock(mutex);
        // The leading slash ties the match to the start of a path component. A folder such as
        // "recusados" does not match, because the underscore is part of the text searched for.
        if (m.file_path.find("/recusa_") != std::string::npos) return std::unexpected(m);
        sent.push_back(std::move(m));
        return {};
    }
    std::mutex mutex;
    std::vector<ChecksumMessage> sent;
};

// The kind is the test's own label: it decides how a file is named and which rows are seeded for
// it, and the scan is not told about it.
struct Fixture {
    std::string path;
    std::string kind;
};

// What one scan left behind, turned into text so that two runs compare by plain equality. The
// lists keep their order, so the same lines in another order count as a difference.
struct ScanRun {
    std::string report;  // the counters, or "error: {text}"
    // Per call of the batch hook, the folders its files lie in, and how many files it had.
    std::vector<std::set<std::string>> call_folders;
    std::vector<std::size_t> call_sizes;
    std::vector<std::string> tables;
    std::vector<std::string> invalid;
    std::vector<std::string> checksum;
    std::vector<std::string> pipeline_events;
    std::vector<std::string> scanner_events;
};

// Reduces a log event to one comparable line. The fields keep the order in which they were logged,
// so a reordered field shows up as a difference too.
std::string canonical(const log::Event& e) {
    std::string out = fmt::format("{}|{}|{}", log::level_name(e.level), e.target, e.message);
    for (const auto& f : e.fields) {
        // Random ids and timings differ from run to run by nature.
        if (f.name == "upload_id" || f.name == "existing_upload_id" || f.name == "duration_ms")
            continue;
        out += fmt::format("|{}={}", f.name, log::value_text(f.value));
    }
    return out;
}

class BatchScanTest : public DiscoveryDbTest {
  protected:
    // make_tree is virtual and is called here, not in a constructor, so a derived fixture's tree
    // is the one built. The tree is made once per test and both scans read it; the database is
    // rebuilt for each scan instead.
    void SetUp() override {
        DiscoveryDbTest::SetUp();
        DiscoveryServices services;
        services.report_invalid_file = [this](const InvalidFileReport& r) {
            // Reports can come from the blocking threads that process the files, so the list is
            // guarded by the mutex.
            std::lock_guard lock(mutex);
            invalid.push_back(fmt::format("{}|{}|{}|{}|{}", r.file_path, r.file_name, r.file_size,
                                          r.target_id, r.reason));
        };
        set_discovery_services(std::move(services));
        make_tree();
    }
    void TearDown() override {
        // The installed services hold a closure over this fixture, so they are replaced before the
        // fixture goes away.
        set_discovery_services({});
        DiscoveryDbTest::TearDown();
    }

    virtual void make_tree() {
        const char* folders[] = {"", "2024", "2024/Jan", "remota", "outra"};
        const char* kinds[] = {"IMG", "clip", "nota", "sistema", "oculto", "vazio",
                               "til",  "remoto", "visto", "semext", "recusa", "antigo"};
        for (std::size_t i = 0; i < kFiles; ++i) {
            const std::string folder = folders[i % std::size(folders)];
            // The kind moves on once per round of five folders, so each folder gets every kind.
            // There are 200 rounds: the first eight kinds get 17 of them, or 85 files, and the
            // last four get 16, or 80 files.
            const std::string kind = kinds[(i / std::size(folders)) % std::size(kinds)];
            std::string name;
            if (kind == "clip") name = fmt::format("clip_{}.MOV", i);
            else if (kind == "nota") name = fmt::format("nota_{}.txt", i);
            else if (kind == "sistema" || kind == "oculto") name = fmt::format("{}_{}.pdf", kind, i);
            else if (kind == "til") name = fmt::format("~${}.jpg", i);
            else if (kind == "semext") name = fmt::format("semext_{}", i);
            else name = fmt::format("{}_{}.jpg", kind, i);
            const fs::path p = folder.empty() ? root / name : root / folder / name;
            // Sizes run from 10 to 16 bytes, except for the empty files. The rows seeded for
            // "visto" and "antigo" record a size of 1, so the recorded size differs from the one
            // on disk.
            write_file(p, kind == "vazio" ? 0 : 10 + i % 7);
            fixture.push_back({p.string(), kind});
        }
        // These two and the next file are not added to the fixture list, so no rows are seeded for
        // them and the scan meets them as new. They are the three failures in the expected
        // counters.
        write_file(root / "remota" / "falha.jpg", 12);
        write_file(root / "outra" / "perdido.jpg", 13);
        // Fails before it writes anything: the files around it stay in their transaction.
        write_file(root / "2024" / "Jan" / "ruim_\xff.jpg", 14);
    }

    // The state both scans start from: remote names, a cached remote folder, earlier rows, the
    // checksum preference, and the two faults.
    virtual void prepare_database() {
        exec("INSERT INTO preferences (key, value, updated_at) VALUES "
             "('upload_local_checksum_dedupe', 'true', datetime('now'))");
        // A remote name is looked up by folder, so a subfolder needs this row before its files can
        // be recognised as already uploaded.
        exec(fmt::format("INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto, "
                         "remote_id_video) VALUES ('t1', 'remota', 'remota', {}, {})",
                         kCachedPhotoFolder, kCachedVideoFolder));
        for (const auto& f : fixture) {
            const fs::path p(f.path);
            const std::string dir = p.parent_path().string();
            const std::string name = p.filename().string();
            if (f.kind == "remoto") {
                const bool in_root = dir == root.string();
                const bool cached = p.parent_path().filename() == "remota";
                // Only the names in the root, under folder 0, and in remota get a remote entry.
                // The "remoto" files of the other three folders have none and are queued like new
                // ones, which makes 34 in the server and 51 queued.
                if (in_root || cached)
                    exec(fmt::format("INSERT INTO target_midias (target_id, file_name, folder_id) "
                                     "VALUES ('t1', '{}', {})",
                                     name, in_root ? 0 : kCachedPhotoFolder));
            } else if (f.kind == "visto" || f.kind == "antigo") {
                exec(fmt::format("INSERT INTO files (full_path, directory_path, file_name, "
                                 "file_size, discovered_at) VALUES ('{}', '{}', '{}', 1, "
                                 "datetime('now'))",
                                 f.path, dir, name));
                // The status sets the outcome: "duplicated" makes a "visto" file ignored, while
                // "valid" lets an "antigo" file go on to the upload step, where the finished
                // upload seeded below is found.
                exec(fmt::format("INSERT INTO monitoring_files (file_id, target_id, monitoring_id, "
                                 "root_path, status, created_at) SELECT id, 't1', 1, '{}', '{}', "
                                 "datetime('now') FROM files WHERE full_path = '{}'",
                                 root.string(), f.kind == "visto" ? "duplicated" : "valid",
                                 f.path));
                if (f.kind == "antigo")
                    exec(fmt::format(
                        "INSERT INTO uploads (id, file_id, target_id, monitoring_id, file_name, "
                        "file_path, file_size, status) SELECT 'old-' || id, id, 't1', 1, "
                        "file_name, full_path, 1, 'done' FROM files WHERE full_path = '{}'",
                        f.path));
            }
        }
        // RAISE(ABORT) undoes the one statement and leaves the transaction open, so the rows
        // written earlier for falha.jpg can stay and its monitoring row ends in error.
        exec("CREATE TRIGGER refuse_upload BEFORE INSERT ON uploads WHEN NEW.file_name = "
             "'falha.jpg' BEGIN SELECT RAISE(ABORT, 'upload recusado'); END");
        // RAISE(ROLLBACK) ends the transaction and takes with it whatever other files had written
        // there. The batched scan has to write those files again to match the scan that does one
        // at a time.
        exec("CREATE TRIGGER lose_transaction BEFORE INSERT ON files WHEN NEW.file_name = "
             "'perdido.jpg' BEGIN SELECT RAISE(ROLLBACK, 'transação desfeita'); END");
    }

    // Both scans must start from the same state, so the database is built anew for each. The pool
    // is cleared before its files are removed, and readiness is set again once the schema exists.
    void fresh_database() {
        db::set_db_ready(false);
        db::clear_db_pool();
        // The -wal and -shm files belong to the old database. Left behind, they could be taken for
        // the log of the new one.
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(orvane::testing::sandbox() / (std::string("orvane.db") + suffix));
        auto pool = db::init_db_pool(orvane::testing::sandbox() / "orvane.db");
        ASSERT_TRUE(pool.has_value()) << pool.error();
        auto conn = pool->get();
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(db::create_schema(conn->get()).has_value());
        db::set_db_ready(true);
        // This cache outlives the database file. Without the call, the second scan could answer
        // from remote names loaded during the first.
        db::TargetMidiasCache::global().invalidate("t1");
        exec("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Alvo')");
        exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '" +
             root.string() + "', 'active')");
        // Runs last, because the seeded rows refer to target t1 and its monitoring. The call is
        // virtual, so a derived fixture seeds rows of its own.
        prepare_database();
    }

    std::vector<std::string> tables() {
        std::vector<std::string> out;
        auto add = [&](const std::string& name, const std::string& sql) {
            for (auto& row : rows(sql)) out.push_back(name + "|" + row);
        };
        // The file id is part of the row, so both scans must give the same path the same id and
        // not merely store the same set of paths.
        add("files", "SELECT id, full_path, directory_path, file_name, file_size, file_mime, "
                     "file_extension, media_type, checksum FROM files ORDER BY id");
        add("monitoring_files", "SELECT file_id, target_id, monitoring_id, root_path, subfolder, "
                                "status FROM monitoring_files ORDER BY file_id, target_id");
        // New upload ids are random, so the id itself is left out. The last column tells only
        // whether the row is a seeded one, which shows an old upload that was replaced.
        add("uploads", "SELECT file_id, target_id, monitoring_id, file_name, file_path, "
                       "file_size, file_mime, file_extension, media_type, checksum, folder_id, "
                       "folder_name, subfolder, status, progress, retries, id LIKE 'old-%' "
                       "FROM uploads ORDER BY file_id");
        add("target_folders", "SELECT target_id, local_path, nome, remote_id_foto, "
                              "remote_id_video FROM target_folders ORDER BY local_path");
        return out;
    }

    // Runs one scan from a fresh database and collects all it left. With batched false the two
    // batch hooks stay unset and files go through process_file; with true, both hooks share one
    // DiscoveryBatch. The hooks refer to locals of this function, so the scan is waited for and
    // the runtime stopped before those are read.
    ScanRun scan(bool batched) {
        fresh_database();
        invalid.clear();
        ChecksumRecorder checksum;
        const std::string root_text = root.string();
        ScanHooks hooks;
        hooks.process_file = [&](std::string path)
            -> rt::Task<std::expected<FileOutcome, std::string>> {
            co_return co_await rt::run_blocking([&] {
                return process_discovered_file_blocking("t1", path, root_text, checksum);
            });
        };
        // One batch for the whole scan, as the discovery actor has: its transactions span
        // directories.
        DiscoveryBatch batch("t1", root_text, checksum);
        ScanRun run;
        if (batched) {
            hooks.process_files =
                [&](std::vector<std::string> paths) -> rt::Task<std::vector<TimedOutcome>> {
                std::set<std::string> folders;
                // Recorded before the files are processed, so a call counts even if its files
                // fail. The set holds each parent folder once, however many of its files are in
                // the call.
                for (const auto& p : paths) folders.insert(fs::path(p).parent_path().string());
                run.call_folders.push_back(std::move(folders));
                run.call_sizes.push_back(paths.size());
                co_return co_await rt::run_blocking([&] { return batch.process(paths); });
            };
            // The transaction can outlive a call of process_files, so whatever the last calls left
            // open is committed here at the end of the scan.
            hooks.finish_files = [&]() -> rt::Task<void> {
                co_await rt::run_blocking([&] { batch.commit(); });
            };
        }
        hooks.record_folders = [](std::vector<std::string> folders)
            -> rt::Task<std::expected<std::uint64_t, std::string>> {
            co_return co_await rt::run_blocking(
                [&]() -> std::expected<std::uint64_t, std::string> {
                    // The number of folders inserted is passed back to the scan. In the first test
                    // remota has a row already, which fits four folders found and three cached.
                    auto n = store::insert_target_folders_batch("t1", folders);
                    if (!n) return std::unexpected(n.error());
                    return static_cast<std::uint64_t>(*n);
                });
        };

        // Capturing starts after fresh_database, so events from opening and seeding the database
        // are not compared.
        orvane::testing::LogCapture logs;
        rt::Runtime runtime{2, 2};
        auto task = scan_directory("t1", root, root, true, std::move(hooks));
        auto report = rt::block_on(runtime.executor(), std::move(task));
        runtime.stop();

        // A failed scan has no counters, so its error text takes their place and two failed scans
        // can still be compared.
        if (!report) {
            run.report = "error: " + report.error();
        } else {
            run.report = fmt::format(
                "found={} processed={} ignored={} in_server={} checksum={} failed={} folders={} "
                "cached={}",
                report->files_found, report->files_processed, report->files_ignored,
                report->files_in_server, report->files_sent_to_checksum, report->files_failed,
                report->folders_found, report->folders_cached);
        }
        run.tables = tables();
        {
            std::lock_guard lock(mutex);
            run.invalid = invalid;
        }
        const auto uploads = rows("SELECT id || '|' || file_id FROM uploads");
        for (const auto& m : checksum.sent) {
            // Upload ids differ between runs, so the comparison keeps only whether the request
            // names an upload that exists for that very file. A request without an upload id gives
            // a key such as "|5", which matches no row.
            const std::string key = m.upload_id.value_or("") + "|" + std::to_string(m.file_id);
            const bool matches_row = std::find(uploads.begin(), uploads.end(), key) != uploads.end();
            run.checksum.push_back(fmt::format("{}|{}|{}|{}", m.target_id, m.file_path,
                                               m.root_path.value_or(""), matches_row));
        }
        for (const auto& e : logs.events()) {
            if (e.message.find("demorou mais") != std::string::npos) continue;  // timing only
            // Scanner events and those of the file pipeline are kept apart because a batch
            // processes many files before the scanner hears of their outcomes. The order within
            // each list is compared, the interleaving of the two is not.
            auto& into = e.target == "app::actors::monitoring::discovery::scanner"
                             ? run.scanner_events
                             : run.pipeline_events;
            into.push_back(canonical(e));
        }
        return run;
    }

    // Folders without subfolders side by side below `parent`, each with a photo, a video, a
    // refused name, and in two of them one fault each.
    static void make_leaf_folders(const fs::path& parent, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path dir = parent / fmt::format("p{}", i);
            write_file(dir / fmt::format("IMG_{}.jpg", i), 20 + i);
            write_file(dir / fmt::format("clip_{}.mp4", i), 30 + i);
            write_file(dir / fmt::format("nota_{}.txt", i), 5);
            // With nine folders the refused upload lands in p3 and the rollback in p6; with eight,
            // in p2 and p5. Either way a fault has sibling folders on both sides of it by number.
            if (i == count / 3) write_file(dir / "falha.jpg", 14);
            if (i == 2 * count / 3) write_file(dir / "perdido.jpg", 15);
        }
    }

    // The sizes and folders of the calls are left out, since the scan of one file at a time does
    // not fill them.
    void expect_same(const ScanRun& batched, const ScanRun& one_by_one) {
        EXPECT_EQ(batched.report, one_by_one.report);
        EXPECT_EQ(batched.tables, one_by_one.tables);
        EXPECT_EQ(batched.invalid, one_by_one.invalid);
        EXPECT_EQ(batched.checksum, one_by_one.checksum);
        EXPECT_EQ(batched.pipeline_events, one_by_one.pipeline_events);
        EXPECT_EQ(batched.scanner_events, one_by_one.scanner_events);
    }

    // The most folders that one call of the batch hook covered.
    static std::size_t widest_call(const ScanRun& run) {
        std::size_t widest = 0;
        for (const auto& folders : run.call_folders) widest = std::max(widest, folders.size());
        return widest;
    }

    std::vector<Fixture> fixture;
    std::mutex mutex;
    std::vector<std::string> invalid;
};

TEST_F(BatchScanTest, BatchedScanLeavesWhatTheFileByFileScanLeaves) {
    // The counters follow from make_tree. Processed: 85 IMG, 85 clip, 51 remoto, 80 recusa and 80
    // antigo, or 381; without the 80 refused requests, 301 go to checksum. Ignored: 85 each of
    // nota, sistema, oculto, vazio and til, with 80 visto and 80 semext, or 585. With 34 in the
    // server and 3 failed, that makes 1003.
    const ScanRun one_by_one = scan(false);
    const ScanRun batched = scan(true);

    // The fixture reaches every outcome and both faults.
    EXPECT_EQ(one_by_one.report,
              "found=1003 processed=381 ignored=585 in_server=34 checksum=301 failed=3 "
              "folders=4 cached=3");
    auto has = [&](const std::vector<std::string>& list, const std::string& part) {
        return std::any_of(list.begin(), list.end(),
                           [&](const std::string& s) { return s.find(part) != std::string::npos; });
    };
    // The end of a monitoring_files row, subfolder and then status: falha.jpg keeps its row there
    // although its upload was refused.
    EXPECT_TRUE(has(one_by_one.tables, "|remota|error"));
    EXPECT_TRUE(has(one_by_one.pipeline_events, "SQL error: upload recusado"));
    EXPECT_TRUE(has(one_by_one.scanner_events, "perdido.jpg: Erro ao inserir file:"));
    EXPECT_TRUE(has(one_by_one.scanner_events, ".jpg: Nome inválido"));
    EXPECT_TRUE(has(one_by_one.pipeline_events, "Upload criado, mas envio para ChecksumActor"));
    EXPECT_TRUE(has(one_by_one.pipeline_events, "Upload já existe, ignorando (deduplicação)"));

    expect_same(batched, one_by_one);
}

TEST_F(BatchScanTest, FaultsAmongFoldersHandedOverTogetherLeaveWhatTheFileByFileScanLeaves) {
    // Adds 29 files to the 1003: nine photos, nine videos, nine refused texts and the two faults.
    // So processed and checksum grow by 18, ignored by 9 and failed by 2, and the ten new folders
    // include lote itself.
    make_leaf_folders(root / "lote", 9);
    const ScanRun one_by_one = scan(false);
    const ScanRun batched = scan(true);

    EXPECT_EQ(one_by_one.report,
              "found=1032 processed=399 ignored=594 in_server=34 checksum=319 failed=5 "
              "folders=14 cached=13");
    // The order in which a directory lists its entries is up to the file system, so the checks
    // below accept a neighbour on either side of the faulty folder.
    auto in_one_call = [&](const std::string& a, const std::string& b) {
        return std::any_of(batched.call_folders.begin(), batched.call_folders.end(),
                           [&](const auto& folders) {
                               return folders.contains((root / "lote" / a).string()) &&
                                      folders.contains((root / "lote" / b).string());
                           });
    };
    // Both faults went with the files of the folders around them.
    EXPECT_TRUE(in_one_call("p2", "p3") || in_one_call("p3", "p4"));
    EXPECT_TRUE(in_one_call("p5", "p6") || in_one_call("p6", "p7"));
    EXPECT_GE(widest_call(batched), 9u);
    expect_same(batched, one_by_one);
}

// Folders side by side whose files together pass one call: each call takes whole folders, and
// the folder that would not fit starts the next call instead of being split over two.
TEST_F(BatchScanTest, ACallTakesWholeFoldersUpToItsSize) {
    constexpr std::size_t kPerFolder = 200;
    constexpr std::size_t kFitting = kScanFilesPerCall / kPerFolder;
    static_assert(kScanFilesPerCall % kPerFolder != 0, "the next folder must not fit exactly");
    // Two folders more than fit, so 400 files are left after the first full call. A limit of 700,
    // for example, would give kFitting 3 and five folders: 600 files in one call and 400 after it.
    const std::size_t folders = kFitting + 2;
    auto folder = [&](std::size_t i) { return root / "cheio" / fmt::format("q{:03}", i); };
    for (std::size_t i = 0; i < folders; ++i)
        for (std::size_t j = 0; j < kPerFolder; ++j)
            write_file(folder(i) / fmt::format("IMG_{}_{}.jpg", i, j), 10 + j % 50);
    const ScanRun one_by_one = scan(false);
    const ScanRun batched = scan(true);

    // Counts the calls in which a folder appears. A folder split over two calls would read 2, and
    // one that was not handed over reads 0 through operator[], so comparing with 1 catches both.
    std::map<std::string, int> calls_of;
    for (const auto& in_call : batched.call_folders)
        for (const auto& f : in_call) ++calls_of[f];
    for (std::size_t i = 0; i < folders; ++i) EXPECT_EQ(calls_of[folder(i).string()], 1) << i;
    for (std::size_t n : batched.call_sizes) EXPECT_LE(n, kScanFilesPerCall);
    EXPECT_EQ(std::count(batched.call_sizes.begin(), batched.call_sizes.end(),
                         kFitting * kPerFolder),
              1)
        << "the folders that fit fill the first call";
    expect_same(batched, one_by_one);
}

TEST_F(BatchScanTest, FolderThatCannotBeListedAmidFoldersHandedOverTogetherEndsBothScansAlike) {
    // Deep enough that one more long name passes the length the system opens: that folder is
    // listed with its parent but cannot be opened itself, even by root.
    fs::path parent = root / "fundo";
    // Each round adds a slash and at most 200 characters, and the loop ends with a path of 3880 to
    // 3901 characters. The short names of the leaf folders still fit below the Linux limit of
    // 4096, while a further name of 250 characters passes it.
    while (parent.string().size() < 3880)
        parent /= std::string(std::min<std::size_t>(200, 3900 - parent.string().size()), 'n');
    fs::create_directories(parent);
    make_leaf_folders(parent, 8);
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(parent_fd, 0);
    // Renamed until at least two of its siblings are listed before it and one after.
    std::string blocked = std::string(250, 'z');
    // Made relative to the open parent, because the full path would already be too long for mkdir.
    // The name alone, at 250 characters, is within the usual limit of 255.
    ASSERT_EQ(::mkdirat(parent_fd, blocked.c_str(), 0700), 0);
    auto listing = [&] {
        std::vector<std::string> order;
        for (const auto& e : fs::directory_iterator(parent))
            order.push_back(e.path().filename().string());
        return order;
    };
    // Two folders listed before it are needed to show that they go out in one call, and one after
    // it to show that the scan stops.
    auto in_middle = [&] {
        const auto order = listing();
        const auto at = std::find(order.begin(), order.end(), blocked) - order.begin();
        return at > 1 && at + 1 < static_cast<std::ptrdiff_t>(order.size());
    };
    // Where an entry is listed can depend on its name, so up to 25 other last letters are tried.
    // The length stays at 250, which keeps the path too long to open.
    for (char c = 'a'; c <= 'y' && !in_middle(); ++c) {
        const std::string next = std::string(249, 'z') + c;
        ASSERT_EQ(::renameat(parent_fd, blocked.c_str(), parent_fd, next.c_str()), 0);
        blocked = next;
    }
    ::close(parent_fd);
    ASSERT_TRUE(in_middle()) << "the folder stays near an end of the listing";

    const ScanRun one_by_one = scan(false);
    const ScanRun batched = scan(true);

    EXPECT_EQ(one_by_one.report, "error: Erro ao ler dir: File name too long (os error 36)");
    // The folders listed before it are written, in one call; those after it are not reached.
    EXPECT_GE(widest_call(batched), 2u);
    bool before = true;
    // Nothing changes in the parent once the renaming is done, so this listing is taken to have
    // the order the scans met. The flag flips at the blocked folder: photos before it must have a
    // row, photos after it must not.
    for (const auto& name : listing()) {
        if (name == blocked) {
            before = false;
            continue;
        }
        // Apart from the blocked one, the folders here are named "p" and a number, so dropping the
        // first letter gives the number in the photo's name: p3 holds IMG_3.jpg.
        const std::string photo =
            (parent / name / fmt::format("IMG_{}.jpg", name.substr(1))).string();
        const bool written = std::any_of(
            one_by_one.tables.begin(), one_by_one.tables.end(), [&](const std::string& row) {
                return row.starts_with("files|") && row.find(photo) != std::string::npos;
            });
        EXPECT_EQ(written, before) << name;
    }
    expect_same(batched, one_by_one);
}


// A tree whose files the database already knows in every way: queued, uploaded, refused before,
// marked in server or in error, recorded for another target, with stale facts, and a folder
// larger than one chunk with known files on both sides of the chunk's end.
class KnownTreeScanTest : public BatchScanTest {
  protected:
    static constexpr std::int64_t kCloudFolder = 91;
    static constexpr std::int64_t kMassFolder = 93;
    // Sixty files more than one call takes, so this folder alone needs a full call and a
    // remainder.
    static constexpr std::size_t kMass = kScanFilesPerCall + 60;

    void make_tree() override {
        // Unlike the base tree, this one puts each file in the fixture list, so its size is the
        // expected number of files found.
        auto add = [&](const fs::path& p, std::size_t size, const std::string& kind) {
            write_file(p, size);
            fixture.push_back({p.string(), kind});
        };
        add(root / "novo.jpg", 11, "new");
        add(root / "r_raiz.jpg", 12, "remote");
        for (int i = 0; i < 30; ++i) add(root / "fila" / fmt::format("q_{}.jpg", i), 13, "pending");
        add(root / "fila" / "prep.mp4", 14, "preparing");
        for (int i = 0; i < 20; ++i) add(root / "feito" / fmt::format("e_{}.jpg", i), 15, "done");
        add(root / "feito" / "ja_no_servidor.jpg", 16, "in_server");
        add(root / "feito" / "erro.jpg", 17, "error");
        for (int i = 0; i < 10; ++i) add(root / "nuvem" / fmt::format("r_{}.jpg", i), 18, "remote");
        for (int i = 0; i < 10; ++i) add(root / "nuvem" / fmt::format("n_{}.jpg", i), 19, "new");
        for (int i = 0; i < 5; ++i) add(root / "nuvem" / fmt::format("c_{}.mov", i), 20, "new");
        add(root / "nuvem" / "sub" / "x.jpg", 21, "new");
        // Twelve refused files, but only the four .txt ones are reported as invalid; the two
        // refused name prefixes are ignored without a report.
        for (int i = 0; i < 4; ++i) {
            add(root / "recusados" / fmt::format("leia_{}.txt", i), 22, "refused");
            add(root / "recusados" / fmt::format("sistema_{}.pdf", i), 23, "refused");
            add(root / "recusados" / fmt::format("oculto_{}.doc", i), 24, "refused");
        }
        add(root / "recusados" / "velho.txt", 25, "refused_before");
        for (int i = 0; i < 10; ++i)
            add(root / "outro_alvo" / fmt::format("o_{}.jpg", i), 26, "other_target");
        add(root / "fatos" / "a.jpg", 27, "stale");
        add(root / " " / "w.jpg", 28, "new");
        for (std::size_t i = 0; i < kMass; ++i) {
            // Known files on both sides of the chunk's end.
            const std::string kind = i % 97 == 0 ? "pending" : i % 89 == 0 ? "remote" : "new";
            add(root / "massa" / fmt::format("m_{:05}.jpg", i), 10 + i % 9, kind);
        }
    }

    // Seeds what the database knows of one file, as far as the arguments go: the files row is
    // always attempted, while an empty status or upload_status leaves out the monitoring or upload
    // row. Both empty is the "stale" case, a file known without belonging to a target.
    void known(const Fixture& f, const std::string& target, const std::string& status,
               const std::string& upload_status) {
        const fs::path p(f.path);
        // Recorded as the file on disk is: a known refused file stays known.
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        exec(
            fmt::format("INSERT OR IGNORE INTO files (full_path, directory_path, file_name, "
                        "file_size, discovered_at) VALUES ('{}', '{}', '{}', {}, datetime('now'))",
                        f.path, p.parent_path().string(), p.filename().string(), ec ? 1 : size));
        if (!status.empty())
            exec(fmt::format("INSERT INTO monitoring_files (file_id, target_id, monitoring_id, "
                             "root_path, status, created_at) SELECT id, '{}', NULL, '{}', '{}', "
                             "datetime('now') FROM files WHERE full_path = '{}'",
                             target, root.string(), status, f.path));
        // The target is part of the upload id, so the same file could hold an upload for each of
        // two targets without the ids clashing.
        if (!upload_status.empty())
            exec(fmt::format("INSERT INTO uploads (id, file_id, target_id, file_name, file_path, "
                             "file_size, status) SELECT 'old-' || id || '-{}', id, '{}', "
                             "file_name, full_path, 1, '{}' FROM files WHERE full_path = '{}'",
                             target, target, upload_status, f.path));
    }

    // Replaces the base seeding entirely, including its triggers, so no write is made to fail and
    // the expected failed count is 0. The preference is therefore set again here.
    void prepare_database() override {
        exec("INSERT INTO preferences (key, value, updated_at) VALUES "
             "('upload_local_checksum_dedupe', 'true', datetime('now'))");
        exec("INSERT INTO targets (id, type, name) VALUES ('t2', 'album', 'Outro')");
        // The folders get a photo id but no video id. That is what separates the new files in
        // nuvem: the ten photos go to pending under folder 91, while the five .mov files stay in
        // preparing.
        exec(fmt::format("INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto) "
                         "VALUES ('t1', 'nuvem', 'nuvem', {}), ('t1', 'massa', 'massa', {})",
                         kCloudFolder, kMassFolder));
        for (const auto& f : fixture) {
            const fs::path p(f.path);
            const std::string folder = p.parent_path().filename().string();
            if (f.kind == "remote") {
                // The remote entry must carry the id seeded for the file's own folder. A file in
                // the root falls through to 0.
                const std::int64_t id = folder == "nuvem"   ? kCloudFolder
                                        : folder == "massa" ? kMassFolder
                                                            : 0;
                exec(fmt::format("INSERT INTO target_midias (target_id, file_name, folder_id) "
                                 "VALUES ('t1', '{}', {})",
                                 p.filename().string(), id));
            } else if (f.kind == "pending" || f.kind == "preparing" || f.kind == "done") {
                known(f, "t1", "valid", f.kind);
            } else if (f.kind == "in_server" || f.kind == "error") {
                known(f, "t1", f.kind, "");
            } else if (f.kind == "refused_before") {
                known(f, "t1", "invalid_extension", "");
            } else if (f.kind == "other_target") {
                known(f, "t2", "valid", "pending");
            } else if (f.kind == "stale") {
                known(f, "t1", "", "");
            }
        }
    }
};

TEST_F(KnownTreeScanTest, BatchedScanOverKnownRowsLeavesWhatTheFileByFileScanLeaves) {
    const ScanRun one_by_one = scan(false);
    const ScanRun batched = scan(true);

    // Rounds up, because file 0 is pending too: 98 files would hold numbers 0 and 97, and
    // (98+96)/97 is 2.
    const std::size_t mass_pending = (kMass + 96) / 97;
    std::size_t mass_remote = 0;
    // Repeats the choice made in make_tree, where a multiple of both 97 and 89 is pending and not
    // remote. The two conditions have to change together.
    for (std::size_t i = 0; i < kMass; ++i) mass_remote += i % 97 != 0 && i % 89 == 0;
    // Queued before or now: everything but the refused, the in-server and the two other statuses.
    const std::size_t queued = 1 + 30 + 1 + 20 + 10 + 5 + 1 + 10 + 1 + 1 + kMass - mass_remote;
    EXPECT_EQ(one_by_one.report,
              fmt::format("found={} processed={} ignored={} in_server={} checksum={} failed=0 "
                          "folders=9 cached=6",
                          fixture.size(), queued, 13 + 2, 1 + 10 + mass_remote, queued));
    // Counts the lines that contain the text, not its occurrences, which equals the number of rows
    // or events.
    auto count = [](const std::vector<std::string>& list, const std::string& part) {
        return std::count_if(list.begin(), list.end(), [&](const std::string& s) {
            return s.find(part) != std::string::npos;
        });
    };
    // The known uploads were found, not doubled; the other target's uploads stay its own.
    EXPECT_EQ(count(one_by_one.pipeline_events, "Upload já existe, ignorando (deduplicação)"),
              static_cast<long>(30 + 1 + 20 + mass_pending));
    EXPECT_EQ(count(one_by_one.tables, "uploads|"), static_cast<long>(queued + 10));
    EXPECT_EQ(count(one_by_one.tables, "|nuvem|preparing|"), 5);
    EXPECT_EQ(count(one_by_one.tables, fmt::format("|{}|nuvem|nuvem|pending|", kCloudFolder)), 10);
    // The four new texts; the one refused before is known as it is.
    EXPECT_EQ(one_by_one.invalid.size(), 4u);
    EXPECT_EQ(std::count(batched.call_sizes.begin(), batched.call_sizes.end(), kScanFilesPerCall),
              1)
        << "the large folder spans two chunks";

    expect_same(batched, one_by_one);
}

// A path named twice in one batch: the second turn sees the rows of the first.
TEST_F(BatchScanTest, FileNamedTwiceInOneBatchIsQueuedOnce) {
    const fs::path a = root / "duas" / "a.jpg";
    const fs::path b = root / "duas" / "b.jpg";
    write_file(a, 10);
    write_file(b, 11);
    fresh_database();
    ChecksumRecorder checksum;
    // The counter runs on across calls, so it is read before and after and the difference is
    // compared.
    const auto before = store::discovered_batch_writes();
    const auto results =
        process_discovered_files_blocking("t1", {a.string(), b.string(), a.string()},
                                          root.string(), checksum);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error();
        EXPECT_EQ(*r.outcome, FileOutcome::SentToChecksum);
    }
    EXPECT_EQ(store::discovered_batch_writes() - before, 2u) << "the repeat starts a new chunk";
    EXPECT_EQ(rows("SELECT count(*) FROM uploads WHERE file_path = '" + a.string() + "'"),
              std::vector<std::string>{"1"});
    // The repeat is not dropped: it finds the upload of the first turn and sends a request for it
    // again. Three requests therefore name two uploads, the first and the third the same one.
    ASSERT_EQ(checksum.sent.size(), 3u);
    EXPECT_EQ(checksum.sent[0].upload_id, checksum.sent[2].upload_id);
}

// The scan's batch hook enters the store once per chunk of its paths, whatever the files are.
TEST_F(BatchScanTest, OneCallOfTheBatchHookEntersTheStoreOncePerChunk) {
    fresh_database();
    // Takes only files lying directly in 2024, without those of 2024/Jan: 200 paths of mixed
    // kinds, which must fit in one chunk.
    std::vector<std::string> small;
    for (const auto& f : fixture)
        if (fs::path(f.path).parent_path() == root / "2024") small.push_back(f.path);
    std::vector<std::string> large;
    for (std::size_t i = 0; i < kScanFilesPerCall + 3; ++i) {
        const fs::path p = root / "grande" / fmt::format("g_{}.jpg", i);
        write_file(p, 10);
        large.push_back(p.string());
    }
    auto [sender, receiver] = rt::Mailbox<ChecksumMessage>::make();
    auto batch = std::make_shared<ScanFileBatch>("t1", root.string(), sender);
    rt::Runtime runtime{2, 2};
    // The paths are taken by value, so the list can be compared with the results afterwards. One
    // result per path is required, even for files that are refused.
    auto walk = [&](std::vector<std::string> paths) {
        const auto before = store::discovered_batch_writes();
        auto results = rt::block_on(runtime.executor(), process_discovered_files(batch, paths));
        EXPECT_EQ(results.size(), paths.size());
        return store::discovered_batch_writes() - before;
    };
    EXPECT_EQ(walk(small), 1u);
    // Three files more than a chunk holds, so a second entry is needed for the remainder. Entering
    // the store once per file would give a count in step with the number of paths.
    EXPECT_EQ(walk(large), 2u);
    runtime.stop();
    EXPECT_EQ(rows("SELECT count(*) FROM uploads WHERE file_path LIKE '%/grande/%'"),
              std::vector<std::string>{std::to_string(kScanFilesPerCall + 3)});
}

}  // namespace
}  // namespace orvane::monitoring::test
