/*
 * Runs the folder cache commands through `call` and checks both the JSON they answer and the rows
 * they leave in `target_folders`. A row there belongs to one target and one local path, and holds
 * photo and video folder ids in separate columns, so two syncs can fill one row. The tests write
 * with `cache_folders` or plain SQL, then read back through the listing, lookup and expiry
 * commands or a direct query. Two tests need no signed-in fixture: the time parser works on text
 * alone, and the last one checks the answers given when no database is open.
 */
#include "interface/sync/handlers.hpp"
#include "sync_fixture.hpp"

namespace orvane::sync_test {
namespace {

using FolderCacheTest = CommandTest;

// Sends one folder list for an album and parses the answer. The check is an EXPECT because gtest's
// ASSERT macros return without a value and so cannot be used in a function that returns json. A
// refused call is therefore reported and the test carries on.
json cache(const std::string& media, const json& folders, const std::string& target = "t1") {
    auto r = call("cache_folders",
                  {{"targetId", target}, {"targetType", "album"}, {"mediaType", media}, {"folders", folders}});
    EXPECT_TRUE(r.ok) << r.json;
    return json::parse(r.json);
}

// The path "Festa" is the shared key. The video sync adds its own id, parent and count, keeps the
// name "Festa" over "Outro nome", and overwrites the shared `ordem`, 3 becoming 5.
TEST_F(FolderCacheTest, PhotoThenVideoOfOnePathGiveOneRowWithBothIds) {
    cache("photo", json::array({{{"id", 11}, {"nome", "Festa"}, {"id_pai", 1}, {"ordem", 3},
                                 {"quantidade_arquivos", 7}, {"local_path", "Festa"}}}));
    cache("video", json::array({{{"id", 21}, {"nome", "Outro nome"}, {"id_pai", 2}, {"ordem", 5},
                                 {"quantidade_arquivos", 4}, {"local_path", "Festa"}}}));
    EXPECT_EQ(query_rows("SELECT local_path, nome, remote_id_foto, remote_id_video, id_pai_foto, "
                         "id_pai_video, ordem, quantidade_fotos, quantidade_videos FROM target_folders"),
              (std::vector<std::string>{"Festa|Festa|11|21|1|2|5|7|4"}));

    auto photos = call("get_cached_folders", {{"targetId", "t1"}, {"mediaType", "photo"}});
    ASSERT_TRUE(photos.ok) << photos.json;
    // `ordered_json` keeps the keys as they arrived, so the dump below also pins the field order.
    // Plain json would sort them.
    auto p = nlohmann::ordered_json::parse(photos.json);
    ASSERT_EQ(p.size(), 1u);
    // The sync time depends on the clock and has to go before the exact text comparison.
    p[0].erase("synced_at");
    // `ordem` is 5 in the photo listing too, since the later video sync wrote the shared column.
    // `tipo` follows the requested media type: 1 for photo, 2 for video.
    EXPECT_EQ(p[0].dump(), R"({"id":11,"nome":"Festa","id_pai":1,"tipo":1,"ordem":5,"quantidade_arquivos":7,"local_path":"Festa"})");
    auto videos = json::parse(call("get_cached_folders", {{"targetId", "t1"}, {"mediaType", "video"}}).json);
    EXPECT_EQ(videos[0]["tipo"], 2);
    EXPECT_EQ(videos[0]["id"], 21);
}

TEST_F(FolderCacheTest, OnlyTheExactWordPhotoPicksThePhotoColumns) {
    // A different case, another word and the empty string all land in the video columns without an
    // error.
    for (std::string media : {"Photo", "foto", "videos", ""}) {
        // Without this, a word that wrote nothing would still pass on the row left by the previous
        // round.
        call("clear_all_folder_cache", json::object());
        cache(media, json::array({{{"id", 5}, {"nome", "A"}}}));
        EXPECT_EQ(query_rows("SELECT remote_id_foto, remote_id_video FROM target_folders"),
                  (std::vector<std::string>{"NULL|5"}))
            << media;
    }
}

TEST_F(FolderCacheTest, ElementsReadWithTheirDefaults) {
    // Values of the wrong type become defaults instead of failing the command: the text "12", the
    // fraction 1.5 and 18446744073709551615, which is too big for a signed 64-bit integer, are
    // stored as 0, and the name 3 as empty text. A missing path takes the name, so "SemCaminho"
    // appears in both columns.
    cache("photo", json::array({{{"id", "12"}, {"nome", "SemCaminho"}, {"ordem", 1.5}},
                                {{"id", json(18446744073709551615ull)}, {"nome", 3}, {"local_path", "x/y"}},
                                42, json::object()}));
    // The two elements without a name or path are one row (the empty local path), last one wins.
    EXPECT_EQ(query_rows("SELECT local_path, nome, remote_id_foto, ordem FROM target_folders ORDER BY local_path"),
              (std::vector<std::string>{"||0|0", "SemCaminho|SemCaminho|0|0", "x/y||0|0"}));
}

TEST_F(FolderCacheTest, ListingsAreOrderedAndSkipFoldersWithoutRemoteId) {
    // Row c has the lowest `ordem` but no photo id, and z belongs to another target, so the photo
    // listing must drop both and put a (4) before b (9).
    exec_sql("INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto, ordem) VALUES "
             "('t1', 'b', 'b', 2, 9), ('t1', 'a', 'a', 1, 4), ('t1', 'c', 'c', NULL, 1), ('t2', 'z', 'z', 3, 0)");
    auto cached = json::parse(call("get_cached_folders", {{"targetId", "t1"}, {"mediaType", "photo"}}).json);
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(cached[0]["local_path"], "a");
    EXPECT_EQ(cached[1]["local_path"], "b");

    auto all = call("get_target_folders", {{"targetId", "t1"}});
    ASSERT_TRUE(all.ok) << all.json;
    auto rows = nlohmann::ordered_json::parse(all.json);
    ASSERT_EQ(rows.size(), 3u);
    // This listing keeps the row without a remote id. c comes last in spite of its `ordem` of 1,
    // so the order here is not the one of the photo listing.
    EXPECT_EQ(rows[2]["local_path"], "c");
    EXPECT_TRUE(rows[2]["remote_id_foto"].is_null());
    rows[0].erase("synced_at");
    // `id` is the number of the local row, 2 because a was inserted second, while the service's id
    // 1 stands in `remote_id_foto`.
    EXPECT_EQ(rows[0].dump(), R"({"id":2,"local_path":"a","nome":"a","remote_id_foto":1,"remote_id_video":null,"id_pai_foto":0,"id_pai_video":0,"ordem":4,"quantidade_fotos":0,"quantidade_videos":0})");
}

// The lookup turns backslashes into slashes, trims blanks around the segments and drops a trailing
// separator, so "Festa\Dia 1\" becomes "Festa/Dia 1" and finds 40. Storing does none of this for
// "Trail/": the lookup searches for "Trail" and misses it.
TEST_F(FolderCacheTest, LookUpFromABackslashPathWithATrailingSeparator) {
    cache("photo", json::array({{{"id", 40}, {"nome", "Dia 1"}, {"local_path", "Festa/Dia 1"}},
                                {{"id", 41}, {"nome", "trail"}, {"local_path", "Trail/"}}}));
    struct Case {
        std::string path, media, answer;
    } cases[] = {
        {"Festa\\Dia 1\\", "photo", "40"},
        {" Festa / Dia 1 ", "photo", "40"},
        {"Festa\\Dia 1", "video", "null"},   // the row has no video folder
        {"Trail/", "photo", "null"},         // stored as sent, looked up normalised
        {"Nenhuma", "photo", "null"},
    };
    for (const auto& c : cases) {
        auto r = call("get_folder_id_for_path", {{"targetId", "t1"}, {"localPath", c.path}, {"mediaType", c.media}});
        // A path that is not found is a successful call answering null, not an error.
        EXPECT_TRUE(r.ok) << c.path;
        EXPECT_EQ(r.json, c.answer) << c.path;
    }
}

// The age is cut to whole minutes and must be greater than the limit, not equal to it. A target
// without rows counts as expired.
TEST_F(FolderCacheTest, ExpiryCountsWholeMinutes) {
    auto expired = [](std::int64_t max_age) {
        auto r = call("is_folder_cache_expired", {{"targetId", "t1"}, {"maxAgeMinutes", max_age}});
        EXPECT_TRUE(r.ok) << r.json;
        return r.json;
    };
    EXPECT_EQ(expired(60), "true") << "no row";
    // The 5 extra seconds keep the age clearly within its tenth minute: 10 > 10 is false and 10 >
    // 9 is true.
    exec_sql("INSERT INTO target_folders (target_id, local_path, nome, synced_at) VALUES "
             "('t1', 'a', 'a', datetime('now', '-10 minutes', '-5 seconds'))");
    EXPECT_EQ(expired(10), "false");
    EXPECT_EQ(expired(9), "true");
    exec_sql("UPDATE target_folders SET synced_at = datetime('now')");
    // A row written just now has age 0, which is over -1 but not over 0.
    EXPECT_EQ(expired(-1), "true");
    EXPECT_EQ(expired(0), "false");
    // A time that cannot be read counts as exactly 525600 minutes old, which is 365 days, so a
    // limit of that size or more still accepts the row.
    exec_sql("UPDATE target_folders SET synced_at = 'ontem'");
    EXPECT_EQ(expired(525599), "true");
    EXPECT_EQ(expired(525600), "false");
    EXPECT_EQ(call("is_folder_cache_expired", {{"targetId", "t1"}, {"maxAgeMinutes", 1.5}}).json,
              json("invalid args `maxAgeMinutes` for command `is_folder_cache_expired`: invalid type: "
                   "floating point `1.5`, expected i64").dump());
}

// The form with a space is taken as UTC, but the form with a T needs a zone: the same moment
// without one is refused. An offset is applied, 09:00 at -03:00 being 12:00 UTC, and fractions of
// a second are dropped.
TEST(SyncTimeText, TheAcceptedForms) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"2024-03-01 12:00:00", 1709294400},
        {"2024-03-01T12:00:00Z", 1709294400},
        {"2024-03-01t12:00:00.250z", 1709294400},
        {"2024-03-01 12:00:00 utc", 1709294400},
        {"2024-03-01T09:00:00-03:00", 1709294400},
        {"2024-03-01T12:00:00", std::nullopt},
        {"2024-13-01 12:00:00", std::nullopt},
        {"ontem", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ipc::sync::parse_sync_time(c.text), c.seconds) << c.text;
}

TEST_F(FolderCacheTest, ClearingOneTargetOrAll) {
    cache("photo", json::array({{{"id", 1}, {"nome", "a"}}}), "t1");
    cache("photo", json::array({{{"id", 2}, {"nome", "b"}}}), "t2");
    EXPECT_EQ(call("clear_folder_cache", {{"targetId", "t1"}}).json, "null");
    EXPECT_EQ(query_rows("SELECT target_id FROM target_folders"), (std::vector<std::string>{"t2"}));
    // Clearing a target that has no rows succeeds with the same null.
    EXPECT_EQ(call("clear_folder_cache", {{"targetId", "nenhum"}}).json, "null");
    EXPECT_EQ(call("clear_all_folder_cache", json::object()).json, "null");
    EXPECT_TRUE(query_rows("SELECT target_id FROM target_folders").empty());
}

// There is no fixture here, so the test brings its own runtime for the commands to run on and
// drops the database pool. The bodies are complete, which leaves the missing database as the
// reason for each refusal. `get_cached_folders` answers with a login text of its own.
TEST(FolderCacheSignedOut, EveryCommandAnswersTheLoginText) {
    rt::Runtime runtime(2, 2);
    ipc::set_command_executor(runtime.executor());
    db::clear_db_pool();
    const std::string no_db = db_error("Database não inicializado. Faça login primeiro.");
    struct Case {
        std::string name;
        json body;
        std::string answer;
    } cases[] = {
        {"clear_all_folder_cache", json::object(), no_db},
        {"clear_folder_cache", {{"targetId", "t"}}, no_db},
        {"cache_folders", {{"targetId", "t"}, {"targetType", "album"}, {"mediaType", "photo"}, {"folders", json::array()}}, no_db},
        {"get_cached_folders", {{"targetId", "t"}, {"mediaType", "photo"}},
         db_error("Você precisa fazer login para acessar esta funcionalidade.")},
        {"get_target_folders", {{"targetId", "t"}}, no_db},
        {"is_folder_cache_expired", {{"targetId", "t"}, {"maxAgeMinutes", 5}}, no_db},
        {"get_folder_id_for_path", {{"targetId", "t"}, {"localPath", "a"}, {"mediaType", "photo"}}, no_db},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.body);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.json, c.answer) << c.name;
    }
}

}  // namespace
}  // namespace orvane::sync_test
