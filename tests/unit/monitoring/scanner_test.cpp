/*
 * Runs the directory scan on a real tree in the test sandbox and checks its report, its log lines
 * and its calls to the hooks. Recorder supplies the hooks: it picks a file's outcome from its name
 * and keeps the calls in order, so a test can compare what was visited with what was counted.
 * ScannerTest builds one tree, which some tests alter before or during a scan. TimedScanTest
 * replaces real time by a manual clock that the file hook moves, which makes durations exact.
 * Other tests cover the ignored folder names and the conversion to whole milliseconds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "actors/monitoring/scanner.hpp"
#include "shared/async/clock.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/unprivileged.hpp"

namespace orvane::monitoring {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names are compared whole and without regard to case: "TEMP" matches, "templates" and
// "node_modules2" do not. Two rules look at a part only, the leading dot and the ending
// ".photoslibrary", which is why a bare "photoslibrary" is no match.
TEST(IgnoredDir, Table) {
    struct Case {
        const char* name;
        bool ignored;
    };
    const Case cases[] = {
        {"Node_Modules", true},
        {"$recycle.bin", true},
        {"SYSTEM VOLUME INFORMATION", true},
        {"Cache", true},
        {"TEMP", true},
        {"tmp", true},
        {".anything", true},
        {".git", true},
        {"Fotos.PhotosLibrary", true},
        {"X.PHOTOSLIBRARY", true},
        {"private", true},
        {"Previews", true},
        {"__pycache__", true},
        {"templates", false},
        {"caches", false},
        {"node_modules2", false},
        {"", false},
        {"Fotos", false},
        {".photoslibrary", true},
        {"photoslibrary", false},
        {"ÇACHE", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_ignored_dir(c.name), c.ignored) << '"' << c.name << '"';
}

// Records what the scan hands out; outcomes by file name.
struct Recorder {
    // In call order, noted before the outcome is chosen, so skipped and failed files are here too.
    std::vector<std::string> files;
    std::vector<std::vector<std::string>> folder_calls;
    std::set<std::string> cached;
    std::vector<std::pair<std::string, std::string>> unreadable;
    // Runs inside the scan, after the file is noted and before its outcome is returned, so a test
    // can change the tree or read counters midway.
    std::function<void(const std::string&)> on_file;
    std::optional<std::string> fail_record;

    // The lambdas hold a pointer to this Recorder, so it has to outlive the scan and stay where it
    // is.
    ScanHooks hooks() {
        ScanHooks h;
        h.process_file =
            [this](std::string path) -> rt::Task<std::expected<FileOutcome, std::string>> {
            files.push_back(path);
            if (on_file) on_file(path);
            const std::string name = fs::path(path).filename().string();
            // The first matching word decides, so a test file's name should hold only one of them;
            // "a.jpg" holds none and counts as processed.
            if (name.find("skip") != std::string::npos) co_return FileOutcome::Skipped;
            if (name.find("server") != std::string::npos) co_return FileOutcome::InServer;
            if (name.find("sum") != std::string::npos) co_return FileOutcome::SentToChecksum;
            if (name.find("fail") != std::string::npos)
                co_return std::unexpected(std::string("Erro ao inserir file: x"));
            co_return FileOutcome::Processed;
        };
        h.record_folders = [this](std::vector<std::string> folders)
            -> rt::Task<std::expected<std::uint64_t, std::string>> {
            folder_calls.push_back(folders);
            if (fail_record) co_return std::unexpected(*fail_record);
            std::uint64_t n = 0;
            // Counts only names that are new, as set::insert reports: a second call with "sub1"
            // would add 0.
            for (auto& f : folders)
                if (!f.empty() && cached.insert(f).second) ++n;
            co_return n;
        };
        h.report_unreadable = [this](std::string dir, std::string error) -> rt::Task<void> {
            unreadable.emplace_back(dir, error);
            co_return;
        };
        return h;
    }
};

class ScannerTest : public ::testing::Test {
  protected:
    // A recursive scan should reach seven files, five in the root and two below sub1. The files in
    // .git and node_modules, both links and the FIFO are there to be left out.
    void SetUp() override {
        root = testing::make_dir("root");
        for (const char* f :
             {"a.jpg", "b_skip.jpg", "c_server.jpg", "d_fail.jpg", "e_sum.jpg", "sub1/x.jpg",
              "sub1/deep/y.jpg", ".git/z.jpg", "node_modules/w.jpg"}) {
            testing::write_file(fs::path("root") / f, "data");
        }
        fs::create_symlink(root / "a.jpg", root / "link.jpg");
        fs::create_directory_symlink(root / "sub1", root / "linkdir");
        EXPECT_EQ(::mkfifo((root / "fifo.jpg").c_str(), 0600), 0);
    }

    // dir is where the scan starts, and root is the monitored root that folder names are made
    // relative to; the two differ when only a subfolder is scanned.
    std::expected<ScanReport, std::string> scan(const fs::path& dir, bool recursive) {
        return rt::block_on(runtime.executor(),
                            scan_directory("t1", dir, root, recursive, rec.hooks()));
    }

    rt::Runtime runtime{1, 2};
    fs::path root;
    Recorder rec;
};

TEST_F(ScannerTest, FullScanReportAndCalls) {
    testing::LogCapture logs;
    auto report = scan(root, true);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(report->files_found, 7u);
    // These are a.jpg, x.jpg, y.jpg and e_sum.jpg: a file sent to checksum counts as processed
    // too. With the three skipped ones, b, c and d, this adds up to the 7 found.
    EXPECT_EQ(report->files_processed, 4u);
    EXPECT_EQ(report->files_sent_to_checksum, 1u);
    EXPECT_EQ(report->files_ignored, 1u);
    EXPECT_EQ(report->files_in_server, 1u);
    EXPECT_EQ(report->files_failed, 1u);
    EXPECT_EQ(report->files_skipped(), 3u);
    EXPECT_EQ(report->folders_found, 2u);
    EXPECT_EQ(report->folders_cached, 2u);
    EXPECT_TRUE(report->slow_directories.empty());

    // Links, the FIFO and ignored folders never reach the per-file processing.
    std::set<std::string> got(rec.files.begin(), rec.files.end());
    std::set<std::string> want;
    for (const char* f : {"a.jpg", "b_skip.jpg", "c_server.jpg", "d_fail.jpg", "e_sum.jpg",
                          "sub1/x.jpg", "sub1/deep/y.jpg"})
        want.insert((root / f).string());
    EXPECT_EQ(got, want);
    // Depth-first: a directory's files before its subdirectories'.
    EXPECT_EQ(rec.files[5], (root / "sub1/x.jpg").string());
    EXPECT_EQ(rec.files[6], (root / "sub1/deep/y.jpg").string());
    // Folders are handed over one parent at a time, before the descent into them, and a directory
    // without subfolders still makes a call with an empty list.
    const std::vector<std::vector<std::string>> calls{{"sub1"}, {"sub1/deep"}, {}};
    EXPECT_EQ(rec.folder_calls, calls);

    auto skip = logs.with_message("Skipping dir: .git");
    ASSERT_EQ(skip.size(), 1u);
    EXPECT_EQ(skip[0].level, log::Level::Trace);
    EXPECT_EQ(logs.with_message("Erro ao processar arquivo " + (root / "d_fail.jpg").string() +
                                ": Erro ao inserir file: x")
                  .size(),
              1u);
    // One summary per directory that holds files, with its own counters.
    auto summaries = logs.with_message("[Discovery] Resumo do scan");
    ASSERT_EQ(summaries.size(), 3u);
    // The root comes first, with five files of its own, three of them skipped; these are not the
    // totals of the tree.
    EXPECT_EQ(log::value_text(summaries[0].field("files_found")->value), "5");
    EXPECT_EQ(log::value_text(summaries[0].field("files_skipped")->value), "3");
    EXPECT_EQ(log::value_text(summaries[0].field("target")->value), "monitoring.discovery");
    auto registered = logs.with_message("[Discovery] Subpastas registradas apenas no cache local");
    // Two lines for three calls: the empty list of sub1/deep is not logged.
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(log::value_text(registered[0].field("cached_count")->value), "1");
}

TEST_F(ScannerTest, WithoutSubdirsFoldersAreRecordedNotEntered) {
    auto report = scan(root, false);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->files_found, 5u);
    EXPECT_EQ(report->folders_found, 1u);
    EXPECT_EQ(report->folders_cached, 1u);
    const std::vector<std::vector<std::string>> calls{{"sub1"}};
    EXPECT_EQ(rec.folder_calls, calls);
    for (const auto& f : rec.files) EXPECT_EQ(fs::path(f).parent_path(), root);
}

TEST_F(ScannerTest, NewDirectoryBelowTheRootRecordsRelativeFolders) {
    auto report = scan(root / "sub1", true);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->files_found, 2u);
    // The path starts at the monitored root, hence "sub1/deep" and not "deep". sub1 itself is not
    // recorded by its own scan.
    const std::vector<std::vector<std::string>> calls{{"sub1/deep"}, {}};
    EXPECT_EQ(rec.folder_calls, calls);
}

TEST_F(ScannerTest, RunningScanCountHeldByGuard) {
    std::vector<std::uint64_t> seen;
    rec.on_file = [&](const std::string&) { seen.push_back(ACTIVE_SCANS.load()); };
    // The fixture does not reset ACTIVE_SCANS, so the test compares with the value at the start
    // and not with zero.
    const auto before = ACTIVE_SCANS.load();
    {
        ActiveScanGuard guard;
        ASSERT_TRUE(scan(root, true).has_value());
    }
    ASSERT_FALSE(seen.empty());
    for (auto v : seen) EXPECT_EQ(v, before + 1);
    EXPECT_EQ(ACTIVE_SCANS.load(), before);
    {
        // A scan that fails must give its count back as well; the guard does that when it leaves
        // the block.
        ActiveScanGuard guard;
        EXPECT_FALSE(scan(root / "absent", true).has_value());
    }
    EXPECT_EQ(ACTIVE_SCANS.load(), before);
}

TEST_F(ScannerTest, MissingRootFailsWithTheSystemText) {
    auto gone = root / "absent";
    auto report = scan(gone, true);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), "Erro ao ler dir: No such file or directory (os error 2)");
    ASSERT_EQ(rec.unreadable.size(), 1u);
    EXPECT_EQ(rec.unreadable[0].first, gone.string());
    // The hook gets a longer prefix than the returned error, so the two texts must be kept apart
    // when one is changed.
    EXPECT_EQ(rec.unreadable[0].second,
              "Erro ao ler diretório (async): No such file or directory (os error 2)");
    EXPECT_TRUE(monitored_root_is_missing(gone));
    EXPECT_FALSE(monitored_root_is_missing(root));
}

TEST_F(ScannerTest, SubfolderRemovedMidScanIsPassedOver) {
    testing::write_file("root/sub2/k.jpg", "data");
    testing::LogCapture logs;
    // The first file of the root removes sub1 after the root was listed, before it is entered.
    rec.on_file = [&](const std::string&) { fs::remove_all(root / "sub1"); };
    auto report = scan(root, true);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(report->files_found, 6u);  // five in the root, k.jpg in sub2
    // A vanished subfolder is no read error: the scan goes on to sub2 and reports nothing
    // unreadable, unlike a missing start folder.
    EXPECT_TRUE(rec.unreadable.empty());
    EXPECT_EQ(logs.with_message("[Discovery] Subpasta removida durante o scan, ignorada").size(),
              1u);
    EXPECT_FALSE(monitored_root_is_missing(root));
}

TEST_F(ScannerTest, UnreadableSubfolderFailsTheScan) {
    fs::permissions(root / "sub1", fs::perms::none);
    testing::Unprivileged user;
    ASSERT_TRUE(user) << user.error();
    auto report = scan(root, true);
    // Restored before the assertions, so a failing one cannot leave the folder closed.
    fs::permissions(root / "sub1", fs::perms::owner_all);
    // In contrast to a removed subfolder, one that exists but cannot be read ends the scan with an
    // error.
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), "Erro ao ler dir: Permission denied (os error 13)");
    ASSERT_EQ(rec.unreadable.size(), 1u);
    EXPECT_EQ(rec.unreadable[0].first, (root / "sub1").string());
}

TEST_F(ScannerTest, FolderRegistrationFailureEndsTheScan) {
    rec.fail_record = "Erro ao inserir target_folder: disk I/O error";
    auto report = scan(root, true);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), "Erro ao inserir target_folder: disk I/O error");
    EXPECT_EQ(rec.folder_calls.size(), 1u);  // no descent
    // The root's files were processed before its folders were handed over, so all five are done
    // although the scan fails.
    EXPECT_EQ(rec.files.size(), 5u);
}

TEST_F(ScannerTest, NonUtf8FolderIsRecordedAndEntered) {
    const fs::path odd = root / "f\xff";
    fs::create_directory(odd);
    testing::write_file(odd.lexically_relative(testing::sandbox()) / "q.jpg", "data");
    auto report = scan(root, true);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->files_found, 8u);
    // Recorded with U+FFFD in place of the bad byte, while the scan still enters the folder by its
    // real name: q.jpg is the eighth file.
    EXPECT_TRUE(rec.cached.count("f\xEF\xBF\xBD"));
}

// Time in these scans is the manual clock's: each file's processing moves it on by the
// milliseconds in its name ("t120.jpg" takes 120 ms).
class TimedScanTest : public ::testing::Test {
  protected:
    std::expected<ScanReport, std::string> scan(const fs::path& root) {
        ScanHooks h;
        h.process_file =
            [this](std::string path) -> rt::Task<std::expected<FileOutcome, std::string>> {
            auto stem = fs::path(path).stem().string();
            // Drops the first letter of the stem. std::stoi throws if no number follows, so timed
            // trees may hold only files named this way.
            clock.advance(std::chrono::milliseconds(std::stoi(stem.substr(1))));
            co_return FileOutcome::Processed;
        };
        h.record_folders =
            [](std::vector<std::string>) -> rt::Task<std::expected<std::uint64_t, std::string>> {
            co_return 0;
        };
        return rt::block_on(runtime.executor(), scan_directory("t1", root, root, true, h));
    }
    rt::ManualClock clock;
    rt::ScopedClock scoped{clock};
    rt::Runtime runtime{1, 2};
};

// The limits are exclusive and the counters overlap: 50 ms counts only as over 10, 51 as over 10
// and 50, and 120 raises all three.
TEST_F(TimedScanTest, SlowFileThresholds) {
    struct Case {
        int ms;
        std::uint32_t gt10, gt50, gt100;
    };
    const Case cases[] = {{10, 0, 0, 0}, {11, 1, 0, 0},  {50, 1, 0, 0},
                          {51, 1, 1, 0}, {100, 1, 1, 0}, {120, 1, 1, 1}};
    for (const auto& c : cases) {
        auto root = testing::make_dir("slow" + std::to_string(c.ms));
        testing::write_file(
            root.lexically_relative(testing::sandbox()) / ("t" + std::to_string(c.ms) + ".jpg"),
            "x");
        auto r = scan(root);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->slow_files_gt_10ms, c.gt10) << c.ms;
        EXPECT_EQ(r->slow_files_gt_50ms, c.gt50) << c.ms;
        EXPECT_EQ(r->slow_files_gt_100ms, c.gt100) << c.ms;
        EXPECT_EQ(r->process_file_duration_ms, static_cast<std::uint64_t>(c.ms));
        EXPECT_EQ(r->duration_ms, static_cast<std::uint64_t>(c.ms));
    }
}

TEST_F(TimedScanTest, FiveSlowestDirectoriesKeptInOrder) {
    // Own times: root 500 (not slow), then d1..d7; d3 and d5 tie.
    auto root = testing::make_dir("tree");
    const auto rel = root.lexically_relative(testing::sandbox());
    testing::write_file(rel / "t500.jpg", "x");
    const std::map<std::string, int> own{{"d1", 501}, {"d2", 900}, {"d3", 700}, {"d4", 600},
                                         {"d5", 700}, {"d6", 550}, {"d7", 800}};
    for (auto& [d, ms] : own)
        testing::write_file(rel / d / ("t" + std::to_string(ms) + ".jpg"), "x");
    testing::LogCapture logs;
    auto r = scan(root);
    ASSERT_TRUE(r.has_value());
    // Seven directories pass 500 ms and five are kept, so d6 with 550 and d1 with 501 drop out.
    // The root's 500 is not over the limit, and time spent in its subfolders is not added to it.
    ASSERT_EQ(r->slow_directories.size(), 5u);
    // The listing order decides which of the tied d3/d5 comes first.
    std::vector<std::string> order;
    // Directory iteration has no specified order, so the test reads it from the same folder
    // instead of expecting d3 first.
    for (const auto& e : fs::directory_iterator(root))
        if (e.is_directory()) order.push_back(e.path().filename().string());
    auto pos = [&](const std::string& d) {
        return std::find(order.begin(), order.end(), d) - order.begin();
    };
    const std::string first_tie = pos("d3") < pos("d5") ? "d3" : "d5";
    const std::string second_tie = first_tie == "d3" ? "d5" : "d3";
    const std::vector<std::pair<std::string, std::uint64_t>> want{
        {"d2", 900}, {"d7", 800}, {first_tie, 700}, {second_tie, 700}, {"d4", 600}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(r->slow_directories[i].path, (root / want[i].first).string());
        EXPECT_EQ(r->slow_directories[i].duration_ms, want[i].second);
        EXPECT_EQ(r->slow_directories[i].files_found, 1u);
    }
    // The log line is written for each slow directory, including the two that the report drops.
    EXPECT_EQ(
        logs.with_message("[Discovery] Diretório demorou mais que 500ms no scan inicial").size(),
        7u);
    EXPECT_EQ(r->duration_ms, 500u + 501 + 900 + 700 + 600 + 700 + 550 + 800);
}

// Fractions are cut, not rounded: 1999999 ns is 1 ms. A negative span becomes 0.
TEST(DurationMs, WholeMillisecondsSaturating) {
    EXPECT_EQ(duration_ms(1999999ns), 1u);
    EXPECT_EQ(duration_ms(2s + 5ms + 999us), 2005u);
    EXPECT_EQ(duration_ms(-5ms), 0u);
    // The largest duration on a nanosecond clock is 9223372036854775807 ns; dividing by a million
    // and cutting the rest gives 9223372036854 ms.
    EXPECT_EQ(duration_ms(std::chrono::steady_clock::duration::max()), 9223372036854u);
}

}  // namespace
}  // namespace orvane::monitoring

namespace orvane::monitoring {
namespace {

// Files for which owned_elsewhere answers true are counted as found and ignored but not given to
// process_file. b_skip.jpg does reach process_file, which does the skipping itself, so four calls
// remain for five files.
TEST_F(ScannerTest, FilesHeldByTheWatcherAreLeftToIt) {
    const std::string held = (root / "a.jpg").string();
    auto hooks = rec.hooks();
    hooks.owned_elsewhere = [&](const std::string& p) { return p == held; };
    auto report = rt::block_on(runtime.executor(), scan_directory("t1", root, root, false, hooks));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->files_found, 5u);
    EXPECT_EQ(report->files_ignored, 2u);  // a.jpg and b_skip.jpg
    EXPECT_EQ(std::count(rec.files.begin(), rec.files.end(), held), 0);
    EXPECT_EQ(rec.files.size(), 4u);
}

}  // namespace
}  // namespace orvane::monitoring
