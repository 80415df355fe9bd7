// Media pages and album commands against the reference service.
#include "http/token.hpp"
#include "sync_fixture.hpp"

namespace orvane::sync_test {
namespace {

using PagesTest = LiveCommandTest;
using AlbumsTest = LiveCommandTest;

std::string header_of(const json& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
        std::string k = h[0].get<std::string>();
        // `tolower` is undefined for negative values other than EOF, hence the step through
        // unsigned char.
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (k == name) return h[1].get<std::string>();
    }
    return "<none>";
}

// A null folder or force flag leaves its key out of the body, so the command sees an argument that
// was not given instead of an explicit null.
json page_body(const std::string& album, json folder, int page, int per_page,
               json force = nullptr) {
    json b{{"targetId", album}, {"targetType", "album"}, {"page", page}, {"perPage", per_page}};
    if (!folder.is_null()) b["folderId"] = folder;
    if (!force.is_null()) b["forceRefresh"] = force;
    return b;
}

// Creates the album at the service directly, not through a command, so the local database knows
// nothing of it until a test inserts a target or runs a command.
std::string new_album(const folders_sync_test::LiveService& s) {
    auto r = s.call("POST", "/albuns", json::object());
    return r["data"]["id"].get<std::string>();
}

// The first call finds no rows, fetches one page, stores it and answers from it. The second asks
// for folder 0 and gets the same two photos, which shows that rows fetched for folder -3 are
// stored under the root.
TEST_F(PagesTest, AnEmptyCacheIsFilledFromTheServiceAndThenAnsweredFromTheCache) {
    const auto album = new_album(*service_);
    service_->add_remote_photo(album, "IMG_1.JPG", "");
    service_->add_remote_photo(album, "IMG_2.JPG", "");
    insert_target(album, "album", "Festa de verdade");
    // Drops the requests made while setting up, so the counts below cover the page commands alone.
    service_->clear_requests();

    auto r = call("get_cached_photos_page", page_body(album, -3, 1, 10));
    ASSERT_TRUE(r.ok) << r.json;
    auto answer = json::parse(r.json);
    ASSERT_EQ(answer["items"].size(), 2u) << r.json;
    EXPECT_EQ(answer["total"], 0) << "no statistics cached yet";
    EXPECT_EQ(answer["items"][0].size(), 10u);
    auto listing = api_requests("/albuns/" + album + "/fotos/listar");
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["path"], "/albuns/" + album + "/fotos/listar") << "folder -3 is the root";
    EXPECT_EQ(listing[0]["query"], "page=1&perPage=10");
    // The fetch needs a target row but must leave the name of an existing one as it was.
    EXPECT_EQ(query_text("SELECT name FROM targets WHERE id = '" + album + "'"), "Festa de verdade");

    // Fresh and not empty: no request at all.
    r = call("get_cached_photos_page", page_body(album, 0, 1, 10, false));
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(json::parse(r.json)["items"].size(), 2u);
    // The log was not cleared between the calls, so the count of 1 is still the request of the
    // first.
    EXPECT_EQ(api_requests("/albuns/" + album + "/fotos/listar").size(), 1u);
}

// The one fresh row keeps the cache from counting as empty or stale, yet page 3 of 10 starts after
// 20 rows and finds none. A total of 12 makes that gap suspicious enough for one request. The
// service has no photos either, so the answer stays empty and keeps the total from
// `target_metrics`.
TEST_F(PagesTest, AFreshEmptyPageWithATotalAsksTheServiceOnce) {
    const auto album = new_album(*service_);
    insert_target(album, "album", "Festa");
    exec_sql("INSERT INTO target_midias (target_id, file_name, folder_id, media_type, synced_at) "
             "VALUES ('" + album + "', 'velha.jpg', 0, 'photo', datetime('now'))");
    exec_sql("INSERT INTO target_metrics (target_id, total_fotos) VALUES ('" + album + "', 12)");
    service_->clear_requests();
    auto r = call("get_cached_photos_page", page_body(album, nullptr, 3, 10));
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, R"({"items":[],"total":12})");
    EXPECT_EQ(api_requests("/albuns/" + album + "/fotos/listar").size(), 1u);

    // With total 0 the empty page is answered without asking.
    exec_sql("UPDATE target_metrics SET total_fotos = 0");
    service_->clear_requests();
    EXPECT_EQ(call("get_cached_photos_page", page_body(album, nullptr, 3, 10)).json, R"({"items":[],"total":0})");
    EXPECT_EQ(api_requests("/albuns/").size(), 0u);
}

// The cached row is 16 minutes old, which is past the limit for fresh rows, so the service is
// asked. When that fails the command reports the failure and does not fall back on the old row.
TEST_F(PagesTest, AStaleCacheAndAFailingServiceAnswerNetwork) {
    const auto album = new_album(*service_);
    insert_target(album, "album", "Festa");
    exec_sql("INSERT INTO target_midias (target_id, file_name, folder_id, media_type, synced_at) "
             "VALUES ('" + album + "', 'velha.mp4', 7, 'video', datetime('now', '-16 minutes'))");
    service_->add_fault({{"server", "api"}, {"path", "/albuns/" + album + "/videos/listar*"},
                         {"times", 0}, {"status", 500}, {"body", "quebrou"}});
    auto r = call("get_cached_videos_page", page_body(album, 7, 1, 10));
    EXPECT_FALSE(r.ok);
    auto error = json::parse(r.json);
    ASSERT_TRUE(error.contains("Network")) << r.json;
    // Looks for the status alone, leaving the rest of the wording open.
    EXPECT_NE(error["Network"].get<std::string>().find("500"), std::string::npos) << r.json;
    // Folder 7 becomes the last segment of the path. At least one request is expected, so the test
    // does not depend on how often the command tries.
    EXPECT_GE(api_requests("/albuns/" + album + "/videos/listar/7").size(), 1u);
}

TEST_F(PagesTest, TheTargetRowIsMadeOnlyWhenMissing) {
    const auto album = new_album(*service_);
    auto r = call("get_cached_photos_page", page_body(album, nullptr, 1, 5));
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(query_text("SELECT name || '|' || type FROM targets WHERE id = '" + album + "'"), "Target|album");
    exec_sql("UPDATE targets SET name = 'Nome real', slug = 's' WHERE id = '" + album + "'");
    ASSERT_TRUE(call("get_cached_photos_page", page_body(album, nullptr, 1, 5, true)).ok);
    EXPECT_EQ(query_text("SELECT name || '|' || slug FROM targets WHERE id = '" + album + "'"), "Nome real|s");

    // The type "events" gets through argument reading and is refused by the CHECK of the table, so
    // it comes back as a database error.
    auto bad = call("get_cached_photos_page",
                    json{{"targetId", "x1"}, {"targetType", "events"}, {"page", 1}, {"perPage", 5}});
    EXPECT_EQ(bad.json, db_error("Erro ao criar/atualizar target: CHECK constraint failed: type IN ('album', 'evento')"));
}

// One call has two effects to check: the request as the service received it, and the row in
// `targets`, whose name is the title the service returned.
TEST_F(AlbumsTest, CreateSendsTheBodyAndStoresTheNewAlbum) {
    service_->clear_requests();
    auto r = call("create_album", {{"tipo", 3}});
    ASSERT_TRUE(r.ok) << r.json;
    auto info = json::parse(r.json);
    const std::string id = info["id"].get<std::string>();
    // The expected object is built in order, so the comparison pins the key order and shows that
    // no other field of the service's answer is passed on.
    EXPECT_EQ(r.json, nlohmann::ordered_json({{"id", id}, {"title", info["title"]}, {"slug", info["slug"]}, {"categoria", info["categoria"]}}).dump());
    auto sent = api_requests("/albuns");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["path"], "/albuns");
    EXPECT_EQ(sent[0]["body"], R"({"tipo":3})");
    EXPECT_EQ(header_of(sent[0], "authorization"), "Bearer " + service_->token);
    EXPECT_EQ(header_of(sent[0], "accept"), "application/json");
    EXPECT_EQ(header_of(sent[0], "content-type"), "application/json");
    EXPECT_EQ(query_text("SELECT type || '|' || name || '|' || slug FROM targets WHERE id = '" + id + "'"),
              "album|" + info["title"].get<std::string>() + "|" + info["slug"].get<std::string>());

    service_->clear_requests();
    // A null `tipo` is left out of the body instead of being sent as null.
    ASSERT_TRUE(call("create_album", {{"tipo", nullptr}}).ok);
    EXPECT_EQ(api_requests("/albuns")[0]["body"], "{}");
    // 2147483648 is one above the largest i32, so the call fails while its arguments are read.
    EXPECT_EQ(call("create_album", {{"tipo", 2147483648LL}}).json,
              json("invalid args `tipo` for command `create_album`: invalid value: integer `2147483648`, expected i32").dump());
}

TEST_F(AlbumsTest, CloneSendsTheIdAsOneEncodedSegment) {
    const auto source = new_album(*service_);
    service_->clear_requests();
    auto r = call("clone_album", {{"albumId", source}});
    ASSERT_TRUE(r.ok) << r.json;
    auto info = json::parse(r.json);
    // The clone is a new album with its own id, and that id is the one stored locally.
    EXPECT_NE(info["id"], source);
    auto sent = api_requests("/albuns/" + source + "/clone");
    ASSERT_EQ(sent.size(), 1u);
    // The clone request is a POST with no body, and so it carries no content type.
    EXPECT_EQ(sent[0]["body"], "");
    EXPECT_EQ(header_of(sent[0], "content-type"), "<none>");
    EXPECT_EQ(query_text("SELECT type FROM targets WHERE id = '" + info["id"].get<std::string>() + "'"), "album");

    service_->clear_requests();
    // With its slashes sent as %2F, the whole id stays one path segment. Sent raw, "a/../" could
    // be folded away and the request would clone the source album instead.
    r = call("clone_album", {{"albumId", "a/../" + source}});
    EXPECT_FALSE(r.ok);
    auto all = service_->requests();
    // The log may come as a bare array or inside an object. The conditional yields a temporary,
    // which the const reference keeps alive to the end of the test.
    const json& list = all.is_array() ? all : all.value("requests", json::array());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["raw_path"], "/albuns/a%2F..%2F" + source + "/clone");
    EXPECT_EQ(json::parse(r.json).begin().key(), "Network");
}

// Each case plants one answer and checks the exact text made of it. A 403 has a fixed sentence for
// `clone_evento`, which ignores the body, while `create_album` quotes status and body. A missing
// or null album means an answer without data. An empty body, `album` and `data` together, a
// numeric id, or an album without title and categoria is a decoding error. A null title is
// accepted and unknown fields are ignored.
TEST_F(AlbumsTest, AnswersOfTheServiceBecomeTheirTexts) {
    struct Case {
        std::string command;
        int status;
        std::string body;
        std::string answer;
    } cases[] = {
        {"clone_evento", 403, R"({"message":"não"})",
         R"({"Network":"Erro ao clonar evento: Apenas o dono pode clonar este evento"})"},
        {"create_album", 403, "proibido", R"({"Network":"Erro ao criar álbum: HTTP 403 Forbidden: proibido"})"},
        {"clone_album", 500, "quebrou", R"({"Network":"Erro ao clonar álbum: HTTP 500 Internal Server Error: quebrou"})"},
        {"clone_album", 200, "{}", R"({"Network":"Erro ao clonar álbum: Resposta sem dados do álbum"})"},
        {"clone_album", 200, R"({"album":null})", R"({"Network":"Erro ao clonar álbum: Resposta sem dados do álbum"})"},
        {"clone_album", 200, "",
         R"({"Network":"Erro ao clonar álbum: Erro ao parsear resposta JSON: error decoding response body"})"},
        {"clone_album", 200, R"({"album":{"id":"n1","slug":"s"},"data":{"id":"n1","slug":"s"}})",
         R"({"Network":"Erro ao clonar álbum: Erro ao parsear resposta JSON: error decoding response body"})"},
        {"clone_album", 200, R"({"album":{"id":5,"slug":"s"}})",
         R"({"Network":"Erro ao clonar álbum: Erro ao parsear resposta JSON: error decoding response body"})"},
        {"create_album", 201, R"({"album":{"id":"n1","slug":"s"}})",
         R"({"Network":"Erro ao criar álbum: Erro ao parsear resposta JSON: error decoding response body"})"},
        {"clone_evento", 201, R"({"data":{"id":"e9","slug":"ev","title":null,"categoria":"c","type":"x","extra":1}})",
         R"({"id":"e9","title":null,"slug":"ev","categoria":"c"})"},
    };
    for (const auto& c : cases) {
        // Several cases share a path, so the previous answer has to go before the next is planted.
        service_->clear_faults();
        const std::string path = c.command == "create_album" ? "/albuns"
                                 : c.command == "clone_album" ? "/albuns/src1/clone"
                                                              : "/events/src1/clone";
        service_->add_fault({{"server", "api"}, {"path", path}, {"times", 0}, {"status", c.status}, {"body", c.body}});
        json args = c.command == "create_album" ? json::object()
                    : c.command == "clone_album" ? json{{"albumId", "src1"}}
                                                 : json{{"eventoId", "src1"}};
        auto r = call(c.command, args);
        EXPECT_EQ(r.json, c.answer) << c.command << " " << c.status << " " << c.body;
    }
    // The answer keeps the null title, but the stored row gets "Sem título" as its name.
    EXPECT_EQ(query_text("SELECT type || '|' || name FROM targets WHERE id = 'e9'"), "evento|Sem título");
    // The answers that failed to decode carried the id n1 and must not have left a row.
    EXPECT_EQ(query_text("SELECT COUNT(*) FROM targets WHERE id = 'n1'"), "0");
}

// A request that never reaches the service names its address, as the client's own text has it.
TEST_F(AlbumsTest, ASendFailureNamesTheAddress) {
    ::setenv("API_URL", "http://127.0.0.1:1", 1);
    // `API_URL` belongs to the whole process, so both calls are made before it is put back and the
    // texts are checked afterwards.
    const auto clone = call("clone_evento", {{"eventoId", "e1"}});
    const auto create = call("create_album", json::object());
    ::setenv("API_URL", service_->api_url.c_str(), 1);
    // `rfind` from position 0 is a test for a prefix. What follows the address is the network
    // error's own wording, which the test leaves open.
    EXPECT_EQ(clone.json.rfind(R"({"Network":"Erro ao clonar evento: Erro de rede ao clonar evento: )"
                               R"(error sending request for url (http://127.0.0.1:1/events/e1/clone): )",
                               0),
              0u)
        << clone.json;
    EXPECT_EQ(create.json.rfind(R"({"Network":"Erro ao criar álbum: Erro de rede ao criar álbum: )"
                                R"(error sending request for url (http://127.0.0.1:1/albuns): )",
                                0),
              0u)
        << create.json;
}

// The token is read before anything is sent, so its absence ends the command with no request made.
// The error still comes under "Network", although the cause is a local file.
TEST_F(AlbumsTest, WithoutATokenNothingIsSent) {
    ASSERT_TRUE(http::delete_token());
    service_->clear_requests();
    auto r = call("clone_album", {{"albumId", "x"}});
    EXPECT_EQ(r.json, R"({"Network":"Erro ao clonar álbum: Arquivo de token não encontrado"})");
    EXPECT_EQ(api_requests("/albuns").size(), 0u);
}

// The trigger refuses the insert after the service has already created the album. The caller gets
// a database error, and the new album exists at the service without a local row.
TEST_F(AlbumsTest, AFailedLocalSaveAnswersDatabase) {
    exec_sql("CREATE TRIGGER no_targets BEFORE INSERT ON targets BEGIN SELECT RAISE(ABORT, 'sem espaço'); END;");
    auto r = call("create_album", json::object());
    EXPECT_EQ(r.json, db_error("Erro ao salvar álbum localmente: Erro ao criar/atualizar target: sem espaço"));
}

}  // namespace
}  // namespace orvane::sync_test
