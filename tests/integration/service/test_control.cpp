/*
 * Exercises the service's test-control routes, through which a test scripts faults, holds answers,
 * reads the request log and changes settings. The usual pattern is to install a fault with a
 * control call, send an ordinary request that matches it, and check what came back. Control calls
 * go to the API address even when the fault is meant for the storage server. They are not recorded
 * in the request log, so log checks see just the requests under test. Tests that count or poll
 * entries reset the log first, because the fixture's own sign-ins are in it.
 */
#include <chrono>
#include <future>

#include "fixture.hpp"
#include "tests/support/eventually.hpp"

namespace orvane::service::testing {
namespace {

using ControlTest = ServiceTest;

// Sends no token, since the control routes work without one. A null body means no body and no
// Content-Type, which differs from sending an empty object.
Reply control(ServiceTest& t, const std::string& method, const std::string& path,
              const json& body = nullptr) {
    Call c;
    c.method = method;
    c.url = t.service->api_url() + path;
    if (!body.is_null()) {
        c.headers = {"Content-Type: application/json"};
        c.body = body.dump();
    }
    return send(c);
}

TEST_F(ControlTest, ScriptedAnswersReplaceTheHandlerForTheirCount) {
    auto album = album_of(alice_id);
    ASSERT_EQ(control(*this, "POST", "/__control/faults",
                      json{{"path", "/uploads/url-pre-assinada"},
                           {"times", 2},
                           {"status", 503},
                           {"body", "temporariamente indisponível"},
                           {"headers", {{"Retry-After", "7"}, {"X-Request-ID", "req-42"}}}})
                  .status,
              200);
    json ask{{"album", album}, {"arquivo", "f.jpg"}, {"tipo", "image/jpeg"}};
    for (int i = 0; i < 2; ++i) {
        auto r = post_json("/uploads/url-pre-assinada", ask, alice);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "temporariamente indisponível");
        EXPECT_EQ(r.header("Retry-After"), "7");
        EXPECT_EQ(r.header("X-Request-ID"), "req-42");
    }
    // The two scripted answers are used up, so the third request reaches the real handler and
    // succeeds.
    EXPECT_EQ(post_json("/uploads/url-pre-assinada", ask, alice).status, 200);

    // An envelope with success false under a 200 status.
    control(*this, "POST", "/__control/faults",
            json{{"path", "/uploads/sign-part"},
                 {"status", 200},
                 {"body", {{"success", false}, {"data", {{"url", "x"}}}}}});
    auto env = post_json("/uploads/sign-part",
                         json{{"key", "k"}, {"partNumber", 1}, {"uploadId", "u"}}, alice);
    EXPECT_EQ(env.status, 200);
    EXPECT_EQ(env.json()["success"], false);
}

// The page calls the web service from its own origin: a scripted answer it cannot read would
// reach it as a network failure instead of the status under test.
TEST_F(ControlTest, ScriptedAnswersCarryTheCrossOriginHeaders) {
    // Two uses, one for each origin in the loop below.
    control(*this, "POST", "/__control/faults",
            json{{"method", "GET"}, {"path", "/user"}, {"times", 2}, {"status", 401}, {"body", "{}"}});
    struct Case {
        std::string origin;
        std::string allowed;
    } cases[] = {{"http://127.0.0.1:5173", "http://127.0.0.1:5173"}, {"https://evil.example", ""}};
    for (auto& c : cases) {
        Call call;
        call.url = url("/user");
        call.headers = auth(alice);
        call.headers.push_back("Origin: " + c.origin);
        auto r = send(call);
        EXPECT_EQ(r.status, 401) << c.origin;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allowed) << c.origin;
        // Expected for both origins: the answer depends on Origin, so a cache must not reuse one
        // origin's answer for another.
        EXPECT_EQ(r.header("Vary"), "Origin") << c.origin;
    }
}

TEST_F(ControlTest, HeadersCutBodiesAndClosedConnections) {
    auto album = album_of(alice_id);
    auto file = make_file("c.jpg", 4000);
    // Obtained before any fault is installed, so the address itself is genuine.
    auto address = presigned("album", album, "c.jpg", alice);
    // An ETag header overlaid on the store's real answer.
    control(*this, "POST", "/__control/faults",
            json{{"server", "storage"},
                 {"method", "PUT"},
                 {"path", "/" + service->bucket() + "/*"},
                 {"headers", {{"ETag", "\"forced\""}}}});
    auto put = put_file(address, file);
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.header("ETag"), "\"forced\"");
    // The object is in the store, so the real upload ran and the fault replaced just the header.
    EXPECT_TRUE(service->store().head(service->bucket(), "uploads/" + album + "/c.jpg"));

    control(*this, "POST", "/__control/faults", json{{"path", "/user"}, {"cut_body", 5}});
    auto cut = get("/user", alice);
    // The transfer breaks after five bytes. curl reports an error, but the bytes already delivered
    // stay in the body.
    EXPECT_FALSE(cut.error.empty());
    EXPECT_EQ(cut.body.size(), 5u);

    control(*this, "POST", "/__control/faults", json{{"path", "/user"}, {"close", true}});
    auto closed = get("/user", alice);
    EXPECT_FALSE(closed.error.empty());
    // The connection closed before a status line, so the status keeps its initial 0.
    EXPECT_EQ(closed.status, 0);

    control(*this, "POST", "/__control/faults", json{{"path", "/user"}, {"delay_ms", 50}});
    // A delay alone changes the timing, not the answer: the real handler still replies, both
    // times.
    EXPECT_EQ(get("/user", alice).status, 200);
    EXPECT_EQ(get("/user", alice).status, 200);

    // A fault needs a path, and the path must be a string; otherwise it is refused when installed
    // instead of silently matching nothing.
    EXPECT_EQ(control(*this, "POST", "/__control/faults", json{{"status", 500}}).status, 400);
    EXPECT_EQ(control(*this, "POST", "/__control/faults", json{{"path", 5}}).status, 400);
}

// A request the service has recorded has reached its fault: an answer not held would follow it.
bool reached_service(ServiceTest& t, const std::string& path) {
    // Polls the log from the calling thread while the held request waits on another. Any earlier
    // entry for the same path would satisfy it at once, so the log must be reset beforehand.
    return orvane::testing::eventually([&] {
        for (const auto& r : control(t, "GET", "/__control/requests").json())
            if (r.value("path", "") == path) return true;
        return false;
    });
}

TEST_F(ControlTest, HeldAnswersWaitForTheirReleaseOrAReset) {
    using namespace std::chrono_literals;
    control(*this, "POST", "/__control/reset");
    control(*this, "POST", "/__control/faults", json{{"path", "/user"}, {"hold", "h1"}});
    // The request blocks until its release, so it runs on its own thread and leaves this one free
    // to send the release.
    auto held = std::async(std::launch::async, [&] { return get("/user", alice); });
    ASSERT_TRUE(reached_service(*this, "/user"));
    // A timeout is the wanted result here: the request has arrived, yet no answer has come after
    // 300 ms.
    EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
    // Releasing a name that nobody waits on is accepted, but must leave h1 held.
    EXPECT_EQ(control(*this, "POST", "/__control/release", json{{"hold", "h2"}}).status, 200);
    EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(control(*this, "POST", "/__control/release", json{{"hold", "h1"}}).status, 200);
    EXPECT_EQ(held.get().status, 200);

    // Clears the first /user entry too; with it still in the log, the next wait would succeed
    // before the second request arrived.
    control(*this, "POST", "/__control/reset");
    control(*this, "POST", "/__control/faults", json{{"path", "/user"}, {"hold", "h3"}});
    auto reset = std::async(std::launch::async, [&] { return get("/user", alice); });
    ASSERT_TRUE(reached_service(*this, "/user"));
    EXPECT_EQ(reset.wait_for(300ms), std::future_status::timeout);
    // A reset must also let go of answers already being held, or the waiting client would hang
    // until its own timeout.
    control(*this, "POST", "/__control/reset", json::object());
    EXPECT_EQ(reset.get().status, 200);

    // The release is looked up under "hold"; any other key is a bad request.
    EXPECT_EQ(control(*this, "POST", "/__control/release", json{{"name", "h1"}}).status, 400);
}

TEST_F(ControlTest, ScriptedStorageAnswersDoNotBufferLargeBodies) {
    auto address = presigned("album", album_of(alice_id), "big.mp4", alice);
    control(
        *this, "POST", "/__control/faults",
        json{{"server", "storage"},
             {"path", "/" + service->bucket() + "/*"},
             {"status", 403},
             {"body",
              "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>"}});
    // 70u << 20 is 73,400,320 bytes, streamed from disk. The name differs from the one in the
    // address, which doesn't matter because the fault matches any path in the bucket.
    auto r = put_file(address, make_file("large.mp4", 70u << 20));
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("Request has expired"), std::string::npos);
    auto log = control(*this, "GET", "/__control/requests").json();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["server"], "storage");
    // The full size is logged although the answer was scripted, so the body was read to its end
    // and counted.
    EXPECT_EQ(log.back()["body_size"], 70u << 20);
}

TEST_F(ControlTest, RequestLogKeepsFormFieldsInOrderAndCountsConnections) {
    control(*this, "POST", "/__control/reset");
    auto album = album_of(alice_id);
    post_form("/up/salvar-foto",
              {{"arquivo", "x.jpg"},
               {"originalName", "IMG.jpg"},
               {"substituir", "1"},
               {"album", album},
               {"sub", ""}},
              alice);
    auto log = control(*this, "GET", "/__control/requests").json();
    // Just the form post: the album was created without HTTP, and control calls aren't logged.
    ASSERT_EQ(log.size(), 1u);
    auto& entry = log[0];
    EXPECT_EQ(entry["method"], "POST");
    EXPECT_EQ(entry["path"], "/up/salvar-foto");
    EXPECT_EQ(entry["server"], "api");
    // Explicit arrays, because nlohmann::json turns a braced list of string-and-value pairs into
    // an object, which would lose the order being tested.
    auto pair = [](const std::string& k, const std::string& v) { return json::array({k, v}); };
    EXPECT_EQ(entry["form"],
              json::array({pair("arquivo", "x.jpg"), pair("originalName", "IMG.jpg"),
                           pair("substituir", "1"), pair("album", album), pair("sub", "")}));
    EXPECT_TRUE(entry["time_ms"].is_number_integer());
    bool saw_auth = false;
    for (auto& h : entry["headers"])
        if (h[0] == "Authorization") saw_auth = h[1] == "Bearer " + alice;
    EXPECT_TRUE(saw_auth);

    auto counts = control(*this, "GET", "/__control/connections").json();
    // Each send uses a new curl handle and so a new connection. The form post, the log read and
    // this query already make three.
    EXPECT_GE(counts["api"].get<int>(), 3);
    control(*this, "DELETE", "/__control/requests");
    EXPECT_EQ(control(*this, "GET", "/__control/requests").json().size(), 0u);
}

TEST_F(ControlTest, PresignedLifetimeCanBeShortenedForExpiryTests) {
    control(*this, "POST", "/__control/settings", json{{"presign_expires", 1}});
    auto address = presigned("album", album_of(alice_id), "e.jpg", alice);
    // The trailing "&" matters: without it, a lifetime of 10 or 100 seconds would match as well.
    EXPECT_NE(address.find("X-Amz-Expires=1&"), std::string::npos);
}

class WithoutControl : public ServiceTest {
  protected:
    // Runs from SetUp after the fixture has turned control on, so this setting wins.
    void configure(ServiceConfig& c) override { c.test_control = false; }
};

TEST_F(WithoutControl, ControlRoutesDoNotExist) {
    Call c;
    c.method = "POST";
    c.url = url("/__control/faults");
    c.headers = {"Content-Type: application/json"};
    c.body = R"({"path":"/user","status":500})";
    // The same call succeeds without a token when control is on; here it gets the 401 of any
    // unauthenticated request.
    EXPECT_EQ(send(c).status, 401);
    // Had the fault been installed, this would answer 500.
    EXPECT_EQ(get("/user", alice).status, 200);
}

}  // namespace
}  // namespace orvane::service::testing
