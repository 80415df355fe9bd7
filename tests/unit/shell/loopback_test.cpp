// The loopback transport over real sockets: the embedded files with their fallbacks and policy
// header, admission by launch secret, Host and Origin, command calls and the events socket.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "context/csp.hpp"
#include "interface/dispatcher.hpp"
#include "shared/async/runtime.hpp"
#include "shell/core.hpp"
#include "shell/loopback.hpp"
#include "http_raw.hpp"

namespace orvane::shell {
namespace {

using testing::http_exchange;
using testing::RawConnection;
using testing::RawResponse;

std::atomic<int> g_paused_calls{0};

// The runtime and the command registry are shared by the whole suite, while the Core, the server,
// the port and the secret are new for each test.
class Loopback : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The executor handed over below belongs to this runtime, so it has to live until the last
        // test has ended.
        runtime_ = new rt::Runtime(2, 2);
        ipc::set_command_executor(runtime_->executor());
        ipc::install_commands();
        // Stand-ins under two table names: one that counts its runs, one that fails.
        ipc::registry().sync("is_paused_command", [](ipc::Request&) -> ipc::Answer {
            ++g_paused_calls;
            return ipc::Answer::boolean(false);
        });
        ipc::registry().async("get_queue_stats", [](ipc::Request& req) -> rt::Task<ipc::Answer> {
            // The error repeats the request body, which lets a test see that the body reached the
            // command unchanged.
            co_return ipc::Answer::error(AppError::validation("sem fila: " + req.body()));
        });
    }
    static void TearDownTestSuite() {
        delete runtime_;
        runtime_ = nullptr;
    }

    void SetUp() override {
        core_ = std::make_unique<Core>(context::build_app_context());
        core_->set_api_url("http://127.0.0.1:4321/api");
        // Port 0 lets the system choose a free port, so parallel runs do not collide; the real
        // number is read back from the server.
        auto server = LoopbackServer::start(io_, *core_, "127.0.0.1", 0);
        ASSERT_TRUE(server) << server.error();
        server_ = *server;
        port_ = server_->port();
        std::smatch m;
        // Kept in a named variable because the matches in m point into it. The secret is the
        // second group, the 64 digits after "k=".
        auto address = server_->start_address();
        ASSERT_TRUE(std::regex_match(address, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?k=([0-9a-f]{64}))"))) << address;
        secret_ = m[2];
        host_ = "Host: 127.0.0.1:" + std::to_string(port_);
        cookie_ = "Cookie: orvane_k_" + std::to_string(port_) + "=" + secret_;
        origin_ = "Origin: http://127.0.0.1:" + std::to_string(port_);
        thread_ = std::thread([this] {
            // Without the guard, run() would return as soon as nothing was pending. With it, only
            // io_.stop() ends the thread.
            auto guard = boost::asio::make_work_guard(io_);
            io_.run();
        });
        g_paused_calls = 0;
    }

    // This also runs when SetUp stopped at a failed assertion, so the server may be null and the
    // thread never started. Otherwise the thread must be joined before the members go, since
    // destroying a joinable std::thread ends the process.
    void TearDown() override {
        if (server_) server_->stop();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // Sends no cookie: pages and files are served without the secret. Whatever is given as extra
    // has to begin with its own line break.
    RawResponse get(const std::string& target, const std::string& extra = {}) {
        return http_exchange(port_, "GET " + target + " HTTP/1.1\r\n" + host_ + extra);
    }
    // The headers are the complete set, Host included, so that a case can falsify or leave out any
    // of them.
    RawResponse call(const std::string& name, const std::string& body, const std::string& headers) {
        return http_exchange(port_, "POST /ipc/" + name + " HTTP/1.1\r\n" + headers, body);
    }
    // The admitted form, with the right Host, cookie and Origin.
    RawResponse call(const std::string& name, const std::string& body = "{}") {
        return call(name, body, host_ + "\r\n" + cookie_ + "\r\n" + origin_);
    }

    static inline rt::Runtime* runtime_ = nullptr;
    // Members are destroyed in reverse order, so io_ and core_, both used by the server, outlive
    // the fixture's pointer to it.
    boost::asio::io_context io_;
    std::unique_ptr<Core> core_;
    std::shared_ptr<LoopbackServer> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::string secret_, host_, cookie_, origin_;
};

TEST_F(Loopback, ServesTheEmbeddedFilesWithTheirFallbacksAndPolicy) {
    auto index = get("/");
    ASSERT_EQ(index.status, 200);
    // Expected bodies come from the same table that the server's Core holds, so the test does not
    // depend on the pages' content.
    const auto& table = *core_->context().files;
    EXPECT_EQ(index.body, *table.get_file("/index.html"));
    std::smatch m;
    // The script's name is taken from the page instead of being written here. The backslash before
    // the last quote matters: without it, the bracket and quote together would end the raw string
    // early.
    ASSERT_TRUE(std::regex_search(index.body, m, std::regex(R"(<script type="module"[^>]*src="(/assets/[^"]+\.js)\")")));
    const std::string entry = m[1];

    auto hashes = table.script_hashes_for("/index.html");
    std::vector<std::string> extra{"http://127.0.0.1:4321"};
    // Images of the service's object store: its host on any port.
    std::vector<std::string> img{"http://127.0.0.1:*"};
    const std::string policy =
        context::policy_header(core_->context().security.content_security_policy, hashes, extra, img);

    struct Case {
        std::string target;
        std::string key;
        std::string type;
        bool policy;
    };
    // A path that names no file gets the index page with status 200, even under /assets/ or when
    // only the case differs, and a query does not affect the lookup. The policy header goes with
    // the page and not with the script.
    const Case cases[] = {
        {"/", "/index.html", "text/html", true},
        {"/albums", "/index.html", "text/html", true},
        {"/monitorings", "/index.html", "text/html", true},
        {"/assets/unknown.js", "/index.html", "text/html", true},
        {"/Index.html", "/index.html", "text/html", true},
        {"/index.html?x=1", "/index.html", "text/html", true},
        {entry, entry, "text/javascript", false},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.header("content-type"), c.type) << c.target;
        EXPECT_EQ(r.body, *table.get_file(c.key)) << c.target;
        if (c.policy)
            EXPECT_EQ(r.header("content-security-policy"), policy) << c.target;
        else
            EXPECT_FALSE(r.has("content-security-policy")) << c.target;
    }
    // Every listed hash is the digest of a script's served bytes; the header carries them all.
    EXPECT_NE(policy.find(std::string(hashes.front())), std::string::npos);

    // This answer carries the address given to set_api_url in SetUp, which is how the page learns
    // where the API is.
    auto config = get("/config.json");
    EXPECT_EQ(config.status, 200);
    EXPECT_EQ(config.header("content-type"), "application/json");
    EXPECT_EQ(config.body, R"({"apiUrl":"http://127.0.0.1:4321/api","transport":"loopback"})");

    auto head = http_exchange(port_, "HEAD / HTTP/1.1\r\n" + host_);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD announces the length that GET would send, though no body follows.
    EXPECT_EQ(head.header("content-length"), std::to_string(index.body.size()));
}

TEST_F(Loopback, StartAddressTurnsTheSecretIntoACookie) {
    // The redirect takes the secret out of the visible address once the cookie holds it.
    auto r = get("/?k=" + secret_);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/");
    EXPECT_EQ(r.header("set-cookie"), "orvane_k_" + std::to_string(port_) + "=" + secret_ + "; SameSite=Strict; HttpOnly; Path=/");
    // Only k is removed; the parameters on either side keep their order, so "a=1&k=...&b=2"
    // becomes "a=1&b=2".
    auto deep = get("/albums?a=1&k=" + secret_ + "&b=2");
    EXPECT_EQ(deep.status, 303);
    EXPECT_EQ(deep.header("location"), "/albums?a=1&b=2");

    // An address of another launch, or a bookmark of one: the page, without the cookie, says
    // where the right address is printed; its calls stay refused.
    for (std::string wrong : {std::string("nope"), std::string(secret_.size(), '0'), secret_ + "0", std::string()}) {
        // The values tried are a short text, one of full length, the secret with one character
        // added, and nothing. Each is still removed from the address, so a wrong k does not stay
        // in it.
        auto led = get("/albums?k=" + wrong + "&b=2");
        EXPECT_EQ(led.status, 303) << wrong;
        EXPECT_EQ(led.header("location"), "/albums?b=2") << wrong;
        EXPECT_FALSE(led.has("set-cookie")) << wrong;
    }
    // Right Host and Origin are not enough: without the cookie the call is refused.
    EXPECT_EQ(call("is_paused_command", "{}", host_ + "\r\n" + origin_).status, 403);
    EXPECT_EQ(g_paused_calls, 0);
}

// A secret kept from an earlier start is the one admitted: a page's cookie of that start still
// holds, after the browser restarted too; a new secret is made only when none is given, and its
// cookie lasts the browser's session.
TEST_F(Loopback, AGivenSecretIsTheOneAdmitted) {
    const std::string kept(64, 'c');
    // A second server on the same Core, with its own io_context, runs beside the fixture's, so one
    // server's secret can be tried on the other.
    boost::asio::io_context io;
    auto server = LoopbackServer::start(io, *core_, "127.0.0.1", 0, kept);
    ASSERT_TRUE(server) << server.error();
    const auto port = std::to_string((*server)->port());
    EXPECT_EQ((*server)->start_address(), "http://127.0.0.1:" + port + "/?k=" + kept);
    std::thread runner([&] {
        auto guard = boost::asio::make_work_guard(io);
        io.run();
    });
    const std::string host = "Host: 127.0.0.1:" + port;
    // Sends no Origin header, which is admitted as long as Host and cookie are right.
    auto with = [&](const std::string& secret) {
        return http_exchange((*server)->port(), "POST /ipc/is_paused_command HTTP/1.1\r\n" + host +
                                                    "\r\nCookie: orvane_k_" + port + "=" + secret, "{}")
            .status;
    };
    EXPECT_EQ(with(kept), 200);
    EXPECT_EQ(with(secret_), 403) << "another server's secret";
    // Kept from start to start, its cookie outlives the browser's session.
    auto start = http_exchange((*server)->port(), "GET /?k=" + kept + " HTTP/1.1\r\n" + host);
    // A given secret adds Max-Age, in seconds: 365 days of 86400 make 31536000. The fixture's
    // server, which made its own secret, sends the cookie without it.
    EXPECT_EQ(start.header("set-cookie"),
              "orvane_k_" + port + "=" + kept + "; SameSite=Strict; HttpOnly; Path=/; Max-Age=31536000");
    (*server)->stop();
    // The guard keeps run() going after the server has stopped, so the context is stopped too; the
    // join comes before io leaves scope.
    io.stop();
    runner.join();
    EXPECT_NE(secret_, kept) << "the fixture's server made its own";
}

TEST_F(Loopback, RefusesCallsWithoutSecretOrFromForeignHostAndOriginAndRunsNothing) {
    const std::string port = std::to_string(port_);
    const std::string good_cookie = cookie_;
    struct Case {
        std::string headers;
        int status;
    };
    const Case cases[] = {
        {host_ + "\r\n" + origin_, 403},                                            // no secret
        {host_ + "\r\nCookie: orvane_k_" + port + "=" + std::string(64, 'a'), 403},  // wrong secret
        {host_ + "\r\nCookie: orvane_k_1=" + secret_, 403},                          // another instance's cookie
        {"Host: evil.example:" + port + "\r\n" + good_cookie, 403},                  // rebinding
        {"Host: 127.0.0.1:1\r\n" + good_cookie, 403},
        {"X-None: 1\r\n" + good_cookie, 403},                                        // no Host
        {host_ + "\r\n" + good_cookie + "\r\nOrigin: http://evil.example", 403},
        {host_ + "\r\n" + good_cookie + "\r\nOrigin: null", 403},
        {host_ + "\r\n" + good_cookie + "\r\nOrigin: http://127.0.0.1:1", 403},
    };
    for (const auto& c : cases) {
        auto r = call("is_paused_command", "{}", c.headers);
        EXPECT_EQ(r.status, c.status) << c.headers;
        // Refusals are plain text, unlike command failures, which are JSON.
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    // A 403 alone would not show whether the command had run before the answer was written.
    EXPECT_EQ(g_paused_calls, 0);

    // The same call with the secret from either loopback name.
    const std::string allowed[] = {
        host_ + "\r\n" + good_cookie,
        host_ + "\r\n" + good_cookie + "\r\n" + origin_,
        "Host: localhost:" + port + "\r\n" + good_cookie + "\r\nOrigin: http://localhost:" + port,
        host_ + "\r\nCookie: other=1; orvane_k_" + port + "=" + secret_ + "; more=2",
    };
    for (const auto& h : allowed) {
        auto r = call("is_paused_command", "{}", h);
        EXPECT_EQ(r.status, 200) << h;
        EXPECT_EQ(r.body, "false");
    }
    // One run for each of the four admitted forms: without Origin, with it, under the name
    // localhost, and with the cookie placed between others.
    EXPECT_EQ(g_paused_calls, 4);
}

TEST_F(Loopback, AnswersCommandCallsWithTheirValueOrFailure) {
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string answer;
    };
    // A value answers 200 and a failure 400, both with a JSON body. The command's name is
    // percent-decoded before it is looked up: "plugin%3Afs%7Cwrite_text_file" is refused as
    // "plugin:fs|write_text_file". The last answer uses the delimiter x because its text contains
    // a bracket followed by a quote, which would close a plain raw string.
    const Case cases[] = {
        {"is_paused_command", "{}", 200, "false"},
        {"get_queue_stats", "{\"x\":1}", 400, R"({"Validation":"sem fila: {\"x\":1}"})"},
        {"nope", "{}", 400, R"("Command nope not found")"},
        {"plugin:window|set_title", "{}", 400, R"("Command plugin:window|set_title not allowed by ACL")"},
        {"plugin%3Afs%7Cwrite_text_file", "{}", 400, R"("Command plugin:fs|write_text_file not allowed by ACL")"},
        {"plugin:event|emit", "[1]", 400, R"("invalid args for command plugin:event|emit: expected a JSON object")"},
        {"plugin:dialog|ask", R"({"message":"Apagar?"})", 400, R"x("native dialogs are not available (headless mode)")x"},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
        EXPECT_EQ(r.body, c.answer) << c.name;
    }
    // The secret is right here, so the 405 comes from the method alone.
    auto wrong_method = http_exchange(port_, "GET /ipc/is_paused_command HTTP/1.1\r\n" + host_ + "\r\n" + cookie_);
    EXPECT_EQ(wrong_method.status, 405);
    // Only the first case of the table reached the counting command; the GET did not.
    EXPECT_EQ(g_paused_calls, 1);
}

TEST_F(Loopback, AnswersExpectContinueAfterTheHeadersOnly) {
    RawConnection c(port_);
    const std::string body = R"({"message":"x"})";
    // The body is held back: a server that waited for it before answering would leave the next
    // read_head blocked.
    c.send("POST /ipc/is_paused_command HTTP/1.1\r\n" + host_ + "\r\n" + cookie_ +
           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_TRUE(c.read_head().starts_with("HTTP/1.1 100 Continue")) << "no interim answer before the body";
    c.send(body);
    // Without "Connection: close" the server may keep the connection open, so only the head is
    // read; read_all could wait for a close that does not come.
    auto final_head = testing::parse_response(c.read_head());
    EXPECT_EQ(final_head.status, 200);

    // A refused request gets its 403 in place of the interim answer.
    RawConnection refused(port_);
    refused.send("POST /ipc/is_paused_command HTTP/1.1\r\n" + host_ + "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // The two announced bytes are never sent, so the server must refuse on the headers alone and
    // then close, which is what ends read_all.
    EXPECT_EQ(testing::parse_response(refused.read_all()).status, 403);
    EXPECT_EQ(g_paused_calls, 1);
}

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A blocking websocket client. Its io_context is never run, since the synchronous calls do their
// work on the calling thread.
struct EventClient {
    boost::asio::io_context io;
    websocket::stream<boost::asio::ip::tcp::socket> ws{io};

    // Connects with these headers; the handshake's error, if any.
    beast::error_code open(std::uint16_t port, std::string host, std::string cookie, std::string origin) {
        beast::error_code ec;
        ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return ec;
        // The decorator edits the upgrade request before it is sent. An empty string leaves its
        // header out altogether, which is how a client without a cookie is made.
        ws.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& req) {
            if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
            if (!origin.empty()) req.set(beast::http::field::origin, origin);
        }));
        ws.handshake(host, "/events", ec);
        return ec;
    }
    // Blocks until one whole message has arrived, so a missing event shows as a hang and not as a
    // failed comparison.
    std::string next() {
        beast::flat_buffer b;
        ws.read(b);
        return beast::buffers_to_string(b.data());
    }
};

TEST_F(Loopback, EventsReachEveryAdmittedSocket) {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string cookie = "orvane_k_" + std::to_string(port_) + "=" + secret_;
    const std::string origin = "http://" + host;
    EventClient a, b;
    // The error code counts as true on failure, so a false value means that the handshake
    // succeeded.
    ASSERT_FALSE(a.open(port_, host, cookie, origin));
    ASSERT_FALSE(b.open(port_, "localhost:" + std::to_string(port_), cookie, "http://localhost:" + std::to_string(port_)));

    // Sent only after both handshakes have succeeded, so that both sockets are there to receive
    // it. The payload is JSON text placed in the message as JSON, not as a quoted string.
    core_->emit("tray:stats-updated", R"({"pending":3})");
    EXPECT_EQ(a.next(), R"({"event":"tray:stats-updated","payload":{"pending":3}})");
    EXPECT_EQ(b.next(), R"({"event":"tray:stats-updated","payload":{"pending":3}})");

    // The page's own emit goes to every page, in order after earlier events.
    core_->emit("navigate-to-queue", "");
    auto r = call("plugin:event|emit", R"({"event":"page:hello","payload":[1,"a"]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(a.next(), R"({"event":"navigate-to-queue","payload":null})");
    EXPECT_EQ(a.next(), R"({"event":"page:hello","payload":[1,"a"]})");

    auto first = call("plugin:event|listen", R"({"event":"x","handler":1})");
    auto second = call("plugin:event|listen", R"({"event":"x","handler":2})");
    EXPECT_EQ(first.status, 200);
    // Listening twice to the same event gives two different ids, the later one larger.
    EXPECT_LT(std::stoll(first.body), std::stoll(second.body));
    EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"x","eventId":1})").body, "null");

    struct Refused {
        std::string host, cookie, origin;
    };
    // The same three checks as for calls, one failing in each case: no cookie, a foreign Origin, a
    // foreign Host.
    const Refused refused[] = {
        {host, "", origin},
        {host, cookie, "http://evil.example"},
        {"evil.example:" + std::to_string(port_), cookie, origin},
    };
    for (const auto& c : refused) {
        EventClient x;
        auto ec = x.open(port_, c.host, c.cookie, c.origin);
        EXPECT_TRUE(ec) << c.host << " " << c.origin;
    }
}

TEST_F(Loopback, DialogsAnswerFromTheScriptedStandIn) {
    std::vector<std::pair<std::string, nlohmann::json>> asked;
    core_->set_scripted_dialogs([&](std::string_view command, const nlohmann::json& args) -> nlohmann::json {
        // The callback fills this list while the test is blocked waiting for the answer, and the
        // calls go one after another, so the list is not read and written at once.
        asked.emplace_back(std::string(command), args);
        if (command == "open") return nlohmann::json::array({"/a.jpg", "/b.jpg"});
        if (command == "save") return nullptr;
        return command != "message";
    });
    struct Case {
        std::string name, body;
        int status;
        std::string answer;
    };
    // The open case nests its arguments under "options", while ask, confirm and message take them
    // at the top level.
    const Case cases[] = {
        {"plugin:dialog|ask", R"({"message":"Apagar?","title":"Fila","kind":"warning"})", 200, "true"},
        {"plugin:dialog|confirm", R"({"message":"Cancelar?"})", 200, "true"},
        {"plugin:dialog|message", R"({"message":"Pronto"})", 200, "false"},
        {"plugin:dialog|open", R"({"options":{"multiple":true,"filters":[{"name":"Fotos","extensions":["jpg"]}]}})", 200,
         R"(["/a.jpg","/b.jpg"])"},
        {"plugin:dialog|save", R"({"options":{}})", 200, "null"},
        {"plugin:dialog|ask", R"({"title":"sem texto"})", 400,
         R"("invalid args for command plugin:dialog|ask: missing message")"},
        {"plugin:dialog|open", R"({"options":{"filters":[{"name":"x"}]}})", 400, R"("invalid filter: missing extensions")"},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.body);
        EXPECT_EQ(r.status, c.status) << c.name << " " << c.body;
        EXPECT_EQ(r.body, c.answer) << c.name << " " << c.body;
    }
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[0].first, "ask");
    EXPECT_EQ(asked[0].second["title"], "Fila");
    EXPECT_EQ(asked[3].first, "open");
}

}  // namespace
}  // namespace orvane::shell
