/*
 * Drives the service through its HTTP routes and checks the status and JSON of each reply. Albums
 * and events are seeded for alice and bob with fixture helpers, and memberships are added directly
 * through service->api(), so what a test asserts is how the routes read that state back. The tests
 * go from listing and paging to details, creation, cloning, folders, media pages and deletion, and
 * end with the startup version report. Within a test the order of calls matters, because later
 * requests use ids and counts left by earlier ones.
 */
#include "fixture.hpp"

namespace orvane::service::testing {
namespace {

using TargetTest = ServiceTest;

// Gives each index its own storage name, so 3 becomes "abcdef3.jpg". Distinct names matter because
// registering the same storage name twice in one album answers the first media instead of adding
// another.
std::string fmt_name(int i) {
    return "abcdef" + std::to_string(i) + ".jpg";
}

// Keeps the order of the page, so comparing the result checks sorting as well as content. Both
// lookups are on const json, where operator[] needs the key to exist, so pass a successful page
// reply.
std::vector<std::string> titles(const json& page) {
    std::vector<std::string> out;
    for (auto& t : page["data"]) out.push_back(t["title"].get<std::string>());
    return out;
}

// Each list must show one kind of relation. "Alheia" belongs to bob and alice is no member of it,
// so it must turn up in none of the lists, while the four other targets each belong to exactly
// one.
TEST_F(TargetTest, EachListTabShowsItsOwnTargetsWithAccessMembers) {
    album_of(alice_id, "Própria A");
    auto shared = album_of(bob_id, "Compartilhada");
    service->api().add_member(shared, alice_id, false, std::nullopt);
    album_of(bob_id, "Alheia");
    event_of(alice_id, "Meu Evento");
    auto joined = event_of(bob_id, "Participo");
    // The last two arguments come back below as is_admin and subscription_status, here true and 3.
    service->api().add_member(joined, alice_id, true, 3);

    struct Case {
        std::string path;
        std::vector<std::string> titles;
    } cases[] = {
        {"/albuns", {"Própria A"}},
        {"/albuns/compartilhados", {"Compartilhada"}},
        {"/events/meus-eventos?page=1", {"Meu Evento"}},
        {"/events/eventos-participantes", {"Participo"}},
    };
    for (auto& c : cases) {
        auto r = get(c.path, alice);
        // Stops the test on an error reply, so the checks below do not read fields from a body
        // that has none.
        ASSERT_EQ(r.status, 200) << c.path;
        auto j = r.json();
        EXPECT_TRUE(j["success"].get<bool>());
        EXPECT_EQ(titles(j), c.titles) << c.path;
        EXPECT_EQ(j["meta"]["total"], c.titles.size());
        for (auto key : {"current_page", "last_page", "per_page"})
            EXPECT_TRUE(j["meta"].contains(key));
    }
    // Taking element 0 relies on the loop above having found one row in this list.
    auto own = get("/albuns", alice).json()["data"][0];
    EXPECT_EQ(own["is_owner"], true);
    auto sh = get("/albuns/compartilhados", alice).json()["data"][0];
    EXPECT_EQ(sh["is_owner"], false);
    EXPECT_EQ(sh["is_subscribed"], true);
    auto ev = get("/events/eventos-participantes", alice).json()["data"][0];
    EXPECT_EQ(ev["is_admin"], true);
    EXPECT_EQ(ev["subscription_status"], 3);
    // Checks the shape alone: the start date is an object with a "default" entry, not a plain
    // string.
    EXPECT_TRUE(ev["data_inicio"].contains("default"));
}

// Five titles at two per page sort into Aniversário and Batizado, then the two Carnaval albums,
// then Desfile. Page 3 therefore holds one row, last_page is 3 and total stays 5 whatever the page
// size.
TEST_F(TargetTest, PagingOrderSearchAndFilters) {
    for (auto t : {"Carnaval", "Aniversário", "Batizado", "Carnaval de rua", "Desfile"})
        album_of(alice_id, t);
    auto p1 = get("/albuns?page=1&perPage=2&order=titulo_asc", alice).json();
    auto p3 = get("/albuns?page=3&perPage=2&order=titulo_asc", alice).json();
    EXPECT_EQ(titles(p1), (std::vector<std::string>{"Aniversário", "Batizado"}));
    EXPECT_EQ(titles(p3), (std::vector<std::string>{"Desfile"}));
    EXPECT_EQ(p1["meta"]["last_page"], 3);
    EXPECT_EQ(p1["meta"]["total"], 5);
    EXPECT_EQ(titles(get("/albuns?order=titulo_desc&perPage=1", alice).json()),
              (std::vector<std::string>{"Desfile"}));
    // The search ignores case and matches part of a title, so CARNAVAL finds both "Carnaval" and
    // "Carnaval de rua".
    EXPECT_EQ(titles(get("/albuns?search=CARNAVAL&order=titulo_asc", alice).json()),
              (std::vector<std::string>{"Carnaval", "Carnaval de rua"}));
    // A valid filter value that matches nothing gives an empty page with total 0, unlike the
    // non-numeric value below, which is refused with 422.
    EXPECT_EQ(get("/albuns?status=0", alice).json()["meta"]["total"], 0);
    // Sort keys come from a fixed list; anything else is refused, not spliced into SQL.
    EXPECT_EQ(get("/albuns?order=title;DROP%20TABLE%20targets", alice).status, 422);
    EXPECT_EQ(get("/albuns?status=x", alice).status, 422);
    // Run after the refused sort key, this shows that the five albums are still there and that
    // earlier filters do not carry over to a plain request.
    EXPECT_EQ(get("/albuns", alice).json()["meta"]["total"], 5);
}

// Without paging parameters all 30 albums come back at once. Naming a page turns paging on with a
// default size of 24, so page 1 has 24 rows and the other 6 make last_page 2.
TEST_F(TargetTest, TheFullListHasNoPageLimit) {
    for (int i = 0; i < 30; ++i) album_of(alice_id, "Álbum " + std::to_string(i));
    EXPECT_EQ(get("/albuns", alice).json()["data"].size(), 30u);
    auto first = get("/albuns?page=1", alice).json();
    EXPECT_EQ(first["data"].size(), 24u);
    EXPECT_EQ(first["meta"]["last_page"], 2);
}

TEST_F(TargetTest, DetailsStatisticsAndNotFoundForms) {
    auto album = album_of(alice_id, "Detalhe");
    auto event = event_of(alice_id, "Evento Detalhe");
    auto a = get("/albuns/" + album, alice).json();
    EXPECT_EQ(a["data"]["id"], album);  // albums inside data
    auto e = get("/events/" + event, alice).json();
    EXPECT_EQ(e["id"], event);  // events bare
    // An album without sales still has every figure, formatted as zero in reais, so a reader of
    // the reply needs no special case for missing totals.
    auto stats = get("/albuns/" + album + "/estatisticas", alice).json()["data"];
    for (auto key : {"venda_total_album", "venda_total_album_geral", "ticket_medio"})
        EXPECT_EQ(stats[key]["formatted"], "R$ 0,00") << key;
    EXPECT_EQ(stats["total_fotos"], 0);
    EXPECT_EQ(stats["has_comissao"], false);

    // Covers a stranger's album, an unknown id, ids used as the wrong kind of target, and folder
    // or video routes below a stranger's target. All must answer alike, so alice cannot tell a
    // target she may not see from one that does not exist.
    struct Case {
        std::string path;
    } cases[] = {{"/albuns/" + album_of(bob_id)},
                 {"/albuns/nope"},
                 {"/events/" + album},
                 {"/albuns/" + event},
                 {"/albuns/" + album_of(bob_id) + "/fotos/pastas"},
                 {"/events/" + event_of(bob_id) + "/videos/listar"}};
    for (auto& c : cases) {
        auto r = get(c.path, alice);
        EXPECT_EQ(r.status, 404) << c.path;
        EXPECT_NE(r.json()["message"].get<std::string>().find("não encontrado"), std::string::npos)
            << c.path;
    }
}

// The field tipo may be left out, but when present it must be a JSON number: 0 is accepted and the
// string "0" gets 422.
TEST_F(TargetTest, CreateAndCloneAnswerTheNewTarget) {
    auto created = post_json("/albuns", json{{"tipo", 0}}, alice);
    ASSERT_EQ(created.status, 201) << created.body;
    auto data = created.json()["data"];
    for (auto key : {"id", "slug"}) EXPECT_TRUE(data[key].is_string()) << key;
    EXPECT_EQ(post_json("/albuns", json{{"tipo", "0"}}, alice).status, 422);
    EXPECT_EQ(post_json("/albuns", json::object(), alice).status, 201);

    // Builds a folder inside a folder, because a copy of top-level folders alone would not show
    // whether cloning keeps the nesting.
    auto source = album_of(alice_id, "Original");
    auto parent = post_json("/albuns/" + source + "/fotos/pastas", json{{"nome", "Dia 1"}}, alice)
                      .json()["data"]["id"];
    post_json("/albuns/" + source + "/fotos/pastas/" + std::to_string(parent.get<int>()),
              json{{"nome", "Manhã"}}, alice);

    auto clone = post_json("/albuns/" + source + "/clone", json::object(), alice);
    ASSERT_EQ(clone.status, 201) << clone.body;
    auto copy = clone.json()["album"];
    EXPECT_NE(copy["id"], source);
    EXPECT_EQ(copy["title"], "Original (cópia)");
    // The children form one flat list with the parent before its subfolder, so index 1 is the
    // nested folder. Its full path shows that the copy is linked to the copied parent.
    auto tree = get("/albuns/" + copy["id"].get<std::string>() + "/fotos/pastas", alice).json();
    ASSERT_EQ(tree["data"]["children"].size(), 2u);
    EXPECT_EQ(tree["data"]["children"][1]["path"], "Dia 1/Manhã");

    // Only the owner clones: a member gets 403, a stranger 404.
    auto shared = album_of(bob_id, "Do Bob");
    service->api().add_member(shared, alice_id, false, std::nullopt);
    EXPECT_EQ(post_json("/albuns/" + shared + "/clone", json::object(), alice).status, 403);
    EXPECT_EQ(post_json("/albuns/" + album_of(bob_id) + "/clone", json::object(), alice).status,
              404);
    auto event = event_of(alice_id, "Festa");
    auto ec = post_json("/events/" + event + "/clone", json::object(), alice);
    ASSERT_EQ(ec.status, 201);
    // A cloned event is also answered under the key "album"; its type field is what tells it
    // apart.
    EXPECT_EQ(ec.json()["album"]["type"], "evento");
}

TEST_F(TargetTest, AnEncodedSlashStaysInsideItsPathSegment) {
    auto source = album_of(alice_id, "Original");
    // An encoded "/" is part of the id: "<id>%2Fclone" is one segment, never the clone address.
    EXPECT_EQ(post_json("/albuns/a%2F..%2F" + source + "/clone", json::object(), alice).status, 404);
    EXPECT_EQ(post_json("/albuns/" + source + "%2Fclone", json::object(), alice).status, 404);
    // The control case: the same source clones with a plain slash, so the two 404 answers above
    // come from the encoding and not from the album.
    EXPECT_EQ(post_json("/albuns/" + source + "/clone", json::object(), alice).status, 201);
}

// Photo and video folders are kept apart. Each tree is answered as a flat children list in which
// parent_id and path carry the nesting.
TEST_F(TargetTest, FoldersFormTwoFlatTreesPerTarget) {
    auto album = album_of(alice_id, "Pastas");
    auto base = "/albuns/" + album;
    auto top = post_json(base + "/fotos/pastas", json{{"nome", "Cerimônia"}}, alice);
    ASSERT_EQ(top.status, 201) << top.body;
    auto top_id = top.json()["data"]["id"].get<std::int64_t>();
    EXPECT_TRUE(top.json()["data"]["id_pai"].is_null());
    EXPECT_EQ(top.json()["data"]["nome"], "Cerimônia");

    auto sub = post_json(base + "/fotos/pastas/" + std::to_string(top_id),
                         json{{"nome", "Entrada"}}, alice);
    ASSERT_EQ(sub.status, 201);
    EXPECT_EQ(sub.json()["data"]["id_pai"], top_id);
    // The same name again under the same parent is the same folder.
    auto again = post_json(base + "/fotos/pastas/" + std::to_string(top_id),
                           json{{"nome", "entrada"}}, alice);
    // The second request spells the name "entrada", so matching under one parent ignores case and
    // answers the existing id.
    EXPECT_EQ(again.json()["data"]["id"], sub.json()["data"]["id"]);

    // The field nomes takes one folder name per line. The trailing newline adds no empty folder,
    // so this text makes two, and the reply's data is an array instead of a single object.
    auto bulk = post_json(base + "/videos/pastas", json{{"nomes", "Clipes\nMaking of\n"}}, alice);
    ASSERT_EQ(bulk.status, 201);
    ASSERT_TRUE(bulk.json()["data"].is_array());
    EXPECT_EQ(bulk.json()["data"].size(), 2u);
    EXPECT_EQ(bulk.json()["data"][0]["tipo"], 2);

    auto photos = get(base + "/fotos/pastas", alice).json()["data"];
    // The root is no stored folder and answers with id 0, yet folders directly below it have a
    // null parent_id, not 0.
    EXPECT_EQ(photos["id"], 0);
    ASSERT_EQ(photos["children"].size(), 2u);
    // Compares the whole object, so an added or renamed key fails here too.
    EXPECT_EQ(
        photos["children"][0],
        (json{
            {"id", top_id}, {"name", "Cerimônia"}, {"path", "Cerimônia"}, {"parent_id", nullptr}}));
    EXPECT_EQ(photos["children"][1]["path"], "Cerimônia/Entrada");
    EXPECT_EQ(photos["children"][1]["parent_id"], top_id);
    // Each tree holds two folders; if the kinds were mixed, this count would be 4.
    EXPECT_EQ(get(base + "/videos/pastas", alice).json()["data"]["children"].size(), 2u);

    // Bad names, a missing name and unusable parents all get 422, including the unknown parent
    // 999999, where a 404 might seem natural.
    struct Case {
        std::string path;
        json body;
    } bad[] = {
        {base + "/fotos/pastas", json{{"nome", ""}}},
        {base + "/fotos/pastas", json{{"nome", "a/b"}}},
        {base + "/fotos/pastas", json::object()},
        {base + "/fotos/pastas/999999", json{{"nome", "x"}}},
        // A photo folder is not a parent in the video tree.
        {base + "/videos/pastas/" + std::to_string(top_id), json{{"nome", "x"}}},
    };
    for (auto& c : bad) {
        auto r = post_json(c.path, c.body, alice);
        EXPECT_EQ(r.status, 422) << c.path << " " << c.body.dump();
        // Never a "not found" wording, which the program would read as a vanished target.
        EXPECT_EQ(r.body.find("encontrad"), std::string::npos);
    }
}

// Five uploads are split by index: 0 to 2 go into the folder, 3 and 4 to the root through an empty
// sub.
TEST_F(TargetTest, MediaPagesAndDeletion) {
    auto album = album_of(alice_id, "Mídias");
    auto folder = post_json("/albuns/" + album + "/fotos/pastas", json{{"nome", "F"}}, alice)
                      .json()["data"]["id"]
                      .get<std::int64_t>();
    auto file = make_file("m.jpg", 500);
    for (int i = 0; i < 5; ++i) {
        auto storage = fmt_name(i);
        // The bytes must be stored before registration, which is refused for a file that storage
        // does not have.
        ASSERT_EQ(put_file(presigned("album", album, storage, alice), file).status, 200);
        auto reg = post_form("/up/salvar-foto",
                             {{"arquivo", storage},
                              {"originalName", "IMG_" + std::to_string(i) + ".jpg"},
                              {"substituir", "0"},
                              {"album", album},
                              {"sub", i < 3 ? std::to_string(folder) : ""}},
                             alice);
        ASSERT_EQ(reg.status, 200) << reg.body;
    }
    // The folder has three files, so page 2 at two per page holds just IMG_2.jpg.
    auto in_folder =
        get("/albuns/" + album + "/fotos/listar/" + std::to_string(folder) + "?page=2&perPage=2",
            alice)
            .json();
    ASSERT_EQ(in_folder["data"].size(), 1u);
    EXPECT_EQ(in_folder["data"][0]["nome"], "IMG_2.jpg");
    EXPECT_EQ(in_folder["data"][0]["id_pasta"], folder);
    EXPECT_EQ(in_folder["meta"]["last_page"], 2);
    // Listing without a folder id means the root and not the whole album: the total is 2, not 5.
    // Folder id 0 below gives the same.
    EXPECT_EQ(
        get("/albuns/" + album + "/fotos/listar?page=1&perPage=200", alice).json()["meta"]["total"],
        2);
    EXPECT_EQ(get("/albuns/" + album + "/fotos/listar/0", alice).json()["meta"]["total"], 2);

    auto root = get("/albuns/" + album + "/fotos/listar", alice).json()["data"];
    // The delete route is given its ids as strings, so the numeric id is turned into text first.
    std::string id = std::to_string(root[0]["id"].get<std::int64_t>());
    // Only the owner or an admin deletes.
    service->api().add_member(album, bob_id, false, std::nullopt);
    EXPECT_EQ(post_json("/albuns/" + album + "/midias/excluir", json{{"fotos", {id}}}, bob).status,
              403);
    EXPECT_EQ(
        post_json("/albuns/" + album + "/midias/excluir", json{{"fotos", {"x1"}}}, alice).status,
        422);
    // Removes one of the two root files, so the root listing afterwards must have a total of 1.
    auto del = post_json("/albuns/" + album + "/midias/excluir",
                         json{{"fotos", {id}}, {"videos", json::array()}}, alice);
    ASSERT_EQ(del.status, 200);
    EXPECT_EQ(del.json()["data"]["deleted"], 1);
    EXPECT_EQ(get("/albuns/" + album + "/fotos/listar", alice).json()["meta"]["total"], 1);
    // Naming nothing to delete is accepted and answers 200.
    EXPECT_EQ(post_json("/albuns/" + album + "/midias/excluir", json::object(), alice).status, 200);
}

// 2.4.9 must update and 2.5.0 need not, though a newer version is on offer. 10.0.0 shows that
// parts compare as numbers, since as text "10" would sort before "2". The "-beta" suffix changes
// nothing, and an unreadable version raises neither flag, so it never locks a client out.
TEST_F(TargetTest, StartupReportAnswersTheVersionVerdict) {
    struct Case {
        std::string version;
        bool required, available;
    } cases[] = {{"2.6.2", false, false},  {"2.5.0", false, true},      {"2.4.9", true, true},
                 {"10.0.0", false, false}, {"2.5.0-beta", false, true}, {"garbage", false, false}};
    for (auto& c : cases) {
        json report{
            {"app_version", c.version},
            {"system_info",
             {{"os", "linux"}, {"os_version", nullptr}, {"arch", "x86_64"}, {"hostname", "h"}}},
            {"metrics", json::object()}};
        auto r = post_json("/uploader/startup", report, alice);
        ASSERT_EQ(r.status, 200) << r.body;
        auto j = r.json();
        EXPECT_TRUE(j["success"].is_boolean());
        EXPECT_TRUE(j["message"].is_string());
        auto v = j["version_info"];
        EXPECT_EQ(v["update_required"], c.required) << c.version;
        EXPECT_EQ(v["update_available"], c.available) << c.version;
        for (auto key : {"min_version", "recommended_version", "latest_version", "force_update",
                         "store_url", "release_notes", "feature_flags"})
            EXPECT_TRUE(v.contains(key)) << key;
    }
    // A report whose metrics is a number, and which has no version, is refused instead of getting
    // a verdict.
    EXPECT_EQ(post_json("/uploader/startup", json{{"metrics", 1}}, alice).status, 422);
}

}  // namespace
}  // namespace orvane::service::testing
