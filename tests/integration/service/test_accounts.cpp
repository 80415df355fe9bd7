/*
 * Checks accounts through the running service: signing in and out, which routes demand a token,
 * what the database keeps, and which origins a browser page may call from. Most checks go over
 * HTTP with the users and tokens from the fixture. The storage check instead opens the service's
 * SQLite file directly, while the service is still running.
 */
#include <sqlite3.h>

#include "crypto.hpp"
#include "fixture.hpp"

namespace orvane::service::testing {
namespace {

// Flattens the whole result set into one string, with "|" after every column, so that a test can
// search all columns at once without knowing the schema. A NULL column adds just the separator.
std::string dump_tables(const std::string& db_path, const char* sql) {
    sqlite3* db = nullptr;
    // Read-only, so the check can't alter the database the live service is using.
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            auto t = sqlite3_column_text(s, i);
            out += t ? reinterpret_cast<const char*>(t) : "";
            out += "|";
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

using AccountTest = ServiceTest;

TEST_F(AccountTest, SignInAnswersTokenAndUserInsideData) {
    auto r =
        post_json("/login", json{{"email", "alice@example.com"}, {"password", "alice-secret"}}, "");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["data"]["token"].get<std::string>().size(), 64u);
    EXPECT_EQ(j["data"]["user"]["email"], "alice@example.com");
    EXPECT_EQ(j["data"]["user"]["nome"], "Alice Souza");
    EXPECT_EQ(j["data"]["user"]["initials"], "AS");
    EXPECT_EQ(j["data"]["user"]["moeda"], "BRL");

    auto user = get("/user", j["data"]["token"].get<std::string>());
    ASSERT_EQ(user.status, 200);
    // Ties the token to the account: the id must be the one returned when the fixture created the
    // user.
    EXPECT_EQ(user.json()["data"]["id"], alice_id);
}

TEST_F(AccountTest, BadSignInsAreRefused) {
    // A wrong password and an unknown address get the same 401, so the status doesn't tell whether
    // an account exists. JSON that parses but has a missing field, a wrong type or no object at
    // all gets 422.
    struct Case {
        json body;
        long status;
    } cases[] = {
        {{{"email", "alice@example.com"}, {"password", "wrong"}}, 401},
        {{{"email", "nobody@example.com"}, {"password", "alice-secret"}}, 401},
        {{{"email", "alice@example.com"}}, 422},
        {{{"email", 5}, {"password", "x"}}, 422},
        {json::array(), 422},
    };
    for (auto& c : cases) {
        auto r = post_json("/login", c.body, "");
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        // The default is true, so an answer that leaves the flag out fails the check too.
        EXPECT_FALSE(r.json().value("success", true));
    }
    Call broken;
    broken.method = "POST";
    broken.url = url("/login");
    broken.headers = {"Content-Type: application/json"};
    // Cut off in the middle of the object. It is sent as raw text because post_json can only
    // produce valid JSON, and it must give 400 rather than 422.
    broken.body = "{\"email\":";
    EXPECT_EQ(send(broken).status, 400);
}

TEST_F(AccountTest, EveryRouteWithoutAValidTokenIs401) {
    // A real album is used, so a 401 can't be confused with the answer for a target that doesn't
    // exist.
    auto album = album_of(alice_id);
    struct Case {
        std::string method, path;
    } cases[] = {
        {"GET", "/user"},
        {"POST", "/logout"},
        {"GET", "/albuns"},
        {"GET", "/albuns/compartilhados"},
        {"GET", "/events/meus-eventos"},
        {"GET", "/events/eventos-participantes"},
        {"GET", "/albuns/" + album},
        {"GET", "/albuns/" + album + "/fotos/pastas"},
        {"GET", "/albuns/" + album + "/fotos/listar?page=1&perPage=10"},
        {"POST", "/up/init"},
        {"POST", "/uploads/url-pre-assinada"},
        {"POST", "/up/salvar-foto"},
        {"POST", "/uploads/salvar-video"},
        {"POST", "/uploads/create-multipart"},
        {"POST", "/uploads/sign-part"},
        {"POST", "/uploads/complete-multipart"},
        {"POST", "/uploads/multipart/abort"},
        {"POST", "/uploader/startup"},
        {"POST", "/albuns"},
        {"POST", "/albuns/" + album + "/clone"},
    };
    // Three ways to be unauthenticated: no header at all, a token of the wrong shape, and one with
    // the 64-character length of a real token that was never issued.
    for (const std::string& token :
         {std::string(), std::string("not-a-token"), std::string(64, 'a')}) {
        for (auto& c : cases) {
            Call call;
            call.method = c.method;
            call.url = url(c.path);
            call.headers = auth(token);
            if (c.method == "POST") {
                call.headers.push_back("Content-Type: application/json");
                // An empty object lacks the fields these routes need, so a 401 shows that the
                // token is checked before the body.
                call.body = "{}";
            }
            auto r = send(call);
            EXPECT_EQ(r.status, 401) << c.method << " " << c.path << " token=" << token;
        }
    }
}

TEST_F(AccountTest, SignOutRevokesOnlyThatToken) {
    auto second = login("alice@example.com", "alice-secret");
    // Two sign-ins must give different tokens, or revoking one would revoke both and the last
    // check would mean nothing.
    ASSERT_NE(second, alice);
    Call out;
    out.method = "POST";
    out.url = url("/logout");
    out.headers = auth(alice);
    ASSERT_EQ(send(out).status, 200);
    EXPECT_EQ(get("/user", alice).status, 401);
    EXPECT_EQ(get("/user", second).status, 200);
}

TEST_F(AccountTest, PasswordsAndTokensAreNotStoredInTheClear) {
    auto db = (orvane::testing::sandbox() / "service-data" / "service.db").string();
    auto users = dump_tables(db, "SELECT * FROM users");
    auto tokens = dump_tables(db, "SELECT * FROM tokens");
    EXPECT_EQ(users.find("alice-secret"), std::string::npos);
    EXPECT_EQ(tokens.find(alice), std::string::npos);
    // The hash must be present. Without this check, an empty dump from a wrong path or a failed
    // query would pass the two searches above.
    EXPECT_NE(tokens.find(orvane::service::sha256_hex(alice)), std::string::npos);
}

TEST_F(AccountTest, CorsAnswersOnlyTheProgramsOwnOrigins) {
    // The last origin starts like a loopback address but belongs to another host, so comparing
    // prefixes is not enough; the port has to be a number up to the end.
    struct Case {
        std::string origin;
        bool allowed;
    } cases[] = {
        {"orvane://app", true},
        {"http://127.0.0.1:5173", true},
        {"http://localhost:1420", true},
        {"https://evil.example", false},
        {"http://127.0.0.1:80.evil.example", false},
    };
    for (auto& c : cases) {
        // The preflight carries no token, as browsers send it without credentials, so it has to be
        // answered before authentication.
        Call pre;
        pre.method = "OPTIONS";
        pre.url = url("/albuns");
        pre.headers = {"Origin: " + c.origin, "Access-Control-Request-Method: GET"};
        auto r = send(pre);
        EXPECT_EQ(r.status, c.allowed ? 204 : 403) << c.origin;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allowed ? c.origin : "") << c.origin;
        if (c.allowed) {
            // Without this permission a browser would refuse to send the bearer token across
            // origins.
            EXPECT_NE(r.header("Access-Control-Allow-Headers").find("Authorization"),
                      std::string::npos);
        }

        Call real;
        real.url = url("/user");
        real.headers = auth(alice);
        real.headers.push_back("Origin: " + c.origin);
        auto g = send(real);
        // A foreign origin still gets 200 on the real request. What changes is the missing allow
        // header, which makes the browser withhold the answer from the page.
        EXPECT_EQ(g.status, 200);
        EXPECT_EQ(g.header("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
    }
}

}  // namespace
}  // namespace orvane::service::testing
