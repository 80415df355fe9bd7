/*
 * Runs the folder cache functions against a SQLite store and checks the rows they leave as well as
 * their results. Batch inserts add bare paths, a single save merges remote and parent ids into the
 * row of its path, and the lookups read those ids back by target and path. Triggers that abort an
 * insert play the refused row or the locked database, which makes chunk commits and retries
 * visible from outside. Some cases drop the pool to show which calls answer before they need a
 * connection.
 */
#include <gtest/gtest.h>

#include "database/repositories/targets/folder_json.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvane::store::test {
namespace {

class FoldersTest : public StoreTest {};

// Five paths shrink to three: the empty one and the second "a" are dropped. "a/b/" stays a path of
// its own because the batch does not normalise, and its nome, the part after the last slash, is
// empty. The second run finds all three rows present and returns 0.
TEST_F(FoldersTest, BatchDropsEmptyAndRepeatedPathsAndIsIdempotent) {
    const std::vector<std::string> paths{"a", "a/b", "a", "", "a/b/"};
    auto first = insert_target_folders_batch("t1", paths);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 3);
    // A new batch row has NULL as remote id but 0 as parent and ordem, a difference the mappers
    // further down have to cope with.
    EXPECT_EQ(rows("SELECT local_path, nome, remote_id_foto, id_pai_foto, ordem FROM "
                   "target_folders ORDER BY id"),
              (std::vector<std::string>{"a|a|NULL|0|0", "a/b|b|NULL|0|0", "a/b/||NULL|0|0"}));
    auto again = insert_target_folders_batch("t1", paths);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0);
}

TEST_F(FoldersTest, BatchWritesChunksOfHundredAndKeepsEarlierChunksOnFailure) {
    std::vector<std::string> paths;
    for (int i = 0; i < 250; ++i) paths.push_back("p" + std::to_string(i));
    // Row 201 (index 200) fails: the first two chunks of 100 are committed, the third is not.
    exec(
        "CREATE TRIGGER bad_path BEFORE INSERT ON target_folders WHEN NEW.local_path = 'p200' "
        "BEGIN SELECT RAISE(ABORT, 'caminho recusado'); END");
    auto r = insert_target_folders_batch("t1", paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Erro ao inserir target_folder: caminho recusado");
    EXPECT_EQ(one("SELECT COUNT(*) FROM target_folders"), "200");
    exec("DROP TRIGGER bad_path");
    // A caller may repeat the whole list after a failure: 200 of the 250 paths are already there,
    // so the result counts the 50 new ones.
    auto rest = insert_target_folders_batch("t1", paths);
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(*rest, 50);
}

// p100 is the 101st path and so the first of the second chunk. The test above would also pass with
// one chunk of 200; the 100 rows left here rule that out.
TEST_F(FoldersTest, BatchChunkBoundaryAtHundred) {
    std::vector<std::string> paths;
    for (int i = 0; i < 250; ++i) paths.push_back("p" + std::to_string(i));
    exec(
        "CREATE TRIGGER bad_path BEFORE INSERT ON target_folders WHEN NEW.local_path = 'p100' "
        "BEGIN SELECT RAISE(ABORT, 'caminho recusado'); END");
    ASSERT_FALSE(insert_target_folders_batch("t1", paths));
    EXPECT_EQ(one("SELECT COUNT(*) FROM target_folders"), "100");
}

// The trigger aborts with the text of a lock error but not its SQLite code, so the retry has to
// recognise the message. The first attempt fails, the hook drops the trigger during the first
// sleep, and the second attempt writes both rows.
TEST_F(FoldersTest, BatchRetriesALockedChunk) {
    exec(
        "CREATE TRIGGER lock_once BEFORE INSERT ON target_folders "
        "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
    HookClock clock;
    clock.on_sleep = [](int n) {
        if (n == 1) exec("DROP TRIGGER lock_once");
    };
    // The clock must be in place before the batch runs, or the retry would sleep outside the hook
    // and the trigger would stay.
    rt::ScopedClock scoped(clock);
    auto r = insert_target_folders_batch("t1", {"x", "y"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 2);
    EXPECT_EQ(clock.sleeps().size(), 1u);
}

// Empty paths are filtered out before the pool is asked for, so a batch of nothing but empty paths
// succeeds with 0 even without a database. One real path in the same state gives the error.
TEST_F(FoldersTest, EmptyBatchNeedsNoDatabase) {
    db::clear_db_pool();
    auto r = insert_target_folders_batch("t1", {"", ""});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(insert_target_folders_batch("t1", {"a"}).error(), std::string(db::kNotInitialized));
}

TEST_F(FoldersTest, SaveNormalisesAndMergesIds) {
    ASSERT_TRUE(
        save_folder_to_cache("t1", "2024\\Viagem", " Viagem ", 10, std::nullopt, 1, std::nullopt));
    EXPECT_EQ(
        one("SELECT local_path, nome, remote_id_foto, remote_id_video, id_pai_foto, id_pai_video "
            "FROM target_folders"),
        "2024/Viagem|Viagem|10|NULL|1|NULL");
    // An old date makes the refresh visible; two saves within the same second could carry equal
    // timestamps.
    exec("UPDATE target_folders SET synced_at = '2000-01-01 00:00:00'");
    // The slash form reaches the row that was saved with a backslash. An absent id leaves the
    // stored one alone, so 10 and 1 survive while 20 and 2 are added, and the first nome stays
    // although "Outro" was passed.
    ASSERT_TRUE(
        save_folder_to_cache("t1", "2024/Viagem", "Outro", std::nullopt, 20, std::nullopt, 2));
    EXPECT_EQ(
        one("SELECT COUNT(*), nome, remote_id_foto, remote_id_video, id_pai_foto, id_pai_video, "
            "synced_at > '2000-01-01 00:00:00' FROM target_folders"),
        "1|Viagem|10|20|1|2|1");
}

// Exactly "photo" reads the photo id 57; other text, even "Photo", reads the video id 99. The path
// is normalised first (backslashes, doubled and outer slashes, spaces around a segment), but its
// case is kept, so "2024/viagem" finds nothing.
TEST_F(FoldersTest, CachedFolderIdPicksColumnByExactMediaType) {
    ASSERT_TRUE(
        save_folder_to_cache("t1", "2024/Viagem", "Viagem", 57, 99, std::nullopt, std::nullopt));
    struct Case {
        const char* path;
        const char* media;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"2024/Viagem", "photo", 57},           {"2024/Viagem", "Photo", 99},
        {"2024/Viagem", "other", 99},           {"2024\\Viagem", "photo", 57},
        {"/2024//Viagem/", "photo", 57},        {" 2024 / Viagem ", "video", 99},
        {"2024/viagem", "photo", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = get_cached_folder_id("t1", c.path, c.media);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.expected) << c.path << " " << c.media;
    }
}

// The row exists but its photo id is NULL. That gives the same answer as a missing row: success
// with no value, plus one log event.
TEST_F(FoldersTest, CachedFolderIdAbsentForNullColumnWithDebugEvent) {
    ASSERT_TRUE(insert_target_folders_batch("t1", {"a"}));
    testing::LogCapture logs;
    auto r = get_cached_folder_id("t1", "a", "photo");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(
        logs.with_message("[FolderBatch] Pasta não encontrada no cache para local_path").size(),
        1u);
}

TEST_F(FoldersTest, RemoteIdsBindPathExactly) {
    ASSERT_TRUE(save_folder_to_cache("t1", "2024/Viagem", "Viagem", 57, std::nullopt, std::nullopt,
                                     std::nullopt));
    auto exact = get_folder_remote_ids("t1", "2024/Viagem");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(*exact, (std::optional<FolderRemoteIds>(FolderRemoteIds{57, std::nullopt})));
    // Unlike get_cached_folder_id, this lookup does not normalise, so the backslash form misses
    // the stored row.
    auto back = get_folder_remote_ids("t1", "2024\\Viagem");
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->has_value());
    // The empty path is answered without a database, and the answer is a present value with two
    // absent ids, not "no such folder".
    db::clear_db_pool();
    auto empty = get_folder_remote_ids("t1", "");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, (std::optional<FolderRemoteIds>(FolderRemoteIds{})));
}

TEST_F(FoldersTest, ListOrdersByLocalPath) {
    // Rows go in out of order, and t2 gets one too, so the list has to both sort and filter by
    // target.
    ASSERT_TRUE(insert_target_folders_batch("t1", {"b", "a/b", "a"}));
    ASSERT_TRUE(insert_target_folders_batch("t2", {"c"}));
    auto list = list_target_folders("t1");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].local_path, "a");
    EXPECT_EQ((*list)[1].local_path, "a/b");
    EXPECT_EQ((*list)[2].local_path, "b");
    EXPECT_EQ((*list)[1].nome, "b");
    EXPECT_EQ((*list)[1].id_pai_foto, std::optional<std::int64_t>(0));
    EXPECT_FALSE((*list)[1].remote_id_foto.has_value());
}

// Rows saved with remote ids but without parents hold NULL there; the views show 0.
TEST_F(FoldersTest, DetailAndCachedRowsReadNullCountersAsZero) {
    ASSERT_TRUE(save_folder_to_cache("t1", "a", "A", std::nullopt, 31, std::nullopt, std::nullopt));
    // Adds NULL counters to the NULL parents, so both mappers meet NULL in several columns of one
    // row.
    exec("UPDATE target_folders SET ordem = NULL, quantidade_videos = NULL");
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    auto detail = db::Statement::prepare(
        conn->get(),
        "SELECT id, local_path, nome, remote_id_foto, remote_id_video, id_pai_foto, "
        "id_pai_video, ordem, quantidade_fotos, quantidade_videos, synced_at "
        "FROM target_folders ORDER BY local_path ASC");
    ASSERT_TRUE(detail);
    ASSERT_TRUE(detail->step().value());
    auto d = map_target_folder_detail_row(*detail);
    ASSERT_TRUE(d) << d.error();
    (*d)["synced_at"] = "T";
    // The comparison is on text, so key order counts as well. synced_at depends on the time of the
    // write and was therefore replaced by a fixed value.
    EXPECT_EQ(
        d->dump(),
        R"({"id":1,"local_path":"a","nome":"A","remote_id_foto":null,"remote_id_video":31,"id_pai_foto":0,)"
        R"("id_pai_video":0,"ordem":0,"quantidade_fotos":0,"quantidade_videos":0,"synced_at":"T"})");

    auto cached = db::Statement::prepare(
        conn->get(),
        "SELECT remote_id_video, nome, id_pai_video, ordem, quantidade_videos, "
        "synced_at, local_path FROM target_folders WHERE remote_id_video IS NOT NULL "
        "ORDER BY ordem ASC");
    ASSERT_TRUE(cached);
    ASSERT_TRUE(cached->step().value());
    auto c = map_cached_folder_row(*cached, "video");
    ASSERT_TRUE(c) << c.error();
    (*c)["synced_at"] = "T";
    EXPECT_EQ(
        c->dump(),
        R"({"id":31,"nome":"A","id_pai":0,"tipo":2,"ordem":0,"quantidade_arquivos":0,"synced_at":"T",)"
        R"("local_path":"a"})");
    // The statement still stands on the same row; tipo follows the media argument, 1 for photo and
    // 2 for video, not the columns selected.
    auto as_photo = map_cached_folder_row(*cached, "photo");
    ASSERT_TRUE(as_photo);
    EXPECT_EQ((*as_photo)["tipo"], 1);
}

// NULL in a counter reads as 0, but a value of the wrong type must be reported. SQLite keeps 'x'
// as text in a column meant for numbers, so the mapper can really meet it.
TEST_F(FoldersTest, DetailRowWithTextInCounterColumnFails) {
    ASSERT_TRUE(insert_target_folders_batch("t1", {"a"}));
    exec("UPDATE target_folders SET ordem = 'x'");
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT id, local_path, nome, remote_id_foto, remote_id_video, id_pai_foto, "
        "id_pai_video, ordem, quantidade_fotos, quantidade_videos, synced_at "
        "FROM target_folders");
    ASSERT_TRUE(st && st->step().value());
    EXPECT_FALSE(map_target_folder_detail_row(*st));
}

}  // namespace
}  // namespace orvane::store::test
