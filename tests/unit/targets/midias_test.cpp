/*
 * Exercises the media cache in target_midias: full photo and video records are synced in chunks,
 * bare file names are added in batches, and paged queries, totals and an age check read the cache
 * back. The fixture installs the media-changed hook, so a test can count how often a write
 * announced a change. An absent folder is stored as 0, and a query without a folder looks for that
 * same 0, which is what lets root items be found again. The media type and page offset functions
 * need no rows and are checked from tables of cases.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "database/repositories/targets/media_hook.hpp"
#include "database/repositories/targets/target_midias.hpp"
#include "store_fixture.hpp"

namespace orvane::store::test {
namespace {

// The tests start with target t1 in place, because a foreign key ties media rows to a target. The
// hook appends the id it is given to a list, and the mutex guards that list between the hook and
// the reader.
class MidiasTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        add_target("t1");
        set_on_target_media_changed([this](const std::string& id) {
            std::lock_guard lock(mutex_);
            invalidated_.push_back(id);
        });
    }
    // The hook is global and its lambda holds this fixture, so it has to be removed before the
    // fixture goes; a later write would otherwise call into a destroyed object.
    void TearDown() override {
        set_on_target_media_changed(nullptr);
        StoreTest::TearDown();
    }
    // Returns a copy and does not clear the list. Calls keep adding up over a test, so a later
    // check compares with an earlier size.
    std::vector<std::string> invalidated() {
        std::lock_guard lock(mutex_);
        return invalidated_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> invalidated_;
};

// Builds a record whose text fields carry i, so a mix-up between rows shows. Only photo 0 is an
// album cover, and without a folder the photo belongs to the root.
PhotoSync photo(int i, std::optional<std::int64_t> folder = std::nullopt) {
    PhotoSync p;
    p.id = 1000 + i;
    p.nome = "p" + std::to_string(i) + ".jpg";
    p.mini_url = "mini" + std::to_string(i);
    p.med_url = "med" + std::to_string(i);
    p.preco_cents = 150;
    p.capa_album = i == 0;
    p.id_pasta = folder;
    // Distinct, sortable service times: higher i is newer.
    char buf[32];
    // Fixed-width fields make text order equal time order: i = 249 gives 00:04:09. The times
    // repeat from i = 3600 on.
    std::snprintf(buf, sizeof buf, "2024-01-01 00:%02d:%02d", (i / 60) % 60, i % 60);
    p.created_at = buf;
    p.updated_at = buf;
    return p;
}

// 250 photos make chunks of 100, 100 and 50, and the hook runs once per chunk, hence three
// entries. The smallest and largest folder_id are both 0, the stored form of "no folder".
TEST_F(MidiasTest, PhotosGoInChunksWithOneInvalidationEach) {
    std::vector<PhotoSync> photos;
    for (int i = 0; i < 250; ++i) photos.push_back(photo(i));
    auto r = sync_photos("t1", photos);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 250);
    EXPECT_EQ(invalidated(), (std::vector<std::string>{"t1", "t1", "t1"}));
    EXPECT_EQ(one("SELECT COUNT(*), MIN(folder_id), MAX(folder_id) FROM target_midias"), "250|0|0");
}

// p230 falls in the chunk of photos 200 to 249. The whole chunk is undone, including the 30 photos
// written before it, and the hook has run for the two committed chunks alone.
TEST_F(MidiasTest, FailureInThirdChunkKeepsTwoHundred) {
    std::vector<PhotoSync> photos;
    for (int i = 0; i < 250; ++i) photos.push_back(photo(i));
    exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON target_midias WHEN NEW.file_name = 'p230.jpg' "
        "BEGIN SELECT RAISE(ABORT, 'recusado'); END");
    auto r = sync_photos("t1", photos);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Erro ao inserir foto: recusado");
    EXPECT_EQ(one("SELECT COUNT(*) FROM target_midias"), "200");
    EXPECT_EQ(invalidated().size(), 2u);
}

// Both records have the same name and folder, so they share one row. The result counts the two
// records handled, while the page shows one photo with the later values.
TEST_F(MidiasTest, RootPhotoRoundTripsAndReplaceKeepsLaterRecord) {
    auto a = photo(1);
    auto b = photo(1);
    b.med_url = "later";
    b.arquivo_url = "full";
    auto r = sync_photos("t1", {a, b});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 2);
    auto page = query_cached_photos_page("t1", std::nullopt, 1, 10);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->size(), 1u);
    // The absent folder comes back as 0, the one field that differs from what was written.
    auto expected = b;
    expected.id_pasta = 0;
    EXPECT_EQ((*page)[0], expected);
}

TEST_F(MidiasTest, VideosStoreAndReadAllFields) {
    VideoSync v;
    v.id = 7;
    v.nome = "clip.mp4";
    v.arquivo_url = "file";
    v.tamanho = 12345;
    v.duracao = 61;
    v.processing = true;
    v.id_pasta = 33;
    v.created_at = "2024-02-02 10:00:00";
    v.updated_at = "2024-02-02 11:00:00";
    ASSERT_TRUE(sync_videos("t1", {v}));
    auto page = query_cached_videos_page("t1", 33, 1, 10);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0], v);
    // No folder means the root, not all folders, so the video in folder 33 is not listed. The
    // photo query skips it in its own folder because of its media type.
    EXPECT_TRUE(query_cached_videos_page("t1", std::nullopt, 1, 10).value().empty());
    EXPECT_TRUE(query_cached_photos_page("t1", 33, 1, 10).value().empty());
}

// The extension is taken from the last path component without regard to case. A name with no
// extension counts as a photo, and so do ".oculto" and "a.b/c", where the dot does not start one.
// An unknown extension such as pdf gives no type.
TEST_F(MidiasTest, MediaTypeFromName) {
    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {{"A.JPG", "photo"},    {"b.Mov", "video"},      {"c.pdf", std::nullopt},
                          {"semponto", "photo"}, {".oculto", "photo"},    {"x.jpeg", "photo"},
                          {"y.mp4", "video"},    {"dir\\z.MP4", "video"}, {"", "photo"},
                          {"a/..", "photo"},     {"a.b/c", "photo"}};
    for (const auto& c : cases) EXPECT_EQ(media_type_from_file_name(c.name), c.expected) << c.name;
}

TEST_F(MidiasTest, NameBatchSkipsExistingRowsAndInvalidatesOnlyWhenAdding) {
    ASSERT_TRUE(sync_photos("t1", {photo(1, 5)}));
    invalidated();
    // The sync above has already called the hook, so the checks below compare with this count.
    const std::size_t before = invalidated().size();
    // The name is already stored in folder 5, so the batch leaves the row with its remote id and
    // url and announces nothing.
    ASSERT_TRUE(insert_target_midias_batch("t1", {"p1.jpg"}, 5));
    EXPECT_EQ(invalidated().size(), before);
    EXPECT_EQ(one("SELECT remote_id, mini_url FROM target_midias WHERE folder_id = 5"),
              "1001|mini1");
    // Two of the three names are new, yet the batch announces one change. doc.pdf is stored with a
    // NULL media type rather than refused.
    ASSERT_TRUE(insert_target_midias_batch("t1", {"novo.MOV", "doc.pdf", "p1.jpg"}, 5));
    EXPECT_EQ(invalidated().size(), before + 1);
    EXPECT_EQ(rows("SELECT file_name, media_type, remote_id FROM target_midias WHERE folder_id = 5 "
                   "ORDER BY file_name"),
              (std::vector<std::string>{"doc.pdf|NULL|NULL", "novo.MOV|video|NULL",
                                        "p1.jpg|photo|1001"}));
}

// The order of checks differs: the name batch returns on an empty list before it asks for the
// pool, while the two syncs ask first and fail without one even when there is nothing to write.
TEST_F(MidiasTest, EmptyListsAndMissingDatabase) {
    EXPECT_EQ(sync_photos("t1", {}).value(), 0);
    db::clear_db_pool();
    EXPECT_TRUE(insert_target_midias_batch("t1", {}, std::nullopt));
    EXPECT_EQ(sync_photos("t1", {}).error(), std::string(db::kNotInitialized));
    EXPECT_EQ(sync_videos("t1", {}).error(), std::string(db::kNotInitialized));
    EXPECT_EQ(insert_target_midias_batch("t1", {"a.jpg"}, std::nullopt).error(),
              std::string(db::kNotInitialized));
}

TEST_F(MidiasTest, AFailedPageQueryNamesItsKind) {
    exec("DROP TABLE target_midias");
    // Both forms of the query, without and with a folder, must give the same message for their
    // kind.
    for (const auto& folder : {std::optional<std::int64_t>(), std::optional<std::int64_t>(4)}) {
        EXPECT_EQ(query_cached_photos_page("t1", folder, 1, 10).error(),
                  "Erro ao preparar query photos page: no such table: target_midias");
        EXPECT_EQ(query_cached_videos_page("t1", folder, 1, 10).error(),
                  "Erro ao preparar query videos page: no such table: target_midias");
    }
}

// The foreign key refuses a row for a target that does not exist. SQLite's message follows a
// prefix that names the operation, and a failed write does not call the hook.
TEST_F(MidiasTest, UnknownTargetFailsOnForeignKey) {
    auto r = insert_target_midias_batch("ghost", {"a.jpg"}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Erro ao inserir target_midia: FOREIGN KEY constraint failed");
    auto p = sync_photos("ghost", {photo(1)});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "Erro ao inserir foto: FOREIGN KEY constraint failed");
    EXPECT_TRUE(invalidated().empty());
}

// Pages count from 1, newest first: page 3 of size 2 skips four photos and shows p0. Page numbers
// below 1 behave like the first page, since SQLite reads a negative OFFSET as 0, and a negative
// LIMIT means no limit. A huge page must end up past the last row instead of wrapping round to the
// start.
TEST_F(MidiasTest, PagingEdges) {
    std::vector<PhotoSync> photos;
    for (int i = 0; i < 5; ++i) photos.push_back(photo(i));
    ASSERT_TRUE(sync_photos("t1", photos));
    auto names = [](const std::vector<PhotoSync>& page) {
        std::string out;
        for (const auto& p : page) out += p.nome + " ";
        return out;
    };
    struct Case {
        std::int64_t page;
        std::int64_t per_page;
        const char* expected;
    };
    const Case cases[] = {
        {1, 2, "p4.jpg p3.jpg "},
        {2, 2, "p2.jpg p1.jpg "},
        {3, 2, "p0.jpg "},
        {4, 2, ""},
        {0, 2, "p4.jpg p3.jpg "},
        {std::numeric_limits<std::int64_t>::min(), 2, "p4.jpg p3.jpg "},
        {1, 0, ""},
        {1, -1, "p4.jpg p3.jpg p2.jpg p1.jpg p0.jpg "},
        {std::numeric_limits<std::int64_t>::max(), 3, ""},
    };
    for (const auto& c : cases) {
        auto page = query_cached_photos_page("t1", std::nullopt, c.page, c.per_page);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(names(*page), c.expected) << c.page << "/" << c.per_page;
    }
}

// The offset is (page - 1) * per_page, so (3, 10) gives 20 and (0, 10) gives -10. A result out of
// range stops at the limit on its own side: kMin with -2 would be a huge positive number and
// becomes kMax.
TEST(PageOffset, Saturates) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(page_offset(3, 10), 20);
    EXPECT_EQ(page_offset(0, 10), -10);
    EXPECT_EQ(page_offset(kMax, 3), kMax);
    EXPECT_EQ(page_offset(kMin, 2), kMin);
    EXPECT_EQ(page_offset(kMin, -2), kMax);
}

// A row made from a name alone has no remote data. The query fills in id 0 and empty urls, and
// takes both times from synced_at.
TEST_F(MidiasTest, BareNameComesBackWithDefaults) {
    ASSERT_TRUE(insert_target_midias_batch("t1", {"solto.jpg"}, std::nullopt));
    auto page = query_cached_photos_page("t1", std::nullopt, 1, 10);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->size(), 1u);
    const auto& p = (*page)[0];
    const std::string synced = one("SELECT synced_at FROM target_midias");
    EXPECT_EQ(p.id, 0);
    EXPECT_EQ(p.mini_url, "");
    EXPECT_EQ(p.med_url, "");
    EXPECT_EQ(p.created_at, synced);
    EXPECT_EQ(p.updated_at, synced);
    EXPECT_EQ(p.id_pasta, std::optional<std::int64_t>(0));
}

// The newest synced_at is set relative to the database's own clock; when the second ticks between
// the write and the check, the case is measured again.
TEST_F(MidiasTest, FreshnessBoundaryAtFifteenMinutes) {
    // With no rows there is no sync time, and the cache counts as expired.
    auto empty = is_midias_cache_expired("t1", "photo", std::nullopt);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(*empty);
    ASSERT_TRUE(insert_target_midias_batch("t1", {"a.jpg"}, std::nullopt));
    ASSERT_TRUE(insert_target_midias_batch("t1", {"b.jpg"}, 9));
    struct Case {
        int age_seconds;
        bool expired;
    };
    // The limit itself is still fresh: 900 seconds is fifteen minutes exactly, and one second more
    // expires.
    for (const Case c : {Case{900, false}, Case{901, true}, Case{0, false}}) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::string before = one("SELECT datetime('now')");
            exec("UPDATE target_midias SET synced_at = datetime('now', '-" +
                 std::to_string(c.age_seconds) + " seconds')");
            auto root = is_midias_cache_expired("t1", "photo", std::nullopt);
            auto folder = is_midias_cache_expired("t1", "photo", 9);
            const std::string after = one("SELECT datetime('now')");
            if (before != after) continue;
            ASSERT_TRUE(root && folder);
            EXPECT_EQ(*root, c.expired) << c.age_seconds;
            EXPECT_EQ(*folder, c.expired) << c.age_seconds;
            break;
        }
    }
    // Freshness is judged by target, type and folder together. The photo rows are now 0 seconds
    // old, but they do not make the videos or folder 10 fresh.
    EXPECT_TRUE(is_midias_cache_expired("t1", "video", std::nullopt).value());
    EXPECT_TRUE(is_midias_cache_expired("t1", "photo", 10).value());
}

// With a folder the total comes from target_folders, found through the remote id column of the
// media type; without one it comes from target_metrics. So photo with 12, a video id, matches
// nothing and gives 0, as does a target with no metrics row.
TEST_F(MidiasTest, Totals) {
    exec(
        "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto, remote_id_video, "
        "quantidade_fotos, quantidade_videos) VALUES ('t1', 'a', 'a', 11, 12, 7, 3)");
    exec("INSERT INTO target_metrics (target_id, total_fotos, total_videos) VALUES ('t1', 70, 30)");
    struct Case {
        const char* target;
        const char* media;
        std::optional<std::int64_t> folder;
        std::int64_t expected;
    };
    const Case cases[] = {{"t1", "photo", 11, 7},
                          {"t1", "video", 12, 3},
                          {"t1", "photo", 12, 0},
                          {"t1", "photo", std::nullopt, 70},
                          {"t1", "video", std::nullopt, 30},
                          {"t9", "photo", std::nullopt, 0}};
    for (const auto& c : cases) {
        auto r = get_cached_media_total(c.target, c.media, c.folder);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.expected) << c.target << c.media;
    }
    // A matching folder whose count is NULL is an error, unlike a folder that is not found, which
    // gives 0.
    exec("UPDATE target_folders SET quantidade_fotos = NULL");
    auto null_count = get_cached_media_total("t1", "photo", 11);
    ASSERT_FALSE(null_count);
    EXPECT_TRUE(null_count.error().starts_with("Erro ao buscar total por folder: "))
        << null_count.error();
}

// This mapper turns the stored 0 back into an absent folder, whereas the paged queries hand out 0.
TEST_F(MidiasTest, TargetMidiaRowTurnsRootIntoAbsentFolder) {
    ASSERT_TRUE(insert_target_midias_batch("t1", {"r.jpg"}, std::nullopt));
    ASSERT_TRUE(insert_target_midias_batch("t1", {"s.jpg"}, 4));
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT target_id, file_name, file_size, folder_id, media_type, synced_at "
        "FROM target_midias WHERE target_id = 't1' ORDER BY file_name");
    ASSERT_TRUE(st);
    // The loop stops on a failed step as well as at the end, so the size check below is what
    // notices a failure.
    std::vector<TargetMidia> out;
    while (st->step().value_or(false)) out.push_back(map_target_midia_row(*st).value());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].folder_id.has_value());
    EXPECT_EQ(out[1].folder_id, std::optional<std::int64_t>(4));
    EXPECT_EQ(out[1].media_type, std::optional<std::string>("photo"));
}

}  // namespace
}  // namespace orvane::store::test
