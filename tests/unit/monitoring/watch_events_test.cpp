/*
 * Follows a file system notification from the watcher to the work it causes. Routing turns a watch
 * item into at most one running task per path and one delayed check per folder, using a shared set
 * of pending keys to drop repeats. The path task then observes the path until it is ready, hands a
 * folder or a file on through hooks, and gives its key back. A key is therefore inserted before
 * its task starts, by routing or by the test. Only the burst test uses real notifications; the
 * task tests run on a manual clock and can check the recorded sleeps.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

#include "actors/monitoring/watch_events.hpp"
#include "shared/async/clock.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/eventually.hpp"

namespace orvane::monitoring {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::WatchEvent;
using platform::WatchEventKind;
using Kind = PathObservation::Kind;
using Verdict = ReadinessTracker::Verdict;

// Removed and RenamedFrom mean that the path no longer holds the file, so there is nothing to
// process. Overflow is not handled as a path either; the item routing test expects a rescan of the
// root for it.
TEST(WatchEvents, HandledKinds) {
    struct Case {
        WatchEventKind kind;
        bool handled;
    };
    const Case cases[] = {{WatchEventKind::Created, true},    {WatchEventKind::Modified, true},
                          {WatchEventKind::Attributes, true}, {WatchEventKind::CloseWrite, true},
                          {WatchEventKind::RenamedTo, true},  {WatchEventKind::RenamedFrom, false},
                          {WatchEventKind::Removed, false},   {WatchEventKind::Overflow, false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_handled_event(c.kind), c.handled) << watch_event_kind_name(c.kind);
    // The reconcile key has its own prefix, so a path task and a folder check for the same target
    // and path can be pending together.
    EXPECT_EQ(path_key("t1", "/r/a.jpg"), "t1:/r/a.jpg");
    EXPECT_EQ(reconcile_key("t1", "/r"), "reconcile:t1:/r");
}

// A file is ready after five equal, non-empty sizes in a row; a change, a gap or a size of 0
// starts the count again. For 1, 2, 3, 3, 3, 3, 3 the count starts at the third observation and is
// full at the seventh. A folder needs a single observation.
TEST(WatchEvents, ReadinessRule) {
    const PathObservation gone{Kind::Missing, 0}, dir{Kind::Directory, 0}, link{Kind::Other, 0};
    auto file = [](std::uint64_t n) { return PathObservation{Kind::RegularFile, n}; };
    struct Case {
        const char* name;
        std::vector<PathObservation> seen;
        int ready_at;  // 1-based index of the observation that makes it ready; 0: never
        Verdict verdict;
    };
    const Case cases[] = {
        {"five equal sizes", {file(5), file(5), file(5), file(5), file(5)}, 5, Verdict::File},
        {"four are not enough", {file(5), file(5), file(5), file(5)}, 0, Verdict::NotYet},
        {"growing then stable",
         {file(1), file(2), file(3), file(3), file(3), file(3), file(3)},
         7,
         Verdict::File},
        {"empty stays empty", std::vector<PathObservation>(10, file(0)), 0, Verdict::NotYet},
        {"gone in between",
         {file(5), file(5), file(5), file(5), gone, file(5), file(5), file(5), file(5), file(5)},
         10,
         Verdict::File},
        {"empty in between",
         {file(5), file(5), file(5), file(0), file(5), file(5), file(5), file(5), file(5)},
         9,
         Verdict::File},
        {"links and FIFOs never", std::vector<PathObservation>(10, link), 0, Verdict::NotYet},
        {"folder at once", {dir}, 1, Verdict::Directory},
    };
    for (const auto& c : cases) {
        // The tracker keeps its count between observations, so each case needs a new one.
        ReadinessTracker t;
        int ready_at = 0;
        Verdict v = Verdict::NotYet;
        // Stops at the first verdict, which makes ready_at the earliest observation that was
        // enough.
        for (std::size_t i = 0; i < c.seen.size() && ready_at == 0; ++i) {
            v = t.observe(c.seen[i]);
            if (v != Verdict::NotYet) ready_at = static_cast<int>(i) + 1;
        }
        EXPECT_EQ(ready_at, c.ready_at) << c.name;
        EXPECT_EQ(v, c.verdict) << c.name;
    }
}

// Without a root, the names above the monitored folder count too, as "/Temp/r/a.jpg" shows, and so
// does the file's own name, ".a.jpg". A single "." is not taken for a hidden name.
TEST(WatchEvents, IgnoredComponents) {
    struct Case {
        const char* path;
        bool ignored;
    };
    const Case cases[] = {
        {"/r/2024/cache/a.jpg", true},  {"/r/.a.jpg", true},      {"/Temp/r/a.jpg", true},
        {"/home/u/.fotos/a.jpg", true}, {"/r/2024/a.jpg", false}, {"/r/f\xff/a.jpg", false},
        {"/r/./a.jpg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_ignored_component(c.path), c.ignored) << c.path;

    // With the monitored root known, only names below it count.
    struct RootCase {
        const char* path;
        const char* root;
        bool ignored;
    };
    const RootCase rooted[] = {
        {"/tmp/fotos/a.jpg", "/tmp/fotos", false},
        {"/home/u/.fotos/2024/a.jpg", "/home/u/.fotos", false},
        {"/tmp/fotos/cache/a.jpg", "/tmp/fotos", true},
        {"/tmp/fotos/.a.jpg", "/tmp/fotos", true},
        {"/tmp/outra/a.jpg", "/tmp/fotos", true},  // not below the root: the whole path counts
    };
    for (const auto& c : rooted) EXPECT_EQ(has_ignored_component(c.path, c.root), c.ignored) << c.path;
}

TEST(WatchEvents, PathFilterAndKeys) {
    // Shared by the rows: an answer depends on the keys left by the rows before it, so their order
    // matters.
    PendingWatchPaths pending;
    testing::LogCapture logs;
    struct Case {
        const char* path;
        // The parent folder to check later, set only when this call added its key.
        std::optional<std::string> reconcile;
        bool task;
    };
    const Case cases[] = {
        {"/data/fotos/a.jpg", "/data/fotos", true},
        {"/data/fotos/a.jpg", std::nullopt, false},  // already in hand, folder already scheduled
        {"/data/fotos/b.jpg", std::nullopt, true},
        {"/data/fotos/2024/c.jpg", "/data/fotos/2024", true},
        {"/data/fotos", std::nullopt, false},  // the root itself: never its parent
        {"/data/fotos-old/x.jpg", std::nullopt, false},
        {"/data", std::nullopt, false},
        {"/data/fotos/bad\xff.jpg", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = route_watch_path("t1", c.path, "/data/fotos", pending);
        EXPECT_EQ(r.reconcile_dir, c.reconcile) << c.path;
        EXPECT_EQ(r.start_path_task, c.task) << c.path;
    }
    // Treating an event on the root like one on a file would schedule its parent, which lies
    // outside the monitored tree.
    EXPECT_FALSE(pending.contains(reconcile_key("t1", "/data")));
    EXPECT_EQ(pending.size(), 5u);  // 3 path keys, 2 reconcile keys
    auto again = logs.with_message("[DiscoveryActor] Path já aguardando/processando, ignorando");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(log::value_text(again[0].field("file")->value), "/data/fotos/a.jpg");
    // One is for the neighbour folder and one for "/data". The root itself and the name that is
    // not UTF-8 are turned away without this line.
    EXPECT_EQ(logs.with_message("[DiscoveryActor] Evento fora da raiz monitorada ignorado").size(),
              2u);
    // Another target's key for the same path is its own.
    EXPECT_TRUE(
        route_watch_path("t2", "/data/fotos/a.jpg", "/data/fotos", pending).start_path_task);
}

TEST(WatchEvents, ItemRouting) {
    PendingWatchPaths pending;
    testing::LogCapture logs;
    auto err = route_watch_item("t1", platform::WatcherError{"falhou"}, "/r", pending);
    EXPECT_TRUE(err.paths.empty());
    ASSERT_EQ(logs.with_message("[Discovery] - erro no watcher: falhou").size(), 1u);
    EXPECT_EQ(logs.with_message("[Discovery] - erro no watcher: falhou")[0].level,
              log::Level::Error);

    auto old_name = route_watch_item("t1", WatchEvent{WatchEventKind::RenamedFrom, "/r/old.jpg"},
                                     "/r", pending);
    EXPECT_TRUE(old_name.paths.empty());
    auto gone =
        route_watch_item("t1", WatchEvent{WatchEventKind::Removed, "/r/x.jpg"}, "/r", pending);
    EXPECT_TRUE(gone.paths.empty());
    auto ignored = logs.with_message("[DiscoveryActor] Evento ignorado");
    ASSERT_EQ(ignored.size(), 2u);
    EXPECT_EQ(ignored[0].level, log::Level::Debug);
    EXPECT_EQ(log::value_text(ignored[0].field("notify_event")->value), "RenamedFrom /r/old.jpg");

    // Together with the old name ignored above, a rename leads to one task, for the new path.
    auto new_name =
        route_watch_item("t1", WatchEvent{WatchEventKind::RenamedTo, "/r/new.jpg"}, "/r", pending);
    ASSERT_EQ(new_name.paths.size(), 1u);
    EXPECT_TRUE(new_name.paths[0].second.start_path_task);
    EXPECT_EQ(logs.with_message("[DiscoveryActor] Notify event details").size(), 1u);

    // An overflow means that notifications were lost, so no single path can be named and the
    // answer is to rescan the root.
    auto lost =
        route_watch_item("t1", WatchEvent{WatchEventKind::Overflow, "/r", true}, "/r", pending);
    EXPECT_TRUE(lost.rescan_root);
    EXPECT_TRUE(lost.paths.empty());
}

TEST(WatchEvents, BurstOfWritesGivesOneTaskAndOneReconcile) {
    // Real notifications of a photo written in five pieces, routed as the watcher task does.
    auto root = testing::make_dir("burst");
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<platform::WatchItem> items;
    // The callback may run on another thread than the test, so items is filled under the mutex and
    // the waiting test is woken after each item.
    auto watcher = platform::create_watcher([&](platform::WatchItem item) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(item));
        cv.notify_all();
    });
    ASSERT_TRUE(watcher.has_value() && (*watcher)->watch(root, {}).has_value());
    const auto photo = root / "IMG_0001.JPG";
    {
        // Leaving this block closes the stream, and that gives the CloseWrite the test waits for.
        // The flush after each piece hands it to the system as a write of its own.
        std::ofstream out(photo, std::ios::binary);
        for (int i = 0; i < 5; ++i) out << std::string(4096, 'x') << std::flush;
    }
    {
        std::unique_lock lock(mutex);
        // The predicate runs with the mutex held and is asked again after a wake-up, so an early
        // or spurious one does no harm.
        ASSERT_TRUE(cv.wait_for(lock, orvane::testing::kHangLimit, [&] {
            for (auto& i : items)
                if (auto* e = std::get_if<WatchEvent>(&i);
                    e && e->kind == WatchEventKind::CloseWrite)
                    return true;
            return false;
        }));
    }
    // The watcher goes before items is read below without the mutex; a late callback would change
    // the vector during the loop.
    watcher->reset();
    PendingWatchPaths pending;
    int tasks = 0, reconciles = 0, events = 0;
    for (auto& item : items) {
        ++events;
        for (auto& [path, r] : route_watch_item("t1", item, root.string(), pending).paths) {
            EXPECT_EQ(path, photo.string());
            tasks += r.start_path_task;
            reconciles += r.reconcile_dir.has_value();
        }
    }
    EXPECT_GE(events, 3);  // created, modified (the kernel merges repeats), closed
    EXPECT_EQ(tasks, 1);
    EXPECT_EQ(reconciles, 1);
}

class WatchTaskTest : public ::testing::Test {
  protected:
    template <class T>
    T run(rt::Task<T> t) {
        return rt::block_on(runtime.executor(), std::move(t));
    }
    WatchTaskHooks hooks() {
        WatchTaskHooks h;
        // Names above the root do not count for the ignore rules, so a sandbox below a folder such
        // as "tmp" still works.
        h.root = testing::sandbox().string();
        h.send_process_directory = [this](std::string target, std::string p) {
            sent_dirs.push_back(target + ":" + p);
            return true;
        };
        h.send_reconcile_directory = [this](std::string target, std::string p) {
            sent_reconciles.push_back(target + ":" + p);
            return false;  // a closed mailbox is dropped quietly
        };
        h.process_file =
            [this](std::string p) -> rt::Task<std::expected<FileOutcome, std::string>> {
            processed.push_back(p);
            if (fail_processing) co_return std::unexpected(std::string("Erro ao inserir file: x"));
            co_return FileOutcome::Processed;
        };
        return h;
    }
    // Runs one per-path task the way the watcher task starts it: key first.
    void run_path_task(const fs::path& p) {
        // process_watch_event is started with its key already in the set and removes it at the
        // end. The last check fails if a way out forgets to, which would block later events for
        // that path.
        ASSERT_TRUE(pending->try_insert(path_key("t1", p.string())));
        run(process_watch_event("t1", p.string(), pending, hooks()));
        EXPECT_FALSE(pending->contains(path_key("t1", p.string())));
    }

    rt::ManualClock clock;
    rt::ScopedClock scoped{clock};
    rt::Runtime runtime{1, 2};
    std::shared_ptr<PendingWatchPaths> pending = std::make_shared<PendingWatchPaths>();
    std::vector<std::string> sent_dirs, sent_reconciles, processed;
    bool fail_processing = false;
};

TEST_F(WatchTaskTest, ReadinessWaitCounts) {
    auto dir = testing::make_dir("ready");
    auto stable = testing::write_file("ready/a.jpg", "jpeg");
    auto empty = testing::write_file("ready/empty.jpg", "");
    auto fifo = dir / "x.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link points to a photo that is ready itself, yet it is never accepted: the observation
    // is of the link, not of its target.
    fs::create_symlink(stable, dir / "link.jpg");
    struct Case {
        fs::path path;
        Verdict verdict;
        std::size_t pauses;
    };
    // Pauses fall between observations: five for the stable file make four pauses. The 599 pauses
    // of 500 ms are the full wait, 600 observations over 299.5 seconds, far too long for a test in
    // real time.
    const Case cases[] = {{stable, Verdict::File, 4},
                          {dir, Verdict::Directory, 0},
                          {empty, Verdict::NotYet, 599},
                          {fifo, Verdict::NotYet, 599},
                          {dir / "link.jpg", Verdict::NotYet, 599},
                          {dir / "gone.jpg", Verdict::NotYet, 599}};
    for (const auto& c : cases) {
        // The clock collects sleeps across rows, so those of the row before must be cleared.
        clock.clear_sleeps();
        EXPECT_EQ(run(wait_until_ready(c.path.string())), c.verdict) << c.path;
        auto sleeps = clock.sleeps();
        EXPECT_EQ(sleeps.size(), c.pauses) << c.path;
        for (auto s : sleeps) EXPECT_EQ(s, std::chrono::steady_clock::duration(500ms));
    }
}

TEST_F(WatchTaskTest, NewFolders) {
    testing::LogCapture logs;
    auto fotos = testing::make_dir("w/Fotos");
    auto modules = testing::make_dir("w/node_modules");
    auto cache = testing::make_dir("w/.cache");
    for (const auto& d : {fotos, modules, cache}) run_path_task(d);
    ASSERT_EQ(sent_dirs.size(), 1u);
    EXPECT_EQ(sent_dirs[0], "t1:" + fotos.string());
    auto found = logs.with_message("[DiscoveryActor] Detectado novo diretório");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, log::Level::Info);
    EXPECT_EQ(log::value_text(found[0].field("directory")->value), fotos.string());
    auto skipped = logs.with_message("[DiscoveryActor] Diretório ignorado");
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].level, log::Level::Debug);
}

TEST_F(WatchTaskTest, WithoutSubfoldersANewFolderIsNotScanned) {
    auto fotos = testing::make_dir("flat/Fotos");
    auto h = hooks();
    h.include_subdirs = false;
    ASSERT_TRUE(pending->try_insert(path_key("t1", fotos.string())));
    run(process_watch_event("t1", fotos.string(), pending, h));
    EXPECT_TRUE(sent_dirs.empty());
    // The key is dropped although nothing was sent, so a later event for the folder can start a
    // task again.
    EXPECT_FALSE(pending->contains(path_key("t1", fotos.string())));
}

TEST_F(WatchTaskTest, FilesAreProcessedOnceReady) {
    testing::LogCapture logs;
    auto photo = testing::write_file("w/a.jpg", "jpeg");
    auto hidden = testing::write_file("w/cache/b.jpg", "jpeg");
    auto empty = testing::write_file("w/e.jpg", "");
    // Of the three, b.jpg lies in a folder named cache and is refused by name, and e.jpg stays
    // empty through the whole wait, so only a.jpg is processed.
    run_path_task(photo);
    run_path_task(hidden);
    run_path_task(empty);
    const std::vector<std::string> want{photo.string()};
    EXPECT_EQ(processed, want);
    EXPECT_EQ(logs.with_message("[Discovery] - arquivo em pasta ignorada").size(), 1u);
    auto never =
        logs.with_message("[DiscoveryActor] Evento ignorado porque o path não ficou pronto");
    ASSERT_EQ(never.size(), 1u);
    EXPECT_EQ(never[0].level, log::Level::Warn);
    EXPECT_EQ(log::value_text(never[0].field("path")->value), empty.string());

    // The key was dropped after the first run, so the same photo can be taken again. The failure
    // ends in the log and does not keep the key.
    fail_processing = true;
    run_path_task(photo);
    EXPECT_EQ(logs.with_message("[Discovery] - erro ao processar arquivo " + photo.string() +
                                ": Erro ao inserir file: x")
                  .size(),
              1u);
}

TEST_F(WatchTaskTest, ReconcileAfterThreeSecondsThenKeyDropped) {
    testing::LogCapture logs;
    // The key is inserted first, as routing does; while it is in the set, further events in the
    // folder add no second check. The folder need not exist here, since the test only expects its
    // path to be sent on.
    ASSERT_TRUE(pending->try_insert(reconcile_key("t1", "/r/2024")));
    run(schedule_reconcile("t1", "/r/2024", pending, hooks()));
    const std::vector<std::chrono::steady_clock::duration> want{3s};
    EXPECT_EQ(clock.sleeps(), want);
    const std::vector<std::string> sent{"t1:/r/2024"};
    EXPECT_EQ(sent_reconciles, sent);
    EXPECT_FALSE(pending->contains(reconcile_key("t1", "/r/2024")));
    EXPECT_TRUE(logs.events().empty());  // the closed mailbox drops the message without a log
}

}  // namespace
}  // namespace orvane::monitoring
