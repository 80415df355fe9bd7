/*
 * Drives the real watcher and discovery actor against a temporary folder and checks what file
 * system events end up as: upload rows, log messages and clean-up calls. A test starts the watch,
 * changes the folder, then polls with eventually() until the expected rows or messages appear,
 * since events arrive on their own time. A file can arrive through its own event or through a
 * later re-listing of its folder, so tests wait for both where duplicates matter. A request for
 * the monitored roots serves as a round trip through the actor before final checks.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <mutex>

#include "actor_harness.hpp"
#include "discovery_fixture.hpp"
#include "database/full_disk.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "support/log_capture.hpp"
#include "support/small_volume.hpp"

namespace orvane::monitoring::test {
namespace {

// Real time, with every wait shortened: the 500 ms readiness checks take 25 ms and the 3 s
// reconcile delay 150 ms, so the watcher runs its real rules without long sleeps.
class ScaledClock final : public rt::Clock {
  public:
    // Divisor for each wait; a larger value runs the watcher faster. It is changed before the
    // harness starts, so the watcher sees one value throughout.
    int scale = 20;
    // Clock readings stay real and only waits are shortened, so time measured between two readings
    // is shorter than the wait that was asked for.
    std::chrono::steady_clock::time_point now() override { return rt::real_clock().now(); }
    std::chrono::system_clock::time_point system_now() override {
        return rt::real_clock().system_now();
    }
    // Waits on the executor of the calling coroutine, so a shortened wait still suspends it and
    // does not block a thread.
    boost::asio::awaitable<void> sleep_for(Duration d) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d / scale);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    void sleep_blocking(Duration d) override { std::this_thread::sleep_for(d / scale); }
};

class WatcherTaskTest : public DiscoveryDbTest {
  protected:
    void SetUp() override {
        DiscoveryDbTest::SetUp();
        DiscoveryServices services;
        // Records the call in place of the real clean-up. It does not suspend while it holds the
        // lock, so the lock is released on the thread that took it.
        services.handle_missing_monitored_path = [this](std::shared_ptr<AppHandle>,
                                                        std::string target_id,
                                                        std::string path) -> rt::Task<void> {
            std::lock_guard lock(mutex);
            cleanups.push_back(target_id + "|" + path);
            co_return;
        };
        set_discovery_services(std::move(services));
    }
    void TearDown() override {
        // The handler holds this, so it is removed before the fixture goes away.
        set_discovery_services({});
        DiscoveryDbTest::TearDown();
    }

    // The actor's answer to monitors() shows that it has taken up StartWatching. Files written
    // before that point could be missed by the watch.
    void watch(ActorHarness& h, bool subdirs = true) {
        h.tx.send(actors::StartWatching{"t1", root.string(), subdirs});
        ASSERT_EQ(h.monitors(), (actors::MonitoredRoots{{"t1", root.string()}}));
    }

    // Gives the uploads of a name as one string, such as "pending|-|6" for status, subfolder and
    // size, where "-" means the root. Several uploads are joined by semicolons, so a comparison
    // with one entry also fails on a duplicate; no upload gives an empty string.
    static std::string uploads_of(const std::string& name) {
        auto r = rows(
            "SELECT u.status, COALESCE(u.subfolder, '-'), f.file_size FROM uploads u "
            "JOIN files f ON f.id = u.file_id WHERE f.file_name = '" +
            name + "'");
        std::string out;
        for (const auto& line : r) out += (out.empty() ? "" : ";") + line;
        return out;
    }

    // Counts exact messages. With a path, an event counts only if one of its text fields equals
    // that path; an empty path accepts the message from any folder.
    static std::size_t count(const orvane::testing::LogCapture& logs, std::string_view message,
                             const std::string& path = {}) {
        std::size_t n = 0;
        for (const auto& e : logs.events()) {
            if (e.message != message) continue;
            if (!path.empty()) {
                bool match = false;
                for (const auto& f : e.fields)
                    match |= std::holds_alternative<std::string>(f.value) &&
                             std::get<std::string>(f.value) == path;
                if (!match) continue;
            }
            ++n;
        }
        return n;
    }

    // Re-listings of `path` that ended, whether they found files to recover or not.
    static std::size_t reconciled(const orvane::testing::LogCapture& logs,
                                  const std::string& path) {
        return count(logs, "[Discovery] Reconciliação recuperou arquivos do diretório", path) +
               count(logs, "[Discovery] Diretório reconciliado", path);
    }

    ScaledClock clock;
    // Declared after clock and so destroyed before it: the global clock is restored while the
    // object it pointed to still exists.
    rt::ScopedClock scoped{clock};
    std::mutex mutex;
    // One "target|path" entry for each clean-up call, guarded by mutex.
    std::vector<std::string> cleanups;
};

TEST_F(WatcherTaskTest, FileWrittenInChunksIsQueuedOnceWithItsFullSize) {
    orvane::testing::LogCapture logs;
    ActorHarness h;
    watch(h);
    // Five chunks of 65,536 bytes make 327,680; an upload with a smaller size was taken before the
    // writing ended.
    constexpr std::size_t kChunk = 64 * 1024;
    {
        std::ofstream out(root / "foto.jpg", std::ios::binary);
        for (int i = 0; i < 5; ++i) {
            // The flush sends each chunk to the file as a write of its own, and the pause spreads
            // the writes out, so the file is seen growing.
            out << std::string(kChunk, static_cast<char>('a' + i));
            out.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Whichever gets the file first (its own task or the folder's re-listing after the burst),
    // it ends as one upload of the whole file once both have run.
    const std::string whole = "pending|-|" + std::to_string(5 * kChunk);
    ASSERT_TRUE(eventually([&] { return uploads_of("foto.jpg") == whole; }));
    ASSERT_TRUE(eventually([&] { return reconciled(logs, root.string()) >= 1; }));
    (void)h.monitors();
    // Checked again after the re-listing: whichever path came second must leave the upload as it
    // was and not add another.
    EXPECT_EQ(uploads_of("foto.jpg"), whole);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads"), std::vector<std::string>{"1"});
    EXPECT_TRUE(cleanups.empty());
}

TEST_F(WatcherTaskTest, NewFoldersAreDiscoveredAndIgnoredOnesAreNot) {
    orvane::testing::LogCapture logs;
    ActorHarness h;
    watch(h);
    write_file(root / "node_modules" / "z.jpg", 7);
    // Folders and files appear in quick succession, so deep.jpg can exist before anything watches
    // its folder. It must then be found by listing the new folder, not by an event of its own.
    fs::create_directories(root / "Fotos" / "2025");
    write_file(root / "Fotos" / "2025" / "deep.jpg", 9);
    write_file(root / "Fotos" / "a.jpg", 8);
    // Waits for the message about node_modules as well, so the later checks on it do not pass
    // merely because its event has not been handled yet.
    ASSERT_TRUE(eventually([&] {
        return !uploads_of("deep.jpg").empty() && !uploads_of("a.jpg").empty() &&
               count(logs, "[DiscoveryActor] Diretório ignorado",
                     (root / "node_modules").string()) == 1;
    }));
    // These folders have no known remote id, so the uploads are "preparing", where files in the
    // root are "pending".
    EXPECT_EQ(uploads_of("a.jpg"), "preparing|Fotos|8");
    EXPECT_EQ(uploads_of("deep.jpg"), "preparing|Fotos/2025|9");
    // The nested folder and the files inside must not cause Fotos to be announced a second time.
    EXPECT_EQ(count(logs, "[DiscoveryActor] Detectado novo diretório", (root / "Fotos").string()),
              1u);
    EXPECT_EQ(
        count(logs, "[DiscoveryActor] Detectado novo diretório", (root / "node_modules").string()),
        0u);
    // The root's own re-listing does not enter the ignored folder either.
    ASSERT_TRUE(eventually([&] {
        return count(logs, "[Discovery] Diretório reconciliado") +
                   count(logs, "[Discovery] Reconciliação recuperou arquivos do diretório") >=
               1;
    }));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM files WHERE file_name = 'z.jpg'"),
              std::vector<std::string>{"0"});
}

// A rename brings no new writing, so the new name has to be picked up from the move event or a
// re-listing.
TEST_F(WatcherTaskTest, RenamedFileIsHandledUnderItsNewName) {
    const fs::path outside = orvane::testing::sandbox() / "fora";
    write_file(outside / "m.jpg", 6);
    orvane::testing::LogCapture logs;
    ActorHarness h;
    watch(h);
    // The move comes from outside the watched folder, so the watcher sees only the arriving half.
    fs::rename(outside / "m.jpg", root / "movido.jpg");
    // Waits until the first name is queued; renaming at once could take the file away before it
    // was processed.
    ASSERT_TRUE(eventually([&] { return !uploads_of("movido.jpg").empty(); }));
    fs::rename(root / "movido.jpg", root / "renomeado.jpg");
    ASSERT_TRUE(eventually([&] { return !uploads_of("renomeado.jpg").empty(); }));
    fs::remove(root / "renomeado.jpg");
    // The removal must be seen and ignored. Waiting for its message makes sure the checks below
    // run after it was handled.
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : logs.events())
            if (e.message == "[DiscoveryActor] Evento ignorado" &&
                std::get<std::string>(e.field("notify_event")->value).find("Removed") !=
                    std::string::npos)
                return true;
        return false;
    }));
    (void)h.monitors();
    // Neither the rename nor the removal deletes earlier uploads: both names keep theirs, which
    // gives two rows for one file.
    EXPECT_EQ(uploads_of("movido.jpg"), "pending|-|6");
    EXPECT_EQ(uploads_of("renomeado.jpg"), "pending|-|6");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads"), std::vector<std::string>{"2"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM files WHERE file_name = 'm.jpg'"),
              std::vector<std::string>{"0"});
}

TEST_F(WatcherTaskTest, FileThatStaysEmptyIsNeverProcessed) {
    // At the usual scale of 20 the checks would take 600 × 25 ms = 15 s; at 500 each takes 1 ms.
    clock.scale = 500;  // the 600 checks take about 0.6 s
    orvane::testing::LogCapture logs;
    ActorHarness h;
    watch(h);
    write_file(root / "vazio.jpg", 0);
    const std::string path = (root / "vazio.jpg").string();
    // Giving up on the file is logged once. Without this wait the empty table below could just
    // mean that the checks were still running.
    ASSERT_TRUE(eventually([&] {
        return count(logs, "[DiscoveryActor] Evento ignorado porque o path não ficou pronto",
                     path) == 1;
    }));
    (void)h.monitors();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM files"), std::vector<std::string>{"0"});
}

TEST_F(WatcherTaskTest, ChangeOfTheRootItselfNeverListsItsParent) {
    write_file(root.parent_path() / "pai.jpg", 4);  // beside the root, not inside it
    orvane::testing::LogCapture logs;
    ActorHarness h;
    watch(h);
    // Changing the permissions raises an event whose path is the root. Re-listing the parent of
    // that path, as is right for a file, would leave the watched folder and find pai.jpg.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file(root / "dentro.jpg", 4);
    // Waits for the new photo and for a finished re-listing of the root, so there are messages to
    // examine below.
    ASSERT_TRUE(eventually([&] {
        return !uploads_of("dentro.jpg").empty() && reconciled(logs, root.string()) >= 1;
    }));
    (void)h.monitors();
    for (const auto& e : logs.events()) {
        // The shared part of "Reconciliação" and "reconciliado", without the first letter, matches
        // both whatever its case.
        if (e.message.find("econcili") == std::string::npos) continue;
        EXPECT_EQ(std::get<std::string>(e.field("path")->value), root.string());
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM files WHERE file_name = 'pai.jpg'"),
              std::vector<std::string>{"0"});
}

TEST_F(WatcherTaskTest, StoppedWatcherReportsNothingMore) {
    orvane::testing::LogCapture logs;
    ActorHarness h;
    watch(h);
    h.tx.send(actors::StartWatching{"t1", root.string(), true});  // replaces the first one
    // Has to end the watch that replaced the first one; a first watcher left running would show up
    // as event messages below.
    h.tx.send(actors::StopWatching{"t1"});
    // The empty answer proves that all three messages were handled before the file is written.
    EXPECT_EQ(h.monitors(), actors::MonitoredRoots{});
    write_file(root / "depois.jpg", 5);
    // Nothing listens any more: a scan is the only way the file gets in.
    auto r = h.scan("t1", root.string(), true);
    EXPECT_TRUE(r.success);
    // Checked after the scan, which gives a watcher still alive time to log its event.
    EXPECT_EQ(count(logs, "[DiscoveryActor] Notify event details"), 0u);
    EXPECT_EQ(uploads_of("depois.jpg"), "pending|-|5");
}

TEST_F(WatcherTaskTest, WatchOfMissingRootStartsTheCleanUp) {
    orvane::testing::LogCapture logs;
    ActorHarness h;
    const std::string gone = (orvane::testing::sandbox() / "sumiu").string();
    h.tx.send(actors::StartWatching{"t2", gone, true});
    // The target stays in the list of monitored roots even though its folder does not exist and no
    // events will come.
    EXPECT_EQ(h.monitors(), (actors::MonitoredRoots{{"t2", gone}}));
    // Read without polling: the clean-up has finished by the time the actor answers monitors().
    EXPECT_EQ(cleanups, std::vector<std::string>{"t2|" + gone});
    EXPECT_EQ(
        count(logs, "[Discovery] StartWatching falhou: target vai ficar sem eventos de filesystem"),
        1u);
}


// The user's database on a small volume of its own (a tmpfs, mounted when the test runs as root),
// filled to its last byte while the watched folder, elsewhere, gets a photo.
class WatcherOnAFullDisk : public WatcherTaskTest {
  protected:
    void SetUp() override {
        WatcherTaskTest::SetUp();
        const fs::path volume = orvane::testing::sandbox() / "volume";
        // Where the volume cannot be mounted, the skip leaves SetUp here and the test body does
        // not run. TearDown still does, which is why it asks whether the volume is mounted.
        if (auto why = volume_.mount(volume); !why.empty()) GTEST_SKIP() << why;
        // Leaves the database made by the base fixture and opens one on the small volume, with the
        // same target t1 and an active monitoring for the root.
        db::clear_db_pool();
        auto pool = db::init_db_pool(volume / "orvane.db");
        ASSERT_TRUE(pool.has_value()) << pool.error();
        auto conn = pool->get();
        ASSERT_TRUE(conn.has_value()) << conn.error();
        ASSERT_TRUE(db::create_schema(conn->get()).has_value());
        db::set_db_ready(true);
        exec("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Alvo')");
        exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '" +
             root.string() + "', 'active')");
    }
    // The order matters: space is freed first so that held writes can finish, the base teardown
    // follows, and the volume goes last, since a file system with open files cannot normally be
    // unmounted.
    void TearDown() override {
        if (volume_.mounted()) {
            volume_.free();
            EXPECT_TRUE(eventually([] { return !db::writes_held(); })) << "the hold outlived the test";
        }
        WatcherTaskTest::TearDown();
        volume_.unmount();
        // This flag is shared by the whole process, so it is reset for the tests that follow.
        disk_full_flag().store(false);
    }

    orvane::testing::SmallVolume volume_;
};

TEST_F(WatcherOnAFullDisk, APhotoCopiedInWhileTheDiskIsFullIsQueuedOnceSpaceReturns) {
    orvane::testing::LogCapture logs;
    ActorHarness h;
    watch(h);
    // Filled only after the schema and the target rows are stored and the watch has begun, so the
    // photo's rows are what meets the full disk.
    volume_.fill();
    write_file(root / "cheia.jpg", 4096);
    // Its rows met the full disk; the folder's re-listing (3 s, scaled) runs meanwhile too.
    ASSERT_TRUE(eventually([] { return db::writes_held(); }));
    // The re-listing delay of 3 s takes 150 ms here, so 500 ms gives it time to run while the disk
    // is still full.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads"), std::vector<std::string>{"0"});

    volume_.free();
    // No new event or scan is started after the space returns; the waiting work has to resume by
    // itself.
    ASSERT_TRUE(eventually([&] { return uploads_of("cheia.jpg") == "pending|-|4096"; }))
        << "the photo copied in while the disk was full was never queued";
    (void)h.monitors();
    // Both the photo's own event and the re-listing may have been held; together they must still
    // make one upload.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM uploads"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace orvane::monitoring::test
