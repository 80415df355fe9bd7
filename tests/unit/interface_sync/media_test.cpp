/*
 * Checks the commands that store synced media, statistics and targets, and those that read them
 * back from the local database. Media and statistics rows refer to a target through a foreign key,
 * so most tests insert the target "t1" first and some leave it out to see the refusal. Records are
 * read strictly before anything is written, in contrast to errors from the database, which arrive
 * during the writing. Reading errors are plain JSON strings, while database errors have the form
 * built by `db_error`.
 */
#include "sync_fixture.hpp"

namespace orvane::sync_test {
namespace {

using MediaSyncTest = CommandTest;

// Builds a complete photo record from its index: photo 5 has id 1005 and the name IMG_5.JPG, and
// index 0 is the one marked as cover. Without a folder `id_pasta` is null, which is stored as
// folder 0.
json photo(int i, std::optional<int> folder = std::nullopt) {
    return {{"id", 1000 + i},
            {"nome", "IMG_" + std::to_string(i) + ".JPG"},
            {"mini_url", "https://m/" + std::to_string(i)},
            {"med_url", "https://d/" + std::to_string(i)},
            {"arquivo_url", nullptr},
            {"preco_cents", 250},
            {"capa_album", i == 0},
            {"id_pasta", folder ? json(*folder) : json(nullptr)},
            {"created_at", "2024-01-01T10:00:00Z"},
            {"updated_at", "2024-01-02T10:00:00Z"}};
}

TEST_F(MediaSyncTest, PhotosAreWrittenInRunsOfAHundred) {
    insert_target("t1", "album", "Festa");
    json photos = json::array();
    // 250 photos make two full runs and one of 50. Odd indexes go to folder 7 and even ones to
    // none, 125 each.
    for (int i = 0; i < 250; ++i) photos.push_back(photo(i, i % 2 ? std::optional<int>(7) : std::nullopt));
    auto r = call("sync_target_photos", {{"targetId", "t1"}, {"photos", photos}});
    EXPECT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "250");
    EXPECT_EQ(query_rows("SELECT folder_id, COUNT(*) FROM target_midias GROUP BY folder_id"),
              (std::vector<std::string>{"0|125", "7|125"}));
    // A photo record carries no size, so `file_size` stays NULL. The null `arquivo_url` also stays
    // NULL and is not turned into empty text.
    EXPECT_EQ(query_rows("SELECT remote_id, media_type, mini_url, arquivo_url, price_cents, capa_album, "
                         "file_size, remote_created_at FROM target_midias WHERE file_name = 'IMG_0.JPG'"),
              (std::vector<std::string>{"1000|photo|https://m/0|NULL|250|1|NULL|2024-01-01T10:00:00Z"}));

    // A refusal in the third run keeps the first two runs and never starts a fourth.
    exec_sql("DELETE FROM target_midias;"
             "CREATE TRIGGER refuse_250 BEFORE INSERT ON target_midias WHEN new.file_name = 'IMG_250.JPG' "
             "BEGIN SELECT RAISE(ABORT, 'recusado'); END;");
    photos = json::array();
    // With 320 photos, IMG_250 falls in the run from 200 to 299. Photos 200 to 249 went in before
    // it and are undone with their run, which is why exactly 200 rows remain.
    for (int i = 0; i < 320; ++i) photos.push_back(photo(i));
    r = call("sync_target_photos", {{"targetId", "t1"}, {"photos", photos}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, db_error("Erro ao inserir foto: recusado"));
    EXPECT_EQ(query_text("SELECT COUNT(*) FROM target_midias"), "200");
}

// The whole list is read first, so one bad record stops the good ones as well: photo 0 in the
// first case is valid and still not written.
TEST_F(MediaSyncTest, RecordsThatDoNotReadStopTheCommandBeforeAnyWrite) {
    insert_target("t1", "album", "Festa");
    // A record may also come as an array with its fields in order. It then needs all ten, so nine
    // are refused and the same array with the last one added is stored.
    json nine = json::array({1, "a.jpg", "m", "d", nullptr, 0, false, nullptr, "c"});
    json ten = nine;
    ten.push_back("u");
    auto bad_id = photo(1);
    // A floating point number is refused even when its value is whole, and so is 1 in place of a
    // boolean below.
    bad_id["id"] = 12.0;
    auto bad_cover = photo(1);
    bad_cover["capa_album"] = 1;
    auto no_name = photo(1);
    no_name.erase("nome");
    struct Case {
        json photos;
        std::string answer;
    } cases[] = {
        {json::array({photo(0), nine}),
         "invalid args `photos` for command `sync_target_photos`: invalid length 9, expected struct "
         "PhotoSync with 10 elements"},
        {json::array({bad_id}),
         "invalid args `photos` for command `sync_target_photos`: invalid type: floating point `12.0`, expected i64"},
        {json::array({bad_cover}),
         "invalid args `photos` for command `sync_target_photos`: invalid type: integer `1`, expected a boolean"},
        {json::array({no_name}), "invalid args `photos` for command `sync_target_photos`: missing field `nome`"},
    };
    for (const auto& c : cases) {
        auto r = call("sync_target_photos", {{"targetId", "t1"}, {"photos", c.photos}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.json, json(c.answer).dump());
    }
    EXPECT_EQ(query_text("SELECT COUNT(*) FROM target_midias"), "0");
    auto r = call("sync_target_photos", {{"targetId", "t1"}, {"photos", json::array({ten})}});
    EXPECT_EQ(r.json, "1");
}

// The old row has the same target, folder and file name as the video, plus a `mini_url` and a
// cover flag that the video record does not carry. Both are reset, to NULL and 0, so nothing of
// the old row survives.
TEST_F(MediaSyncTest, VideosReplaceTheirRowWhole) {
    insert_target("t1", "album", "Festa");
    exec_sql("INSERT INTO target_midias (target_id, file_name, folder_id, media_type, mini_url, capa_album) "
             "VALUES ('t1', 'v.mp4', 3, 'video', 'sobra', 1)");
    json v = {{"id", 9}, {"nome", "v.mp4"}, {"arquivo_url", "https://a"}, {"thumbnail_url", nullptr},
              {"preco_cents", 100}, {"duracao", 12}, {"tamanho", 2048}, {"id_pasta", 3},
              {"processing", true}, {"created_at", "c"}, {"updated_at", "u"}};
    auto r = call("sync_target_videos", {{"targetId", "t1"}, {"videos", json::array({v, v})}});
    // The answer counts the records handled, not the rows left: the same video twice gives 2 and a
    // single row.
    EXPECT_EQ(r.json, "2");
    EXPECT_EQ(query_rows("SELECT remote_id, file_size, mini_url, capa_album, processing, duration_seconds "
                         "FROM target_midias"),
              (std::vector<std::string>{"9|2048|NULL|0|1|12"}));
    // Syncing media does not create the target, so an unknown one is refused by the foreign key.
    r = call("sync_target_videos", {{"targetId", "sem-target"}, {"videos", json::array({v})}});
    EXPECT_EQ(r.json, db_error("Erro ao inserir vídeo: FOREIGN KEY constraint failed"));
}

// The second call replaces the first row. The two folder totals may be missing and are then stored
// as NULL, whereas the other fields are required.
TEST_F(MediaSyncTest, StatsReplaceTheTargetsRow) {
    insert_target("t1", "album", "Festa");
    json stats = {{"total_fotos", 12}, {"total_videos", 3}, {"total_vendas", 1},
                  {"numero_fotos_vendidas", 2}, {"numero_videos_vendidos", 0}, {"total_visitas", 40},
                  {"venda_total_cents", 500}, {"venda_total_geral_cents", 600}, {"ticket_medio_cents", 250},
                  {"has_comissao", true}};
    EXPECT_EQ(call("sync_target_stats", {{"targetId", "t1"}, {"stats", stats}}).json, "null");
    stats["total_fotos"] = 13;
    stats["total_pastas_fotos"] = 2;
    EXPECT_EQ(call("sync_target_stats", {{"targetId", "t1"}, {"stats", stats}}).json, "null");
    // Times are compared as a span, not as clock values: `julianday` counts days, and 1440 turns
    // them into minutes. The row expires 5 minutes after its sync. Rounding absorbs the floating
    // point error, which could otherwise cut 4.999 down to 4.
    EXPECT_EQ(query_rows("SELECT total_fotos, total_pastas_fotos, total_pastas_videos, has_comissao, "
                         "CAST(round((julianday(expires_at) - julianday(last_synced_at)) * 1440) AS INTEGER) "
                         "FROM target_metrics"),
              (std::vector<std::string>{"13|2|NULL|1|5"}));
    struct Case {
        // An empty object is refused for its first required field. An array is counted against all
        // 12 fields, the two optional ones included.
        json stats;
        std::string answer;
    } cases[] = {
        {json::object(), "invalid args `stats` for command `sync_target_stats`: missing field `total_fotos`"},
        {json::array({1, 2, 3}),
         "invalid args `stats` for command `sync_target_stats`: invalid length 3, expected struct StatsSync with 12 elements"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("sync_target_stats", {{"targetId", "t1"}, {"stats", c.stats}}).json, json(c.answer).dump());
    EXPECT_EQ(call("sync_target_stats", {{"targetId", "x"}, {"stats", stats}}).json,
              db_error("Erro ao sincronizar stats: FOREIGN KEY constraint failed"));
}

// The second call brings another type, another name and no slug, and the row keeps all three
// values of the first.
TEST_F(MediaSyncTest, TargetRowsKeepRealNamesAndSlugs) {
    auto ensure = [](json body) { return call("ensure_target_exists", body); };
    EXPECT_EQ(ensure({{"targetId", "t1"}, {"targetType", "album"}, {"targetName", "Festa"}, {"slug", "festa"}}).json, "null");
    EXPECT_EQ(ensure({{"targetId", "t1"}, {"targetType", "evento"}, {"targetName", "Álbum Novo"}}).json, "null");
    EXPECT_EQ(call("get_target_from_cache", {{"targetId", "t1"}}).json,
              R"({"id":"t1","type":"album","name":"Festa","slug":"festa"})");
    // An unknown target is a successful null, so callers have to tell it from a found row.
    EXPECT_EQ(call("get_target_from_cache", {{"targetId", "nada"}}).json, "null");
    auto bad = ensure({{"targetId", "t2"}, {"targetType", "events"}, {"targetName", "X"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.json, db_error("Erro ao criar/atualizar target: CHECK constraint failed: type IN ('album', 'evento')"));
}

// Photos are stored with or without their extension, and the existence test has to find both
// forms. The rows are inserted out of order to show that the listing sorts them.
TEST_F(MediaSyncTest, CachedMediaListAndTheExistenceTest) {
    insert_target("t1", "album", "Festa");
    exec_sql("INSERT INTO target_midias (target_id, file_name, folder_id, media_type, file_size, synced_at) VALUES "
             "('t1', 'IMG_0001', 0, 'photo', NULL, '2024-01-01 00:00:00'),"
             "('t1', 'b.mp4', 5, 'video', 99, '2024-01-01 00:00:00'),"
             "('t1', 'A.JPG', -1, 'photo', NULL, '2024-01-01 00:00:00')");
    EXPECT_EQ(call("get_target_midias", {{"targetId", "t1"}}).json,
              R"([{"target_id":"t1","file_name":"A.JPG","file_size":null,"folder_id":-1,"media_type":"photo","synced_at":"2024-01-01 00:00:00"},)"
              R"({"target_id":"t1","file_name":"IMG_0001","file_size":null,"folder_id":0,"media_type":"photo","synced_at":"2024-01-01 00:00:00"},)"
              R"({"target_id":"t1","file_name":"b.mp4","file_size":99,"folder_id":5,"media_type":"video","synced_at":"2024-01-01 00:00:00"}])");
    // A target without media, even an unknown one, lists as an empty array and not as null.
    EXPECT_EQ(call("get_target_midias", {{"targetId", "nada"}}).json, "[]");

    // A directory in front of the name is dropped, and IMG_0001.JPG also matches the stored
    // IMG_0001. One extension at most is taken off, so IMG_0001.jpeg.x finds nothing, and case
    // counts. A missing or null folder means folder 0, which is why b.mp4 needs its folder 5. Here
    // -1 is a folder of its own and is not treated as the root.
    struct Case {
        json body;
        std::string answer;
    } cases[] = {
        {{{"fileName", "IMG_0001.JPG"}}, "true"},
        {{{"fileName", "dir\\IMG_0001.JPG"}, {"folderId", 0}}, "true"},
        {{{"fileName", "img_0001.jpg"}}, "false"},
        {{{"fileName", "IMG_0001.jpeg.x"}}, "false"},
        {{{"fileName", "b.mp4"}}, "false"},
        {{{"fileName", "b.mp4"}, {"folderId", 5}}, "true"},
        {{{"fileName", "A.JPG"}, {"folderId", -1}}, "true"},
        {{{"fileName", "A.JPG"}, {"folderId", nullptr}}, "false"},
    };
    // The case is copied because the target id, the same for all of them, is added to its body.
    for (auto c : cases) {
        c.body["targetId"] = "t1";
        auto r = call("file_exists_in_target", c.body);
        EXPECT_TRUE(r.ok) << c.body.dump();
        EXPECT_EQ(r.json, c.answer) << c.body.dump();
    }
}

// With the pool dropped, even the photo page command, which could ask the service, stops at the
// missing database. The empty photo and video lists are refused too, so having nothing to write
// does not skip the check.
TEST(MediaSignedOut, EveryCommandAnswersTheLoginText) {
    rt::Runtime runtime(2, 2);
    ipc::set_command_executor(runtime.executor());
    db::clear_db_pool();
    const std::string no_db = db_error("Database não inicializado. Faça login primeiro.");
    std::pair<std::string, json> cases[] = {
        {"sync_target_photos", {{"targetId", "t"}, {"photos", json::array()}}},
        {"sync_target_videos", {{"targetId", "t"}, {"videos", json::array()}}},
        {"ensure_target_exists", {{"targetId", "t"}, {"targetType", "album"}, {"targetName", "n"}}},
        {"get_target_from_cache", {{"targetId", "t"}}},
        {"get_target_midias", {{"targetId", "t"}}},
        {"file_exists_in_target", {{"targetId", "t"}, {"fileName", "a"}}},
        {"get_cached_photos_page", {{"targetId", "t"}, {"targetType", "album"}, {"page", 1}, {"perPage", 10}}},
    };
    for (const auto& [name, body] : cases) EXPECT_EQ(call(name, body).json, no_db) << name;
}

}  // namespace
}  // namespace orvane::sync_test
