// Remote folder trees against a scripted loopback service and a real folder cache database.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "database/schema.hpp"
#include "http/folders/folders.hpp"
#include "http/folders/helpers.hpp"
#include "http/token.hpp"
#include "script_server.hpp"
#include "shared/async/clock.hpp"
#include "shared/records/remote_folders.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace orvane::http::folders {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::ScriptServer;
using json = nlohmann::json;

// A small stand-in for the service's folder endpoints: two trees per target, creation by POST.
class FolderService {
  public:
    // The lock covers the whole request, so a creation and a listing never interleave. The text
    // before "/pastas" selects the tree, and anything after it is the parent id of the new folder.
    // A target without "/pastas" gets a 404.
    Reply handle(const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        auto at = r.target.find("/pastas");
        if (at == std::string::npos) return Reply{404, "Not Found", {}, "no route"};
        std::string tree = r.target.substr(0, at);  // "/api/albuns/123/fotos"
        if (r.method == "GET") {
            json children = json::array();
            // Looking up an unknown tree creates it empty, so a target never seen before answers
            // with a root without children, not with a 404.
            for (const auto& f : trees_[tree]) children.push_back(f);
            return Reply{
                200,
                "OK",
                {},
                json({{"data", {{"id", 1}, {"nome", "raiz"}, {"children", children}}}}).dump()};
        }
        std::optional<std::int64_t> parent;
        // "/pastas" is 7 characters long, so at + 7 is the slash and at + 8 the first digit:
        // ".../fotos/pastas/456" gives parent 456. Without a suffix the parent stays empty. The
        // parent is not checked against the tree.
        if (at + 7 < r.target.size()) parent = std::stoll(r.target.substr(at + 8));
        auto body = json::parse(r.body);
        // Ids rise by one per creation across all trees, starting at 100. Tests rely on this to
        // predict ids and the targets built from them.
        std::int64_t id = next_id_++;
        // Stored folders use name and parent_id while the root and the creation answer use nome,
        // so the reader under test has to accept both spellings.
        json folder = {{"id", id},
                       {"name", body.at("nome")},
                       {"parent_id", parent ? json(*parent) : json(nullptr)}};
        trees_[tree].push_back(folder);
        return Reply{
            201,
            "Created",
            {},
            json({{"success", true}, {"data", {{"id", id}, {"nome", body.at("nome")}}}}).dump()};
    }
    // Seeds a folder exactly as given, with no id assigned, so tests can leave out the id or the
    // parent. It does not advance next_id_.
    void add(const std::string& tree, json folder) {
        std::lock_guard lock(mutex_);
        trees_[tree].push_back(std::move(folder));
    }

  private:
    std::mutex mutex_;
    // Keyed by the target up to "/pastas", for example "/api/albuns/123/fotos", so the photo and
    // video folders of one target are separate trees. Guarded by mutex_, like next_id_.
    std::map<std::string, std::vector<json>> trees_;
    std::int64_t next_id_ = 100;
};

class FoldersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pool is shared by the whole process, so one left from an earlier test is dropped
        // before the sandbox database is opened. The schema has to exist before any test touches
        // the folder cache.
        db::clear_db_pool();
        auto pool = db::init_db_pool(orvane::testing::sandbox() / "orvane.db");
        ASSERT_TRUE(pool) << pool.error();
        auto conn = pool->get();
        ASSERT_TRUE(conn) << conn.error();
        auto schema = db::create_schema(conn->get());
        ASSERT_TRUE(schema) << schema.error();
        clear_token_cache();
        // Requests need a stored token. It goes in after the cache is cleared, as the other order
        // would wipe it. A failed ASSERT anywhere in SetUp makes the framework skip the test body.
        ASSERT_TRUE(store_token("tok"));
    }
    // The address is removed too, since it names a server that lived only as long as its test.
    void TearDown() override {
        db::clear_db_pool();
        ::unsetenv("VITE_API_URL");
        clear_token_cache();
    }
    // Must run before the first request of a test. The base ends in "/api", which is why recorded
    // targets start with that prefix. setenv copies the string, so the temporary may go.
    void point_at(const ScriptServer& server) {
        ::setenv("VITE_API_URL", server.url("/api").c_str(), 1);
    }
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime_.executor(), std::move(task));
    }
    static size_t count(const ScriptServer& s, const std::string& method) {
        size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& r : s.requests()) n += r.method == method;
        return n;
    }

    rt::ManualClock clock_;
    rt::ScopedClock scoped_{clock_};
    rt::Runtime runtime_{2, 2};
};

TEST(FolderHelpers, EndpointsAndMediaKinds) {
    testing::LogCapture logs;
    struct Case {
        std::string type, media;
        std::string endpoint;  // or the error text
        bool warns;
    };
    // Case is ignored in both columns. Only evento and event lead to events: the plural "events"
    // is unknown, falls back to albuns and logs a warning. An unknown media kind is an error
    // instead, so "photos" fails here although "videos" passes.
    const Case cases[] = {
        {"Evento", "fotos", "events/123/fotos/pastas", false},
        {"event", "Photo", "events/123/fotos/pastas", false},
        {"ALBUM", "videos", "albuns/123/videos/pastas", false},
        {"events", "video", "albuns/123/videos/pastas", true},
        {"albuns", "foto", "albuns/123/fotos/pastas", true},
        {"", "foto", "albuns/123/fotos/pastas", true},
        {"album", "photos", "media_type inválido: 'photos' (deve ser 'photo'/'foto' ou 'video')",
         false},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that a warning from one row is not counted in the next.
        logs.clear();
        auto built = build_folders_endpoint("123", c.type, c.media);
        EXPECT_EQ(built ? *built : built.error(), c.endpoint) << c.type << "/" << c.media;
        EXPECT_EQ(logs.with_message("[FoldersAPI] target_type desconhecido, usando albuns").size(),
                  c.warns ? 1u : 0u)
            << c.type;
    }
    // The slash inside the id is escaped, which keeps the id one path segment instead of two.
    EXPECT_EQ(*build_folders_endpoint("a/b", "album", "foto"), "albuns/a%2Fb/fotos/pastas");

    logs.clear();
    // This function is more lenient than the endpoint builder: "photos" is accepted silently here,
    // and an unknown or empty kind becomes photo with one log entry instead of an error.
    EXPECT_EQ(normalize_media_type("photos"), "photo");
    EXPECT_EQ(normalize_media_type("VIDEOS"), "video");
    EXPECT_TRUE(logs.events().empty());
    EXPECT_EQ(normalize_media_type(""), "photo");
    EXPECT_EQ(logs.with_message("[FoldersAPI] Media type desconhecido, usando fallback").size(),
              1u);
}

TEST(FolderHelpers, SplitFolderPath) {
    struct Case {
        std::string path;
        std::string name, parent;  // name empty: failure
    };
    // Empty segments are dropped, so "//a//b/" leaves a and b: the name is b and the parent a. A
    // backslash is an ordinary character, not a separator. A path with no segment left, such as
    // "///", is a failure that quotes the original path.
    const Case cases[] = {
        {"a", "a", ""},       {"a/b/c", "c", "a/b"}, {"//a//b/", "b", "a"},
        {"a\\b", "a\\b", ""}, {"///", "", ""},       {"", "", ""},
    };
    for (const auto& c : cases) {
        auto split = split_folder_path(c.path);
        if (c.name.empty()) {
            ASSERT_FALSE(split) << c.path;
            EXPECT_EQ(split.error(), "Path inválido: " + c.path);
        } else {
            ASSERT_TRUE(split) << c.path;
            EXPECT_EQ(split->first, c.name);
            EXPECT_EQ(split->second, c.parent);
        }
    }
}

TEST_F(FoldersTest, TreeAnswersAndTheirTexts) {
    struct Case {
        std::string name;
        Reply reply;
        std::string result;  // "n:<count>" for a list
        size_t requests;
    };
    // The count covers the children and not the root, so a root alone gives n:0. Only the 502 is
    // repeated: one first try and three retries make 4 requests. Access and 404 answers are final
    // after one, and their texts carry no retry prefix.
    const std::vector<Case> cases = {
        {"wrapped root without children", Reply{200, "OK", {}, R"({"data":{"id":1,"nome":"r"}})"},
         "n:0", 1},
        {"bare root",
         Reply{200, "OK", {}, R"({"id":1,"nome":"r","children":[{"id":8,"nome":"x","id_pai":7}]})"},
         "n:1", 1},
        {"subscription answer",
         Reply{200, "OK", {}, R"({"data":{"is_subscribed":false,"subscription_status":"x"}})"},
         "AccessDenied", 1},
        {"confirmed 404", Reply{404, "Not Found", {}, "Álbum não encontrado"}, "TargetNotFound", 1},
        {"unconfirmed 404", Reply{404, "Not Found", {}, "does not exist"},
         "HTTP 404 Not Found: does not exist", 1},
        {"server error", Reply{502, "Bad Gateway", {}, "x"},
         "Failed after 3 retries (get_photo_folders): HTTP 502 Bad Gateway: x", 4},
    };
    for (const auto& c : cases) {
        // A new server for each case starts the request count from zero; point_at then moves the
        // client over to it.
        ScriptServer server([&](const auto&) { return c.reply; });
        point_at(server);
        auto got = run(fetch_remote_folders("albuns/123/fotos/pastas", "get_photo_folders"));
        EXPECT_EQ(got ? "n:" + std::to_string(got->size()) : got.error(), c.result) << c.name;
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
        EXPECT_EQ(server.requests()[0].target, "/api/albuns/123/fotos/pastas") << c.name;
    }
    // A child without a name fails the whole answer; so does an empty body.
    for (std::string body :
         {std::string(R"({"data":{"id":1,"nome":"r","children":[{"id":2}]}})"), std::string()}) {
        // The parser is called directly, without a server. Its error quotes the whole body at the
        // end, so for the empty body the text simply stops after "Resposta: ".
        auto parsed = parse_folder_tree(body);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().starts_with("JSON parse error: ")) << parsed.error();
        EXPECT_TRUE(parsed.error().ends_with(". Resposta: " + body)) << parsed.error();
    }
    auto bare =
        parse_folder_tree(R"({"id":1,"nome":"r","children":[{"id":8,"nome":"x","id_pai":7}]})");
    ASSERT_TRUE(bare);
    // The parent is 7, taken from the child's own id_pai, although the root that contains it has
    // id 1.
    EXPECT_EQ((*bare)[0], (records::FolderPath{8, "x", "", 7}));
}

TEST_F(FoldersTest, TopLevelSearchMatchesNameAndRoot) {
    FolderService service;
    service.add("/api/albuns/123/fotos", {{"id", 5}, {"name", "Ferias"}, {"parent_id", 3}});
    service.add("/api/albuns/123/fotos", {{"name", "Praia"}});  // first match without id
    service.add("/api/albuns/123/fotos", {{"id", 6}, {"name", "praia"}});
    // A parent_id of 0 counts as having no parent, so this one is a top-level folder, unlike the
    // folder of the same name above it under parent 3.
    service.add("/api/albuns/123/fotos", {{"id", 7}, {"name", "FERIAS"}, {"parent_id", 0}});
    service.add("/api/albuns/123/fotos", {{"id", 9}, {"name", "\xc3\x89poca"}});
    // The handler borrows the service, which is declared first and so outlives the server.
    ScriptServer server([&](const RecordedRequest& r) { return service.handle(r); });
    point_at(server);
    struct Case {
        std::string name;
        std::optional<std::int64_t> id;
    };
    // "ferias" skips id 5, which sits under parent 3, and finds 7. "PRAIA" stops at the first
    // match, which has no id, and does not go on to 6. The accented name finds nothing, because
    // only ASCII letters are compared without regard to case.
    const Case cases[] = {{"ferias", 7},
                          {"PRAIA", std::nullopt},
                          {"\xc3\xa9poca", std::nullopt},
                          {"nada", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(run(find_folder_by_name("123", "album", c.name, "photo", std::nullopt)), c.id)
            << c.name;
}

TEST_F(FoldersTest, SubfolderSearchUsesTheCachedParents) {
    testing::LogCapture logs;
    FolderService service;
    // Both trees hold a folder named Sub, under parent 4 for photos and parent 5 for videos, so a
    // match by name alone would not be enough to tell them apart.
    service.add("/api/albuns/123/fotos", {{"id", 40}, {"name", "Sub"}, {"parent_id", 4}});
    service.add("/api/albuns/123/videos", {{"id", 50}, {"name", "Sub"}, {"parent_id", 5}});
    ScriptServer server([&](const RecordedRequest& r) { return service.handle(r); });
    point_at(server);

    // With no parent in the cache there is nothing to compare a subfolder with, so the search
    // gives up before sending any request.
    EXPECT_EQ(run(find_folder_by_name("123", "album", "Sub", "photo", "Pai")), std::nullopt);
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(logs.with_message(
                      "[FoldersAPI] Nenhum parent_id encontrado no cache para verificar subpasta")
                  .size(),
              1u);

    // Caches Pai with the photo id 4 and no video id.
    ASSERT_TRUE(store::save_folder_to_cache("123", "Pai", "Pai", 4, std::nullopt, std::nullopt,
                                            std::nullopt));
    // The folder matches because its parent_id 4 equals the cached photo id; the name differs only
    // in case.
    EXPECT_EQ(run(find_folder_by_name("123", "album", "sub", "photo", "Pai")), 40);
    EXPECT_EQ(run(find_folder_by_name("123", "album", "sub", "video", "Pai")),
              std::nullopt);                  // no video parent
    EXPECT_EQ(server.requests().size(), 4u);  // both trees each time
}

TEST_F(FoldersTest, CreationPostsUnderTheParent) {
    FolderService service;
    ScriptServer server([&](const RecordedRequest& r) { return service.handle(r); });
    point_at(server);
    // The first argument is the parent id, and it becomes the last segment of the POST target. The
    // service hands out its first id, 100.
    auto id = run(create_folder(456, "123", "album", "photo", "Sub", std::nullopt));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, 100);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);  // the re-check, then the creation
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].target, "/api/albuns/123/fotos/pastas/456");
    EXPECT_EQ(seen[1].body, "{\"nome\":\"Sub\"}");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok");
}

TEST_F(FoldersTest, CreationAnswersAndFailures) {
    struct Case {
        std::string name;
        Reply reply;
        std::string result;  // "id:<n>" or the text
        size_t posts;
    };
    // Each case posts exactly once: neither a success nor one of these failures is tried again.
    // The id counts even when success is false, and data may be an object, a list or missing. An
    // unconfirmed 404 reads "(Unverified)" here, unlike in the listing of folders.
    const std::vector<Case> cases = {
        {"success false still has the id",
         Reply{200, "OK", {}, R"({"success":false,"data":{"id":77,"nome":"x"}})"}, "id:77", 1},
        {"list answer", Reply{200, "OK", {}, R"({"data":[{"id":78,"nome":"x"}]})"}, "id:78", 1},
        {"bare answer", Reply{200, "OK", {}, R"({"id":79,"nome":"x"})"}, "id:79", 1},
        {"unverified 404", Reply{404, "Not Found", {}, "rota"}, "HTTP 404 (Unverified): rota", 1},
        {"confirmed 404", Reply{404, "Not Found", {}, R"({"message":"Album not found"})"},
         "TargetNotFound", 1},
        {"422", Reply{422, "Unprocessable Entity", {}, "nome"},
         "HTTP 422 Unprocessable Entity: nome", 1},
    };
    for (const auto& c : cases) {
        ScriptServer server([&](const RecordedRequest& r) {
            // The re-check before the creation must find no folder of that name, or no POST would
            // be sent; a root without children ensures that.
            if (r.method == "GET") return Reply{200, "OK", {}, R"({"data":{"id":1,"nome":"r"}})"};
            return c.reply;
        });
        point_at(server);
        auto id = run(create_folder(std::nullopt, "9", "evento", "video", "x", std::nullopt));
        EXPECT_EQ(id ? "id:" + std::to_string(*id) : id.error(), c.result) << c.name;
        EXPECT_EQ(count(server, "POST"), c.posts) << c.name;
        // Without a parent the target ends at "pastas", with no id after it.
        EXPECT_EQ(server.requests().back().target, "/api/events/9/videos/pastas") << c.name;
    }
    // An empty data list without a top-level folder: the bare reading's parse error.
    ScriptServer empty([](const RecordedRequest& r) {
        return r.method == "GET" ? Reply{200, "OK", {}, R"({"data":{"id":1,"nome":"r"}})"}
                                 : Reply{200, "OK", {}, R"({"data":[]})"};
    });
    point_at(empty);
    auto id = run(create_folder(std::nullopt, "9", "album", "photo", "x", std::nullopt));
    ASSERT_FALSE(id);
    // The text is searched and not anchored at its start, which leaves room for a prefix; the
    // ending is still pinned to the full answer.
    EXPECT_TRUE(id.error().find("JSON parse error: ") != std::string::npos) << id.error();
    EXPECT_TRUE(id.error().ends_with(". Resposta: {\"data\":[]}")) << id.error();
}

TEST_F(FoldersTest, ConcurrentCreationsOfOneKeyPostOnce) {
    testing::LogCapture logs;
    FolderService service;
    ScriptServer server([&](const RecordedRequest& r) { return service.handle(r); });
    point_at(server);
    auto a = boost::asio::co_spawn(
        runtime_.executor(),
        create_folder(std::nullopt, "123", "album", "photo", "Dup", std::nullopt),
        boost::asio::use_future);
    auto b = boost::asio::co_spawn(
        runtime_.executor(),
        create_folder(std::nullopt, "123", "album", "photo", "Dup", std::nullopt),
        boost::asio::use_future);
    // Either call may win. The other waits for the lock on the key, lists the tree again, finds
    // the folder just created and returns its id. That gives one POST, equal ids and one log
    // entry, whichever came first.
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(*ra, *rb);
    EXPECT_EQ(count(server, "POST"), 1u);
    EXPECT_EQ(logs.with_message("[FoldersAPI] Pasta já existe na API (verificado após lock), "
                                "retornando ID existente")
                  .size(),
              1u);

    // The other media kind is another key and another tree.
    auto video = run(create_folder(std::nullopt, "123", "album", "video", "Dup", std::nullopt));
    ASSERT_TRUE(video);
    // The service numbers folders across all trees, so a separate creation must show a different
    // id.
    EXPECT_NE(*video, *ra);
    EXPECT_EQ(count(server, "POST"), 2u);
}

TEST_F(FoldersTest, WalkCreatesParentsFirstAndCachesEachLevel) {
    FolderService service;
    ScriptServer server([&](const RecordedRequest& r) { return service.handle(r); });
    point_at(server);
    auto id = run(ensure_folder_hierarchy("123", "album", "a/b/c", "photo"));
    ASSERT_TRUE(id) << id.error();
    std::vector<std::string> posts;
    // The listings made between creations are left out; the order of the POSTs is kept.
    for (const auto& r : server.requests())
        if (r.method == "POST") posts.push_back(r.target + " " + r.body);
    // Each level is posted under the id its parent just received: a gets 100, b goes to
    // /pastas/100 and gets 101, c goes to /pastas/101 and gets 102. Creating a child before its
    // parent would leave no id to put in the target.
    EXPECT_EQ(posts,
              (std::vector<std::string>{"/api/albuns/123/fotos/pastas {\"nome\":\"a\"}",
                                        "/api/albuns/123/fotos/pastas/100 {\"nome\":\"b\"}",
                                        "/api/albuns/123/fotos/pastas/101 {\"nome\":\"c\"}"}));
    EXPECT_EQ(*id, 102);
    struct Row {
        std::string path;
        std::optional<std::int64_t> id;
    };
    for (const Row& row : {Row{"a", 100}, Row{"a/b", 101}, Row{"a/b/c", 102}}) {
        EXPECT_EQ(store::get_cached_folder_id("123", row.path, "photo").value_or(std::nullopt),
                  row.id)
            << row.path;
        // A failed lookup becomes -1 here, so that it cannot pass for a missing video id. Only a
        // lookup that succeeds and finds no id satisfies the check.
        EXPECT_EQ(store::get_cached_folder_id("123", row.path, "video")
                      .value_or(std::optional<std::int64_t>(-1)),
                  std::nullopt);
    }
    auto rows = store::list_target_folders("123");
    ASSERT_TRUE(rows) << rows.error();
    // Rows are picked by path, so the order in which the list returns them does not matter.
    for (const auto& r : *rows) {
        if (r.local_path == "a/b") {
            EXPECT_EQ(r.nome, "b");
            EXPECT_EQ(r.id_pai_foto, 100);
        }
        if (r.local_path == "a/b/c") {
            EXPECT_EQ(r.id_pai_foto, 101);
        }
    }

    const size_t before = server.requests().size();
    auto again = run(ensure_folder_hierarchy("123", "album", "a/b/c", "photo"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 102);
    // Once every level is cached, a second walk is answered from the database alone, without even
    // a listing.
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(find_cached_folder_id("123", ""), CachedIds{});
    // The photo id comes first and the video id second. The walk ran for photos only, so the
    // second stays empty; an empty path, as above, has neither.
    EXPECT_EQ(find_cached_folder_id("123", "a/b"), (CachedIds{101, std::nullopt}));
}

}  // namespace
}  // namespace orvane::http::folders
