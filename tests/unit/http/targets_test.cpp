// Media listings against a scripted loopback service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/targets.hpp"
#include "http/token.hpp"
#include "script_server.hpp"
#include "shared/async/clock.hpp"
#include "shared/records/media_listing.hpp"
#include "support/log_capture.hpp"

namespace orvane::http {
namespace {

using testing::Reply;
using testing::ScriptServer;
using json = nlohmann::json;

// Each test runs with the token "tok" stored and one task at a time driven to its end by run().
// The service address comes from the environment, so a test must call point_at() before it asks
// for a listing.
class TargetsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_token_cache();
        // A fatal failure here keeps the test body from running, so no test goes on without the
        // token its Authorization check expects.
        ASSERT_TRUE(store_token("tok"));
    }
    void TearDown() override {
        ::unsetenv("VITE_API_URL");
        // Both the address and the cached token are process-wide and would otherwise reach the
        // next test.
        clear_token_cache();
    }
    // The address ends in a slash on purpose: the targets expected below have a single slash after
    // "/api", so the trailing one must be dropped. Calling it again replaces the earlier server,
    // which the tests that loop over cases rely on.
    void point_at(const ScriptServer& server) {
        ::setenv("VITE_API_URL", server.url("/api/").c_str(), 1);
    }
    // Blocks the test's thread until the task has finished, so the server's record is complete
    // when the checks read it.
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime_.executor(), std::move(task));
    }

    // The order of these three members matters. They are destroyed in reverse, so the run time
    // goes first, then the scope that refers to the clock, then the clock itself. No test advances
    // the clock, even where requests are retried.
    rt::ManualClock clock_;
    rt::ScopedClock scoped_{clock_};
    rt::Runtime runtime_{2, 2};
};

// Names run on from `first`, so names_page(200, 199) holds f200.jpg to f398.jpg. Without
// `last_page` the answer has no "meta" at all, which leaves page size as the only sign of the end.
// The total of 999 matches no expected count, so a listing that trusted it would show up.
std::string names_page(int first, int count, std::optional<int> last_page = std::nullopt) {
    json data = json::array();
    for (int i = 0; i < count; ++i) data.push_back({{"nome", fmt::format("f{}.jpg", first + i)}});
    json page = {{"data", data}};
    if (last_page) page["meta"] = {{"last_page", *last_page}, {"total", 999}};
    return page.dump();
}

// The search is case-sensitive, so "perPage=" is not taken for "page=", and stoi stops at the "&":
// "?page=2&perPage=200" gives 2. The target must carry a page parameter.
int page_of(const std::string& target) {
    auto at = target.find("page=");
    return std::stoi(target.substr(at + 5));
}

TEST(MediaPaths, WordsTemplatesAndEncodedIds) {
    struct Case {
        std::string id, type;
        MediaKind kind;
        std::optional<std::int64_t> folder;
        std::string path;
    };
    // Only the exact word "evento" selects "events"; "Evento" and an empty type fall to "albuns".
    // A folder is appended whenever there is one, even a negative one. The id is encoded as one
    // segment, so its slashes and question mark cannot change the path.
    const Case cases[] = {
        {"55", "album", MediaKind::Photo, 9, "albuns/55/fotos/listar/9"},
        {"7", "evento", MediaKind::Video, std::nullopt, "events/7/videos/listar"},
        {"7", "Evento", MediaKind::Photo, std::nullopt, "albuns/7/fotos/listar"},
        {"7", "", MediaKind::Video, -3, "albuns/7/videos/listar/-3"},
        {"a/../b?x", "evento", MediaKind::Photo, 1, "events/a%2F..%2Fb%3Fx/fotos/listar/1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media_listing_path(c.id, c.type, c.kind, c.folder), c.path);
}

TEST(MediaPrices, CentsRoundHalfAwayAndSaturate) {
    struct Case {
        double in;
        std::int64_t cents;
    };
    // 0.125 is exact in binary, so it gives exactly 12.5 cents and shows the half going away from
    // zero, to 13 or -13. 19.9 is not exact, so cutting off the fraction instead of rounding could
    // lose a cent. Values beyond the integer range stop at its ends, and NaN becomes 0.
    const Case cases[] = {
        {0.125, 13},       {-0.125, -13},      {19.9, 1990}, {0.0, 0},
        {1e30, INT64_MAX}, {-1e30, INT64_MIN}, {NAN, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(price_cents(c.in), c.cents) << c.in;
}

TEST_F(TargetsTest, FolderListingWalksPagesBySize) {
    // A full page of 200 means there may be more; the 199 names of the second page end the walk.
    // That makes 399 names in two requests, with no third request to find an empty page.
    ScriptServer server([](const testing::RecordedRequest& r) {
        return Reply{
            200, "OK", {}, page_of(r.target) == 1 ? names_page(0, 200) : names_page(200, 199)};
    });
    point_at(server);
    auto names = run(get_photos_from_folder("55", "album", 9));
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(names->size(), 399u);
    EXPECT_EQ(names->front(), "f0.jpg");
    EXPECT_EQ(names->back(), "f398.jpg");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/albuns/55/fotos/listar/9?page=1&perPage=200");
    EXPECT_EQ(seen[1].target, "/api/albuns/55/fotos/listar/9?page=2&perPage=200");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(server.connections(), 2u);  // a client of its own per attempt
}

TEST_F(TargetsTest, FolderListingFollowsLastPage) {
    struct Case {
        std::string name;
        std::function<std::string(int)> page;
        size_t requests;
        size_t names;
    };
    // With a usable "meta", last_page decides: three pages of 5 names are all read although each
    // is far below 200. An empty page still ends the walk early, after 2 requests. A null total
    // makes the whole "meta" unusable, so its last_page of 5 is ignored and one short page is
    // enough.
    const std::vector<Case> cases = {
        {"last_page 3, small pages", [](int p) { return names_page(p * 10, 5, 3); }, 3, 15},
        {"last_page 3, empty second page", [](int p) { return names_page(0, p == 2 ? 0 : 5, 3); },
         2, 5},
        {"meta total null: size rule",
         [](int) {
             return json({{"data", json::array({{{"nome", "a"}}})},
                          {"meta", {{"total", nullptr}, {"last_page", 5}}}})
                 .dump();
         },
         1, 1},
        {"unreadable 200th element ends it",
         [](int) {
             json page = json::parse(names_page(0, 199));
             // An element with both name keys cannot be read and is dropped. The size rule counts
             // what is left, so 200 elements with 199 readable names look like a short last page.
             page["data"].push_back({{"nome", "x"}, {"nome_arquivo", "y"}});
             return page.dump();
         },
         1, 199},
    };
    for (const auto& c : cases) {
        // A new server for each case keeps its request count apart from the others. The handler
        // refers to `c`, which outlives the server within the same turn of the loop.
        ScriptServer server([&](const testing::RecordedRequest& r) {
            return Reply{200, "OK", {}, c.page(page_of(r.target))};
        });
        point_at(server);
        auto names = run(get_videos_from_folder("7", "evento", std::nullopt));
        ASSERT_TRUE(names) << c.name << ": " << names.error();
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
        EXPECT_EQ(names->size(), c.names) << c.name;
        EXPECT_TRUE(server.requests()[0].target.starts_with("/api/events/7/videos/listar?page=1"))
            << c.name;
    }
}

TEST_F(TargetsTest, FailedLaterPageDropsEverything) {
    ScriptServer server([](const testing::RecordedRequest& r) {
        return page_of(r.target) == 1 ? Reply{200, "OK", {}, names_page(0, 200)}
                                      : Reply{500, "Internal Server Error", {}, "boom"};
    });
    point_at(server);
    auto names = run(get_photos_from_folder("55", "album", std::nullopt));
    ASSERT_FALSE(names);
    // The error names page 2 and the status but not the body "boom". The 200 names already read
    // from page 1 are not returned.
    EXPECT_EQ(names.error(),
              fmt::format("Failed after 3 retries (get_photos_from_folder): GET {}: status 500 "
                          "Internal Server Error",
                          server.url("/api/albuns/55/fotos/listar?page=2&perPage=200")));
    // One request for page 1, then four for page 2: the first try and three retries. Retrying the
    // whole listing would have asked for page 1 again and made eight.
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(TargetsTest, NotFoundEndsAtOnceWithoutTargetCheck) {
    ScriptServer server([](const auto&) {
        return Reply{404, "Not Found", {}, "{\"message\":\"não encontrado\"}"};
    });
    point_at(server);
    auto page = run(get_videos_page("7", "evento", std::nullopt, 2, 50));
    ASSERT_FALSE(page);
    // A 404 is final: the text lacks the "Failed after 3 retries" prefix, and a single request was
    // made. The message in the answer's body is not passed on.
    EXPECT_EQ(page.error(),
              fmt::format("GET {}: status 404 Not Found",
                          server.url("/api/events/7/videos/listar?page=2&perPage=50")));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(TargetsTest, PageFetchersReadItemsTolerantly) {
    // The wrapped form, with the list and its "meta" inside an outer "data". One bad field drops
    // its element and not the page: a null mini_url, an id written as 12.0 rather than an integer,
    // a price that is not an object. In the last element a null arquivo_url reads as empty, a
    // price without a default as 0, and folder 0 as no folder.
    const json photos = {
        {"success", true},
        {"data",
         {{"data",
           json::array({
               {{"id", 1},
                {"nome", "a.jpg"},
                {"preco", {{"default", 0.125}}},
                {"id_pasta", 4},
                {"capa_album", true}},
               {{"id", 2}, {"mini_url", nullptr}},  // left out
               {{"id", 12.0}},                      // left out
               {{"id", 3}, {"preco", 5}},           // left out
               {{"id", 4}, {"arquivo_url", nullptr}, {"preco", json::object()}, {"id_pasta", 0}},
           })},
          {"meta", {{"total", 42}}}}},
    };
    // The bare form, with the list directly under "data". Here a null arquivo_url drops the
    // element, unlike for photos, and a negative folder reads as none.
    const json videos = {
        {"data", json::array({
                     {{"id", 9},
                      {"nome", "v.mp4"},
                      {"tamanho", 100},
                      {"duracao", 7},
                      {"preco", {{"default", 19.9}}}},
                     {{"id", 10}, {"arquivo_url", nullptr}},  // left out
                     {{"id", 11}, {"id_pasta", -1}},
                 })},
    };
    ScriptServer server([&](const testing::RecordedRequest& r) {
        return Reply{200,
                     "OK",
                     {},
                     r.target.find("/fotos/") != std::string::npos ? photos.dump() : videos.dump()};
    });
    point_at(server);

    auto p = run(get_photos_page("55", "album", 9, 1, 30));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->total, 42);
    ASSERT_EQ(p->items.size(), 2u);
    // The 13 is the price 0.125 in cents, rounded as in the price test.
    EXPECT_EQ(p->items[0], (PhotoSync{1, "a.jpg", "", "", std::nullopt, 13, true, 4, "", ""}));
    EXPECT_EQ(p->items[1],
              (PhotoSync{4, "", "", "", std::nullopt, 0, false, std::nullopt, "", ""}));

    auto v = run(get_videos_page("7", "evento", std::nullopt, 2, 50));
    ASSERT_TRUE(v) << v.error();
    // Without "meta" the total is 0; it is not filled in from the two items kept.
    EXPECT_EQ(v->total, 0);
    ASSERT_EQ(v->items.size(), 2u);
    EXPECT_EQ(v->items[0].preco_cents, 1990);
    EXPECT_EQ(v->items[0].duracao, 7);
    EXPECT_EQ(v->items[1].id_pasta, std::nullopt);
    EXPECT_EQ(server.requests().back().target, "/api/events/7/videos/listar?page=2&perPage=50");
}

TEST_F(TargetsTest, AnswerStructureFailures) {
    struct Case {
        std::string body;
        std::string text;
    };
    // Which text is given depends on the form: "success" true promises a wrapped answer, so first
    // the outer "data" and then the array inside it is missed. Without "success" the bare form is
    // expected, and its array is what is missing.
    const Case cases[] = {
        {"{\"success\":true}", "Estrutura de resposta inválida: falta 'data'"},
        {"{\"success\":true,\"data\":[]}", "Estrutura de resposta inválida: falta 'data' array"},
        {"{\"items\":[]}", "Estrutura de resposta inválida: falta 'data' array"},
    };
    for (const auto& c : cases) {
        ScriptServer server([&](const auto&) { return Reply{200, "OK", {}, c.body}; });
        point_at(server);
        auto page = run(get_photos_page("1", "album", std::nullopt, 1, 10));
        ASSERT_FALSE(page);
        // A wrong structure under status 200 is retried like a server error, hence the prefix that
        // the 404 lacks.
        EXPECT_EQ(page.error(), "Failed after 3 retries (get_photos_page): " + c.text) << c.body;
    }
    // success false with a data array is a bare page.
    ScriptServer bare([](const auto&) {
        return Reply{200, "OK", {}, "{\"success\":false,\"data\":[{\"id\":5}]}"};
    });
    point_at(bare);
    auto page = run(get_photos_page("1", "album", std::nullopt, 1, 10));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->items.size(), 1u);
    // Not JSON.
    ScriptServer garbage([](const auto&) { return Reply{200, "OK", {}, "<html>"}; });
    point_at(garbage);
    auto bad = run(get_photos_page("1", "album", std::nullopt, 1, 10));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed after 3 retries (get_photos_page): Parse JSON: "))
        << bad.error();
}

TEST_F(TargetsTest, PageCapStopsWithAWarning) {
    testing::LogCapture logs;
    ScriptServer server([](const testing::RecordedRequest& r) {
        // A last_page of 20000 lies beyond the cap, so nothing but the cap can end this walk. One
        // name per page makes names and requests the same number.
        return Reply{200, "OK", {}, names_page(page_of(r.target), 1, 20000)};
    });
    point_at(server);
    auto names = run(get_photos_from_folder("5", "album", std::nullopt));
    // Reaching the cap is still a success with the names read so far; the single log line is the
    // only sign that the list may be cut.
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(names->size(), 9999u);
    EXPECT_EQ(server.requests().size(), 9999u);
    EXPECT_EQ(page_of(server.requests().back().target), 9999);
    EXPECT_EQ(
        logs.with_message("[Targets] paginação atingiu o teto defensivo; lista pode estar truncada")
            .size(),
        1u);
}

TEST_F(TargetsTest, FolderMediaRunsBothListings) {
    ScriptServer server([](const testing::RecordedRequest& r) {
        // The handler goes by path and not by arrival, so the test holds in whatever order the two
        // listings ask. A 404 also ends the video listing without retries.
        if (r.target.find("/videos/") != std::string::npos) return Reply{404, "Not Found", {}, "x"};
        return Reply{200, "OK", {}, names_page(0, 3)};
    });
    point_at(server);
    // The folder 11 belongs to the photos; the videos get none, so their path below ends at
    // "listar". Each side has its own result, and the failed videos leave the three photos intact.
    auto [photos, videos] = run(get_folder_media("5", "album", 11, std::nullopt));
    ASSERT_TRUE(photos);
    EXPECT_EQ(photos->size(), 3u);
    ASSERT_FALSE(videos);
    EXPECT_TRUE(videos.error().ends_with(
        "/api/albuns/5/videos/listar?page=1&perPage=200: status 404 Not Found"))
        << videos.error();
}

}  // namespace
}  // namespace orvane::http
