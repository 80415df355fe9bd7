/*
 * Drives the discovery actor with messages and compares its replies, the database rows it leaves
 * and the calls it makes to services swapped in by the fixture. Where a message brings no reply,
 * the test asks for the active monitors next: messages are handled in order, so that answer also
 * means the earlier ones are done and the rows can be read. The global scan count is the other
 * shared state, read inside the services to prove what happens while a scan still runs.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <mutex>

#include "actor_harness.hpp"
#include "discovery_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

namespace orvane::monitoring::test {
namespace {

// The scan count is lowered just after the reply is sent: give the actor the moment to get there.
std::uint64_t scans_after_reply() {
    // The result of the wait is dropped on purpose: if the count never reaches 0, the value
    // returned below makes the caller's comparison fail and shows the number that was left.
    orvane::testing::eventually([] { return ACTIVE_SCANS.load() == 0; }, orvane::testing::kHangLimit, std::chrono::milliseconds(2));
    return ACTIVE_SCANS.load();
}

// Replaces the actor's services with recorders that note the scan count at the moment they are
// called, so a test can tell work done during a scan from work done after it.
class DiscoveryActorTest : public DiscoveryDbTest {
  protected:
    void SetUp() override {
        DiscoveryDbTest::SetUp();
        DiscoveryServices services;
        services.report_invalid_file = [this](const InvalidFileReport&) {
            std::lock_guard lock(mutex);
            scans_seen_by_files.push_back(ACTIVE_SCANS.load());
        };
        // The arguments are taken by value because a coroutine keeps its own copies of them, while
        // the captured `this` lives in the lambda, which must outlive the task. The lock is never
        // held across a suspension, as the body has no co_await. A call for t1 during one scan
        // records "t1|<path>|1".
        services.handle_missing_monitored_path = [this](std::shared_ptr<AppHandle>,
                                                        std::string target_id,
                                                        std::string path) -> rt::Task<void> {
            std::lock_guard lock(mutex);
            cleanups.push_back(target_id + "|" + path + "|" + std::to_string(ACTIVE_SCANS.load()));
            co_return;
        };
        set_discovery_services(std::move(services));
    }
    void TearDown() override {
        // The recorders point into this fixture, so they are taken out before its members are
        // destroyed.
        set_discovery_services({});
        DiscoveryDbTest::TearDown();
    }

    // A full scan finds five of these seven files, since node_modules and .hidden are not entered.
    // Two of the five are skipped, notes.txt for its type and empty.jpg for its zero size, which
    // leaves three uploads.
    void make_tree() {
        write_file(root / "a.jpg", 10);
        write_file(root / "notes.txt", 5);
        write_file(root / "empty.jpg", 0);
        write_file(root / "2024" / "b.mp4", 20);
        write_file(root / "2024" / "Jan" / "c.jpeg", 30);
        write_file(root / "node_modules" / "x.jpg", 40);
        write_file(root / ".hidden" / "y.jpg", 50);
    }

    // Guards both vectors below while the service callbacks append to them.
    std::mutex mutex;
    std::vector<std::string> cleanups;
    std::vector<std::uint64_t> scans_seen_by_files;
};

// Joins the counters in one string, so a single failed comparison shows them all; fmt prints the
// bool as true or false.
std::string counters(const actors::ScanResult& r) {
    return fmt::format("ok={} found={} skipped={} checksum={} folders={} cached={}", r.success,
                       r.files_found, r.files_skipped, r.files_sent_to_checksum, r.folders_found,
                       r.folders_cached);
}

TEST_F(DiscoveryActorTest, FullScanReportsAndRecordsTheTree) {
    make_tree();
    ActorHarness h;
    auto r = h.scan("t1", root.string(), true);
    EXPECT_EQ(counters(r), "ok=true found=5 skipped=2 checksum=0 folders=2 cached=2");
    EXPECT_EQ(r.target_id, "t1");
    EXPECT_FALSE(r.error.has_value());
    // COALESCE turns the null subfolder of a file directly under the root into "-", and the
    // ordering by name keeps the comparison stable.
    EXPECT_EQ(rows("SELECT f.file_name, u.status, COALESCE(u.subfolder, '-') FROM uploads u "
                   "JOIN files f ON f.id = u.file_id ORDER BY f.file_name"),
              (std::vector<std::string>{"a.jpg|pending|-", "b.mp4|preparing|2024",
                                        "c.jpeg|preparing|2024/Jan"}));
    EXPECT_EQ(rows("SELECT local_path FROM target_folders ORDER BY local_path"),
              (std::vector<std::string>{"2024", "2024/Jan"}));
    // Files in the excluded folders must not reach even the files table, not merely lack an
    // upload.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM files WHERE file_name IN ('x.jpg', 'y.jpg')"),
              std::vector<std::string>{"0"});
    // The workers are held back while the scan runs, and released after its reply.
    EXPECT_EQ(scans_seen_by_files, std::vector<std::uint64_t>{1});
    EXPECT_EQ(scans_after_reply(), 0u);
    // The scan itself leaves its root registered; this test sends no StartWatching.
    EXPECT_EQ(h.monitors(), (actors::MonitoredRoots{{"t1", root.string()}}));
    EXPECT_TRUE(cleanups.empty());
}

TEST_F(DiscoveryActorTest, ScanWithoutSubfoldersStaysInTheRoot) {
    make_tree();
    ActorHarness h;
    auto r = h.scan("t1", root.string(), false);
    // Only the root's own three files are counted, yet 2024 still counts as a folder although its
    // contents are not read. 2024/Jan lies below it and stays unseen, hence 1 instead of 2.
    EXPECT_EQ(counters(r), "ok=true found=3 skipped=2 checksum=0 folders=1 cached=1");
    EXPECT_EQ(rows("SELECT f.file_name FROM uploads u JOIN files f ON f.id = u.file_id"),
              std::vector<std::string>{"a.jpg"});
}

TEST_F(DiscoveryActorTest, MissingRootFailsTheScanAndStartsTheCleanUp) {
    // The path is never created, so listing it fails with the system's not-found error.
    const std::string gone = (orvane::testing::sandbox() / "sumiu").string();
    ActorHarness h;
    orvane::testing::LogCapture logs;
    auto r = h.scan("t1", gone, true);
    EXPECT_EQ(counters(r), "ok=false found=0 skipped=0 checksum=0 folders=0 cached=0");
    EXPECT_EQ(r.error.value_or(""), "Erro ao ler dir: No such file or directory (os error 2)");
    EXPECT_TRUE(r.slow_directories.empty());
    // The clean-up runs before the reply, while the scan still counts.
    EXPECT_EQ(cleanups, std::vector<std::string>{"t1|" + gone + "|1"});
    EXPECT_EQ(scans_after_reply(), 0u);
    bool logged = false;
    // Other events may be logged too; one event must carry both the message and the error level.
    for (const auto& e : logs.events())
        logged |= e.message == "[Discovery] StartScan falhou" && e.level == log::Level::Error;
    EXPECT_TRUE(logged);
}

TEST_F(DiscoveryActorTest, MissingRootNeedsTheRootItselfGone) {
    const std::string present = root.string();
    const std::string gone = (root / "nada").string();
    struct Case {
        std::string error;
        std::string root;
        bool missing;
    };
    // Both conditions are needed: the text must report a missing path and the root must really be
    // absent. The third case has the right text but an existing root, and the last an absent root
    // but a permission error, so neither counts as missing.
    const Case cases[] = {
        {"Erro ao ler dir: No such file or directory (os error 2)", gone, true},
        {"Path não existe: " + gone, gone, true},
        {"Erro ao ler dir: No such file or directory (os error 2)", present, false},
        {"Erro ao ler dir: Permission denied (os error 13)", gone, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_missing_root_error(c.error, c.root), c.missing) << c.error << " " << c.root;
}

TEST_F(DiscoveryActorTest, StopWatchingForgetsTheTarget) {
    ActorHarness h;
    // Stopping a target that was never watched must leave the actor able to handle what follows.
    h.tx.send(actors::StopWatching{"never"});
    h.tx.send(actors::StartWatching{"t1", root.string(), true});
    EXPECT_EQ(h.monitors(), (actors::MonitoredRoots{{"t1", root.string()}}));
    h.tx.send(actors::StopWatching{"t1"});
    EXPECT_EQ(h.monitors(), actors::MonitoredRoots{});
}

TEST_F(DiscoveryActorTest, NewDirectoryOfUnknownTargetIsItsOwnRoot) {
    write_file(root / "novo" / "a.jpg", 3);
    write_file(root / "novo" / "sub" / "b.jpg", 3);
    ActorHarness h;
    h.tx.send(actors::ProcessDirectory{"t1", (root / "novo").string()});
    (void)h.monitors();
    EXPECT_EQ(rows("SELECT f.file_name, COALESCE(m.subfolder, '-'), m.root_path = '" +
                   (root / "novo").string() +
                   "' FROM monitoring_files m JOIN files f "
                   "ON f.id = m.file_id ORDER BY f.file_name"),
              (std::vector<std::string>{"a.jpg|-|1", "b.jpg|sub|1"}));
}

TEST_F(DiscoveryActorTest, ReconcileLevelsFollowTheProcessedCount) {
    write_file(root / "a.jpg", 3);
    write_file(root / "sub" / "b.jpg", 3);
    fs::create_directories(root / "vazia");
    ActorHarness h;
    ASSERT_TRUE(h.scan("t1", root.string(), true).success);
    // Capture starts after the first scan, so its log events stay out of the list.
    orvane::testing::LogCapture logs;
    h.tx.send(actors::ReconcileDirectory{"t1", root.string()});
    h.tx.send(actors::ReconcileDirectory{"t1", (root / "vazia").string()});
    h.tx.send(actors::ReconcileDirectory{"t1", (root / "sumiu").string()});
    (void)h.monitors();
    std::vector<std::string> seen;
    for (const auto& e : logs.events()) {
        // The first letter is left out so that both "Reconciliação" and "reconciliado" match.
        if (e.message.find("econcili") == std::string::npos) continue;
        const auto* path = e.field("path");
        seen.push_back(
            fmt::format("{}|{}", e.message, path ? std::get<std::string>(path->value) : "?"));
    }
    // The root counts as recovered although its two files already have uploads, because the
    // message follows the files processed, not the rows added. The empty directory processes none,
    // and the absent one gives an error.
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  "[Discovery] Reconciliação recuperou arquivos do diretório|" + root.string(),
                  "[Discovery] Diretório reconciliado|" + (root / "vazia").string(),
                  "[Discovery] Erro ao reconciliar diretório|" + (root / "sumiu").string(),
              }));
    // Re-listing never creates a second upload, and never starts the clean-up.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads"), std::vector<std::string>{"2"});
    EXPECT_TRUE(cleanups.empty());
}

TEST_F(DiscoveryActorTest, MessagesWaitForTheDatabaseInOrder) {
    // Closes the gate before the actor exists, so all four messages are sent while the database is
    // not ready.
    db::set_db_ready(false);
    ActorHarness h;
    h.tx.send(actors::StartWatching{"t1", root.string(), true});
    h.tx.send(actors::StopWatching{"t1"});
    h.tx.send(actors::StartWatching{"t3", root.string(), false});
    auto [reply_tx, reply_rx] = rt::OneShot<actors::MonitoredRoots>::make();
    h.tx.send(actors::GetActiveMonitors{std::move(reply_tx)});
    db::set_db_ready(true);
    auto answer = rt::block_on(h.runtime.executor(), reply_rx.wait());
    // Only t3 remains if t1 was started and then stopped. Were the stop handled first, t1 would
    // still be in the answer.
    EXPECT_EQ(answer, (actors::MonitoredRoots{{"t3", root.string()}}));
}

TEST_F(DiscoveryActorTest, ScanWhoseRequesterLeftStillCompletes) {
    write_file(root / "a.jpg", 3);
    ActorHarness h;
    {
        // The receiver dies with this block, so the scan's reply may find nobody waiting. The scan
        // must still store its upload and lower the count.
        auto [reply_tx, reply_rx] = rt::OneShot<actors::ScanResult>::make();
        h.tx.send(actors::StartScan{"t1", root.string(), std::move(reply_tx), true});
    }  // the requester stops waiting at once
    (void)h.monitors();
    EXPECT_EQ(scans_after_reply(), 0u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace orvane::monitoring::test
