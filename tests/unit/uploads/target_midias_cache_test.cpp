/*
 * Whether a target's folder already holds a file name is answered from a cached set of names, and
 * these tests fix both the name comparison and the life of the cached sets. A folder is read from
 * target_midias at its first lookup and then answers from memory until its target is invalidated.
 * Most tests exploit this by inserting rows after a lookup and checking whether the answer
 * changes. Lookups return a value or an error, so comparing with true or false also fails on an
 * error.
 */
#include <gtest/gtest.h>

#include <thread>

#include "database/repositories/targets/media_hook.hpp"
#include "database/repositories/uploads/target_midias_cache.hpp"
#include "queue_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvane::testing {
namespace {

// The comparison works on the name as given and on the stem of its last path component, with no
// change of letter case.
TEST(RemoteNamesMatch, ExactOrStemOfTheLastComponent) {
    struct Case {
        std::vector<std::string> stored;
        const char* name;
        bool expected;
    };
    // For "sub/dir/IMG_1.jpg" the last component is IMG_1.jpg and its stem IMG_1, so a stored
    // "IMG_1" matches but a stored "sub/dir/IMG_1" does not. "archive.tar.gz" loses just .gz and
    // leaves archive.tar. The shortening goes one way: a stored "IMG_1.jpg" is not cut down to
    // meet "IMG_1". An empty set matches nothing.
    const Case cases[] = {
        {{"IMG_1.jpg"}, "IMG_1.jpg", true},
        {{"IMG_1"}, "IMG_1.jpg", true},       // remote name without its extension
        {{"IMG_1.jpg"}, "IMG_1", false},      // the stored form has one, the name not
        {{"img_1.jpg"}, "IMG_1.jpg", false},  // letter case matters
        {{"IMG_1.JPG"}, "IMG_1.jpg", false},
        {{"img_1"}, "IMG_1.jpg", false},
        {{"IMG_1"}, "sub/dir/IMG_1.jpg", true},  // last component of a path
        {{"IMG_1"}, "sub\\dir\\IMG_1.jpg", true},
        {{"sub/dir/IMG_1"}, "sub/dir/IMG_1.jpg", false},
        {{"archive.tar"}, "archive.tar.gz", true},  // only the last extension goes
        {{"archive"}, "archive.tar.gz", false},
        {{".hidden"}, ".hidden", true},
        {{""}, ".hidden", false},  // a leading dot is no extension
        {{"IMG"}, "IMG.", true},
        {{}, "IMG_1.jpg", false},
        {{"f\xe9rias"}, "f\xe9rias.jpg", true},  // bytes, not UTF-8
        {{"IMG_2.jpg", "IMG_1.jpg"}, "IMG_3.jpg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db::RemoteNameSet set(c.stored.begin(), c.stored.end());
        EXPECT_EQ(db::remote_names_match(set, c.name), c.expected);
    }
}

class Cache : public QueueDb {
  protected:
    // Writes straight to the table without telling a cache, which is what lets the tests see stale
    // answers.
    void add_midia(const std::string& target, std::int64_t folder, const std::string& name) {
        auto conn = pool().get();
        ASSERT_TRUE(conn);
        auto s = db::Statement::prepare(
            *conn,
            "INSERT INTO target_midias (target_id, folder_id, file_name, media_type) "
            "VALUES (?1, ?2, ?3, 'photo')");
        ASSERT_TRUE(s) << s.error();
        s->bind(1, target).bind(2, folder).bind(3, name);
        ASSERT_TRUE(s->run());
    }
    db::TargetMidiasCache cache_;  // a fresh cache per test
};

// The table is changed behind the cache's back: an answer that ignores the change shows that
// the folder was not read again.
TEST_F(Cache, OneQueryPerFolderUntilInvalidated) {
    add_midia("t1", 10, "a.jpg");
    EXPECT_EQ(cache_.contains_file("t1", 10, "a.jpg"), true);
    add_midia("t1", 10, "b.jpg");
    // The set was read before b.jpg existed, so false proves that the table was not asked again.
    EXPECT_EQ(cache_.contains_file("t1", 10, "b.jpg"), false);
    cache_.invalidate("t1");
    EXPECT_EQ(cache_.contains_file("t1", 10, "b.jpg"), true);
}

// A folder without rows is remembered as an empty set; otherwise each lookup in it would run a
// query.
TEST_F(Cache, EmptyFolderIsCachedToo) {
    EXPECT_EQ(cache_.contains_file("t1", 20, "a.jpg"), false);
    add_midia("t1", 20, "a.jpg");
    EXPECT_EQ(cache_.contains_file("t1", 20, "a.jpg"), false);
    cache_.invalidate("t1");
    EXPECT_EQ(cache_.contains_file("t1", 20, "a.jpg"), true);
}

// An absent folder id and folder 0 lead to the same entry. The first lookup fills it, so the
// second one, by number, misses the later row.
TEST_F(Cache, RootWithAndWithoutFolderIdIsOneEntry) {
    add_midia("t1", 0, "root.jpg");
    EXPECT_EQ(cache_.contains_file("t1", std::nullopt, "root.jpg"), true);
    add_midia("t1", 0, "later.jpg");
    EXPECT_EQ(cache_.contains_file("t1", 0, "later.jpg"), false);  // same entry, not re-read
    EXPECT_EQ(cache_.contains_file("t1", 5, "root.jpg"), false);   // another folder
}

TEST_F(Cache, InvalidateTouchesOnlyItsTarget) {
    add_midia("t1", 0, "a.jpg");
    add_midia("t1", 7, "a.jpg");
    add_midia("t2", 7, "a.jpg");
    // Fills four entries before the change. Target t2 has no row in folder 0, so that lookup alone
    // is false. The std::string makes this a comparison of text instead of pointers.
    for (const char* t : {"t1", "t2"})
        for (std::int64_t f : {0, 7})
            EXPECT_EQ(cache_.contains_file(t, f, "a.jpg"), !(t == std::string("t2") && f == 0));
    add_midia("t1", 0, "n.jpg");
    add_midia("t1", 7, "n.jpg");
    add_midia("t2", 7, "n.jpg");
    // Drops both of t1's folders in one call, since it takes a target and no folder.
    cache_.invalidate("t1");
    EXPECT_EQ(cache_.contains_file("t1", 0, "n.jpg"), true);
    EXPECT_EQ(cache_.contains_file("t1", 7, "n.jpg"), true);
    EXPECT_EQ(cache_.contains_file("t2", 7, "n.jpg"), false);  // kept its entry
}

TEST_F(Cache, FailuresAreErrorsAndStoreNothing) {
    // The cache asks the program's pool, not the fixture's handle, so that one has to be cleared
    // as well.
    pool_.reset();
    db::clear_db_pool();
    EXPECT_EQ(cache_.contains_file("t1", 0, "a.jpg"),
              std::unexpected(std::string(db::kNotInitialized)));

    auto reopened = db::init_db_pool(sandbox() / "orvane.db");
    ASSERT_TRUE(reopened) << reopened.error();
    pool_.emplace(*reopened);
    add_midia("t1", 0, "a.jpg");
    // Had the failed lookup stored an empty set, this answer would be false.
    EXPECT_EQ(cache_.contains_file("t1", 0, "a.jpg"), true);  // nothing was stored by the failure

    // Makes the query fail while the database stays open. The lookup uses t2 because t1's folder 0
    // is cached by now and would answer without a query.
    exec("ALTER TABLE target_midias RENAME TO target_midias_old");
    EXPECT_EQ(cache_.contains_file("t2", 0, "a.jpg"),
              std::unexpected(
                  std::string("Erro ao preparar query do cache: no such table: target_midias")));
}

// Once marked broken, the cache refuses even a folder it has already loaded.
TEST_F(Cache, BrokenLockRefusesEveryUse) {
    add_midia("t1", 0, "a.jpg");
    ASSERT_EQ(cache_.contains_file("t1", 0, "a.jpg"), true);
    cache_.mark_broken("falha ao gravar");
    LogCapture logs;
    EXPECT_EQ(cache_.contains_file("t1", 0, "a.jpg"),
              std::unexpected(std::string("Cache read lock poisoned")));
    // There is no result to carry the refusal, so the log is where it shows.
    cache_.invalidate("t1");
    auto read = logs.with_message("[TargetMidiasCache] read lock poisoned");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].level, log::Level::Error);
    // The reason given to mark_broken comes back in the event's error field.
    EXPECT_EQ(log::value_text(read[0].field("error")->value), "falha ao gravar");
    EXPECT_EQ(logs.with_message("[TargetMidiasCache] write lock poisoned em invalidate").size(),
              1u);
}

// A change announced by the targets store must clear the process-wide cache, not just one that a
// test owns.
TEST_F(Cache, TargetsStoreCommitsReachTheProcessCache) {
    auto& cache = db::TargetMidiasCache::global();
    // Loads the folder while it is empty; without this entry the final lookup would succeed even
    // if the notice went nowhere.
    ASSERT_EQ(cache.contains_file("t1", 4, "a.jpg"), false);
    add_midia("t1", 4, "a.jpg");
    store::notify_target_media_changed("t1");
    EXPECT_EQ(cache.contains_file("t1", 4, "a.jpg"), true);
}

// Reloads and lookups overlap, yet the table does not change, so whichever load wins must give the
// same answers.
TEST_F(Cache, ConcurrentMissesAgreeOnOneSet) {
    for (int i = 0; i < 200; ++i) add_midia("t1", 3, "f" + std::to_string(i) + ".jpg");
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        // t is copied because the loop goes on changing it while the thread runs.
        readers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Threads with an even number ask for an existing f name at even i and for an
                // absent g name at odd i; odd threads do the reverse.
                const bool want = (i + t) % 2 == 0;
                const std::string name =
                    want ? "f" + std::to_string(i) + ".jpg" : "g" + std::to_string(i) + ".jpg";
                auto r = cache_.contains_file("t1", 3, name);
                if (!r || *r != want) ++wrong;
                // Happens at i = 0, 50, 100 and 150, so six threads force 24 reloads among the
                // lookups.
                if (i % 50 == 0) cache_.invalidate("t1");
            }
        });
    }
    // The threads use locals and the cache by reference, so they must end before the count is read
    // and the test returns.
    for (auto& th : readers) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvane::testing
