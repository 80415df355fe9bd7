/*
 * Drives a real folder watcher against folders made for the test and checks what it hands to its
 * callback. Most tests start a watcher on the root, change files on disk, wait until an expected
 * item has been collected and then examine the whole list. The callback runs on the watcher's own
 * thread, so the list is shared under a mutex and waited for through a condition variable. Several
 * tests that claim something was not reported first write a sentinel file and wait for its event,
 * because an absence proves nothing while earlier events may still be on their way.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <latch>
#include <mutex>

#include "platform/watcher/watcher.hpp"
#include "support/test_env.hpp"
#include "support/eventually.hpp"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what a watcher reports. The waits only bound a hang; no assertion is about time.
class Collector {
  public:
    // The returned callback holds a bare pointer to this collector, so the collector must outlive
    // the watcher that calls it.
    WatchCallback callback() {
        return [this](WatchItem item) {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
            cv_.notify_all();
        };
    }

    bool wait_event(WatchEventKind kind, const fs::path& path) {
        return wait([&](const WatchItem& i) {
            auto* e = std::get_if<WatchEvent>(&i);
            return e && e->kind == kind && e->path == path;
        });
    }
    // For cases where timing decides which kind of event names the file, so asking for one kind
    // would make the test flaky.
    bool wait_path(const fs::path& path) {
        return wait([&](const WatchItem& i) {
            auto* e = std::get_if<WatchEvent>(&i);
            return e && e->path == path;
        });
    }
    bool wait_error() {
        return wait([](const WatchItem& i) { return std::holds_alternative<WatcherError>(i); });
    }
    // Returns a copy, so a test can loop over it without the lock while the watcher's thread keeps
    // appending.
    std::vector<WatchItem> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // Counts over a snapshot, so the number is final only after a later event has been waited for.
    // It locks through items(), and the mutex is not recursive, so never call it with the lock
    // held.
    std::size_t count(WatchEventKind kind, const fs::path& path) {
        std::size_t n = 0;
        for (auto& i : items())
            if (auto* e = std::get_if<WatchEvent>(&i); e && e->kind == kind && e->path == path) ++n;
        return n;
    }

  private:
    // Rescans the whole list at each wake-up, starting with what is already there. An event that
    // came before the wait therefore counts, and one event can satisfy several waits. Returns
    // false once the limit passes without a match.
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, orvane::testing::kHangLimit, [&] {
            for (auto& i : items_)
                if (pred(i)) return true;
            return false;
        });
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<WatchItem> items_;
};

void write(const fs::path& p, const std::string& data) {
    // The temporary stream is destroyed at the end of this statement, so the file is already
    // closed when the function returns; that close is what produces the CloseWrite event.
    std::ofstream(p, std::ios::binary) << data;
}

class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override { root = testing::make_dir("watched"); }
    // The caller owns the watcher and must keep it in a local for as long as it wants events. That
    // local is destroyed before the fixture's collector, so the callback's target is still alive
    // when the watcher stops.
    std::unique_ptr<Watcher> start(WatchOptions options = {}) {
        auto w = create_watcher(events.callback());
        EXPECT_TRUE(w.has_value());
        auto ok = (*w)->watch(root, options);
        EXPECT_TRUE(ok.has_value()) << ok.error();
        return std::move(*w);
    }
    // inotify keeps the order of one instance's events: once the sentinel shows, everything
    // that happened before it has been reported.
    void sync(const std::string& name = "sentinel") {
        // Waits also match events collected earlier, so a second sync in one test needs another
        // name; with the same one it could return on the first sentinel's event.
        write(root / name, "s");
        ASSERT_TRUE(events.wait_event(WatchEventKind::CloseWrite, root / name));
    }
    fs::path root;
    Collector events;
};

TEST_F(WatcherTest, FileLifecycleEvents) {
    auto w = start();
    const auto photo = root / "a.jpg";
    write(photo, "jpeg");
    ASSERT_TRUE(events.wait_event(WatchEventKind::CloseWrite, photo));
    fs::rename(photo, root / "b.jpg");
    ASSERT_TRUE(events.wait_event(WatchEventKind::RenamedTo, root / "b.jpg"));
    fs::remove(root / "b.jpg");
    ASSERT_TRUE(events.wait_event(WatchEventKind::Removed, root / "b.jpg"));
    // The counts are final here, since Removed came after all of these. The four bytes stay in the
    // stream's buffer until the close and go out in one write, hence a single Modified.
    EXPECT_EQ(events.count(WatchEventKind::Created, photo), 1u);
    EXPECT_EQ(events.count(WatchEventKind::Modified, photo), 1u);
    EXPECT_EQ(events.count(WatchEventKind::RenamedFrom, photo), 1u);
}

TEST_F(WatcherTest, FollowsNewNestedFolders) {
    auto w = start();
    fs::create_directories(root / "a/b/c");
    write(root / "a/b/c/x.jpg", "data");
    // Reported whether it was written before or after its folder's watch existed.
    ASSERT_TRUE(events.wait_path(root / "a/b/c/x.jpg"));
    ASSERT_TRUE(events.wait_event(WatchEventKind::Created, root / "a"));
    // Once the new folders are watched, later writes there are seen too.
    sync();
    write(root / "a/b/c/later.jpg", "data");
    ASSERT_TRUE(events.wait_event(WatchEventKind::CloseWrite, root / "a/b/c/later.jpg"));
    // root, a, a/b and a/b/c: each new folder got one watch, even though all three were created in
    // quick succession.
    EXPECT_EQ(w->watched_folders(), 4u);
}

TEST_F(WatcherTest, ExistingTreeIsWatchedAndLinksAreNotFollowed) {
    fs::create_directories(root / "2024/Jan");
    auto outside = testing::make_dir("outside");
    fs::create_directory_symlink(outside, root / "link");
    auto w = start();
    EXPECT_EQ(w->watched_folders(), 3u);  // root, 2024, 2024/Jan
    write(root / "2024/Jan/p.jpg", "x");
    ASSERT_TRUE(events.wait_event(WatchEventKind::CloseWrite, root / "2024/Jan/p.jpg"));
    // Written before the sentinel, so if the link were followed this event would be in the list by
    // the time sync returns.
    write(outside / "o.jpg", "x");
    sync();
    for (auto& i : events.items()) {
        if (auto* e = std::get_if<WatchEvent>(&i)) {
            // Compares the bare file name, which catches the file whether it is reported under its
            // real folder or through the link.
            EXPECT_NE(e->path.filename(), "o.jpg");
        }
    }
}

TEST_F(WatcherTest, MovedFolderReportsItsNewPaths) {
    fs::create_directories(root / "old/inner");
    auto w = start();
    // An inotify watch belongs to the folder itself and survives the rename, so the watcher has to
    // change the path it stored for this folder and for the one inside it.
    fs::rename(root / "old", root / "new");
    ASSERT_TRUE(events.wait_event(WatchEventKind::RenamedTo, root / "new"));
    write(root / "new/inner/f.jpg", "x");
    ASSERT_TRUE(events.wait_event(WatchEventKind::CloseWrite, root / "new/inner/f.jpg"));
    for (auto& i : events.items()) {
        if (auto* e = std::get_if<WatchEvent>(&i)) {
            EXPECT_FALSE(e->path == root / "old/inner/f.jpg");
        }
    }
    // root, new and new/inner: the move neither lost a watch nor left one behind for the old
    // paths.
    EXPECT_EQ(w->watched_folders(), 3u);
}

TEST_F(WatcherTest, NonRecursiveWatchSeesOnlyTheRootEntries) {
    fs::create_directories(root / "sub");
    WatchOptions options;
    options.recursive = false;
    auto w = start(options);
    EXPECT_EQ(w->watched_folders(), 1u);
    // Covers both ways a subfolder could be entered by mistake: sub exists before the watcher
    // starts, novo appears while it runs.
    write(root / "sub/deep.jpg", "x");
    fs::create_directory(root / "novo");
    ASSERT_TRUE(events.wait_event(WatchEventKind::Created, root / "novo"));
    write(root / "novo/f.jpg", "x");
    sync();
    for (auto& i : events.items()) {
        if (auto* e = std::get_if<WatchEvent>(&i)) {
            EXPECT_EQ(e->path.parent_path(), root) << describe(*e);
        }
    }
}

TEST_F(WatcherTest, SkippedFoldersAreReportedButNotEntered) {
    fs::create_directories(root / "node_modules/pkg");
    WatchOptions options;
    // Receives the folder's bare name, not its path. One of the two names is present at the start
    // and the other is created later, so the initial scan and the handling of new folders are both
    // tested.
    options.skip_dir = [](std::string_view name) {
        return name == "node_modules" || name == ".cache";
    };
    auto w = start(options);
    EXPECT_EQ(w->watched_folders(), 1u);
    fs::create_directory(root / ".cache");
    ASSERT_TRUE(events.wait_event(WatchEventKind::Created, root / ".cache"));
    write(root / "node_modules/pkg/a.jpg", "x");
    sync();
    // Asked again after the sentinel, when the creation of .cache has surely been handled; the
    // count of 1 is the root alone.
    EXPECT_EQ(w->watched_folders(), 1u);
    for (auto& i : events.items()) {
        if (auto* e = std::get_if<WatchEvent>(&i)) {
            EXPECT_NE(e->path.filename(), "a.jpg");
        }
    }
}

TEST_F(WatcherTest, RootItselfIsNeverAChangedPath) {
    auto w = start();
    // Changing the mode and then the times of the root touches the watched folder itself, which
    // inotify reports without an entry name. The owner keeps full rights, so the sentinel can
    // still be written.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read);
    ::utimensat(AT_FDCWD, root.c_str(), nullptr, 0);
    sync();
    for (auto& i : events.items()) {
        if (auto* e = std::get_if<WatchEvent>(&i)) {
            EXPECT_NE(e->path, root) << describe(*e);
        }
    }

    // Removing the root is a watcher error, not a changed path above the root.
    fs::remove_all(root);
    ASSERT_TRUE(events.wait_error());
    bool saw = false;
    for (auto& i : events.items()) {
        if (auto* err = std::get_if<WatcherError>(&i)) {
            EXPECT_EQ(err->message, "A pasta monitorada foi removida ou movida: " + root.string());
            saw = true;
        } else {
            // An item that is not an error must be an event; std::get throws otherwise and fails
            // the test.
            auto& e = std::get<WatchEvent>(i);
            EXPECT_NE(e.path, root);
            EXPECT_NE(e.path, root.parent_path());
        }
    }
    EXPECT_TRUE(saw);
}

TEST_F(WatcherTest, WatchingTheSameRootTwiceKeepsOneWatch) {
    auto w = start();
    // Appending an empty part gives the same path with a trailing slash, and the next line adds a
    // dot: two other spellings of one folder, both accepted without a second watch.
    ASSERT_TRUE(w->watch(root / "", {}).has_value());
    ASSERT_TRUE(w->watch(root / ".", {}).has_value());
    EXPECT_EQ(w->watched_folders(), 1u);
    sync();
    // A doubled watch would show here as two CloseWrite events for one write.
    EXPECT_EQ(events.count(WatchEventKind::CloseWrite, root / "sentinel"), 1u);
    auto other = testing::make_dir("other");
    auto refused = w->watch(other, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "O watcher já observa " + root.string() + "; não pode observar " + other.string());
}

TEST_F(WatcherTest, ReplacingAWatcherStopsTheOldOne) {
    // The discovery actor keeps one watcher per target; a new one replaces (drops) the old.
    std::map<std::string, std::unique_ptr<Watcher>> watchers;
    Collector first;
    auto a = create_watcher(first.callback());
    ASSERT_TRUE(a.has_value() && (*a)->watch(root, {}).has_value());
    watchers["t1"] = std::move(*a);
    auto b = create_watcher(events.callback());
    ASSERT_TRUE(b.has_value() && (*b)->watch(root, {}).has_value());
    // Both watchers run side by side until this assignment, which destroys the old one.
    watchers["t1"] = std::move(*b);  // the old watcher's thread is joined here
    // Taken after the old thread has ended, so the number can no longer grow by events still in
    // flight.
    const auto seen_by_first = first.items().size();
    sync();
    EXPECT_EQ(first.items().size(), seen_by_first);
    EXPECT_EQ(events.count(WatchEventKind::CloseWrite, root / "sentinel"), 1u);
}

TEST_F(WatcherTest, DroppedWatcherReportsNothingMore) {
    // Atomic because the watcher's thread increments it, and declared outside the block so that it
    // outlives the watcher.
    std::atomic<int> calls = 0;
    {
        auto w = create_watcher([&](WatchItem) { ++calls; });
        ASSERT_TRUE(w.has_value() && (*w)->watch(root, {}).has_value());
    }
    const int before = calls.load();
    write(root / "after.jpg", "x");
    EXPECT_EQ(calls.load(), before);  // the thread is joined: nobody is left to call back
}

TEST_F(WatcherTest, MissingOrNonFolderRootFails) {
    struct Case {
        fs::path root;
        std::string error;
    };
    auto file = testing::write_file("plain.jpg", "x");
    const Case cases[] = {
        {root / "absent", "Não foi possível observar " + (root / "absent").string() +
                              ": No such file or directory (os error 2)"},
        {file, "Não foi possível observar " + file.string() + ": Not a directory (os error 20)"},
    };
    // Each case gets its own watcher, so one refused root cannot influence the next result.
    for (const auto& c : cases) {
        auto w = create_watcher(events.callback());
        ASSERT_TRUE(w.has_value());
        auto got = (*w)->watch(c.root, {});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST_F(WatcherTest, LostEventsAskForAReconcileOfTheRoot) {
    long max_queued = 0;
    // If the file can't be read the value stays 0 and the test is skipped; the upper bound keeps
    // the number of files to create within reason.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
    if (max_queued <= 0 || max_queued > 200000) GTEST_SKIP() << "queue limit " << max_queued;
    // Hold the watcher's thread in its first callback while far more events than the kernel
    // queues pile up.
    std::latch release(1);
    // These locals are declared before the watcher, so they are destroyed after it and its
    // callback never touches a dead one.
    std::mutex mutex;
    std::vector<WatchEvent> got;
    bool held = false;
    auto w = create_watcher([&](WatchItem item) {
        bool wait = false;
        {
            std::lock_guard lock(mutex);
            if (auto* e = std::get_if<WatchEvent>(&item)) got.push_back(*e);
            // True only for the first item. The wait itself happens after this block, so the
            // thread does not sleep while holding the mutex.
            if (!held) wait = held = true;
        }
        if (wait) release.wait();
    });
    ASSERT_TRUE(w.has_value() && (*w)->watch(root, {}).has_value());
    // Each new file queues at least one event. With a limit of 16384 this creates 18384 files,
    // more than the queue can take while the thread is held.
    for (long i = 0; i < max_queued + 2000; ++i) write(root / ("f" + std::to_string(i)), "");
    release.count_down();
    write(root / "last", "x");
    orvane::testing::eventually([&] {
        std::lock_guard lock(mutex);
        return std::any_of(got.begin(), got.end(), [](auto& e) { return e.kind == WatchEventKind::Overflow; });
    });
    // Declared after the watcher, so it is released before the watcher's destructor joins a thread
    // whose callback may be waiting for this mutex.
    std::lock_guard lock(mutex);
    auto it = std::find_if(got.begin(), got.end(),
                           [](auto& e) { return e.kind == WatchEventKind::Overflow; });
    ASSERT_NE(it, got.end());
    // The kernel's overflow record names no folder, so nothing narrower than the whole root can be
    // reported as needing a new look.
    EXPECT_EQ(it->path, root);
    EXPECT_TRUE(it->is_dir);
}

}  // namespace
}  // namespace orvane::platform
