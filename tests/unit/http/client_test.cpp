// The HTTP clients and the request frame against a real loopback server.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "http/client.hpp"
#include "http/frame.hpp"
#include "http/token.hpp"
#include "script_server.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

namespace orvane::http {
namespace {

namespace asio = boost::asio;
using testing::Reply;
using testing::ScriptServer;

// Only these three fields are set, so headers, timeouts and the streamed-body fields keep the
// defaults of Request. Leaving out the last argument means no body at all, which is different from
// passing an empty string.
Request req(std::string method, std::string url, std::optional<std::string> body = std::nullopt) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

class ClientTest : public ::testing::Test {
  protected:
    // The token cache is cleared both before and after each test, because a token put there by
    // store_token would otherwise carry over into the next test's Authorization header.
    void SetUp() override { clear_token_cache(); }
    void TearDown() override { clear_token_cache(); }

    // Blocks the test thread until the task has finished on runtime_. Locals and temporaries lent
    // to the task therefore stay alive for as long as it runs.
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime_.executor(), std::move(task));
    }

    // Sends `url` on `client`, cancels the await once the server holds the request, then lets
    // the server answer; the request's outcome.
    std::expected<Response, std::string> cancelled_once_arrived(HttpClient& client, const std::string& url,
                                                                std::promise<void>& arrived,
                                                                std::promise<void>& release) {
        asio::cancellation_signal cancel;
        // The slot ties the signal to the spawned coroutine, and use_future turns its result into
        // something the test thread can wait on.
        auto done = asio::co_spawn(runtime_.executor(), client.send(req("GET", url)),
                                   asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        // The server's handler must fulfil this promise, and just once: a promise gives out its
        // future a single time and throws on a second set_value. Cancelling before this point
        // could hit a request that had not yet left the client.
        arrived.get_future().wait();
        // The emit runs on the coroutine's own executor, not on the test thread. Terminal is the
        // type used because a coroutine started by co_spawn reacts to no other type by default.
        asio::post(runtime_.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
        // The outcome is collected while the server still holds its answer, so a normal response
        // cannot win the race. Releasing first would let the request succeed and hide a cancel
        // that did nothing.
        auto out = done.get();
        release.set_value();
        return out;
    }

    rt::ManualClock clock_;  // the token file's pause does not sleep
    // Members are built in this order and destroyed in reverse. The scope refers to clock_, so the
    // clock comes first, and runtime_ comes last so that it is torn down while the clock is still
    // in place.
    rt::ScopedClock scoped_{clock_};
    rt::Runtime runtime_{2, 2};
};

// The url is taken by value so that the coroutine frame owns it; callers pass temporaries that are
// gone before a spawned task gets to run. The client is only borrowed and must outlive the task.
rt::Task<std::expected<Response, std::string>> get(HttpClient& client, std::string url) {
    Request r;
    r.url = std::move(url);
    co_return co_await client.send(std::move(r));
}

TEST_F(ClientTest, RequestsCarryTheNormalisedTokenAndJsonHeaders) {
    ScriptServer server([](const auto&) { return Reply{200, "OK", {}, "{\"ok\":true}"}; });
    // The stored text has outer spaces, a Bearer prefix and quotes. All three must be stripped to
    // leave abc, and the prefix is then put back once, giving "Bearer abc" in the header checked
    // below.
    ASSERT_TRUE(store_token("  Bearer \"abc\"  "));
    auto req = authorized_request("POST", server.url("/up/init"));
    ASSERT_TRUE(req);
    set_json_body(*req, "{\"a\":1}");
    auto answer = run(api_client().send(std::move(*req)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{\"ok\":true}");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/up/init");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer abc");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");
}

TEST_F(ClientTest, SequentialRequestsReuseOneConnection) {
    ScriptServer server([](const auto&) { return Reply{200, "OK", {}, "x"}; });
    for (int i = 0; i < 20; ++i) {
        // Each request ends before the next one starts, so its connection is idle again in time to
        // be reused. That is why 20 requests need only one connection.
        auto answer = run(get(api_client(), server.url("/ping")));
        ASSERT_TRUE(answer) << answer.error();
    }
    EXPECT_EQ(server.requests().size(), 20u);
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(ClientTest, FreshClientsOpenTheirOwnConnection) {
    ScriptServer server([](const auto&) { return Reply{200, "OK", {}, "x"}; });
    for (int i = 0; i < 3; ++i) {
        // The client dies at the end of each pass together with the connections it kept, so three
        // passes give three connections even though the requests never overlap.
        auto client = fresh_client();
        auto answer = run(get(*client, server.url("/list")));
        ASSERT_TRUE(answer) << answer.error();
    }
    EXPECT_EQ(server.connections(), 3u);
}

TEST_F(ClientTest, ConcurrentRequestsAllComplete) {
    ScriptServer server([](const testing::RecordedRequest& r) {
        // The target is echoed as the body, so an answer delivered to the wrong caller shows up as
        // a mismatch.
        return Reply{200, "OK", {}, r.target};
    });
    std::vector<std::future<std::expected<Response, std::string>>> pending;
    // All 32 requests are spawned before any future is waited on, which lets them overlap.
    for (int i = 0; i < 32; ++i)
        pending.push_back(asio::co_spawn(runtime_.executor(),
                                         get(api_client(), server.url(fmt::format("/n/{}", i))),
                                         asio::use_future));
    std::vector<std::string> bodies;
    for (auto& f : pending) {
        auto r = f.get();
        // A failed request puts its error text where the body would be, so the comparison below
        // prints the reason instead of a bare failure.
        bodies.push_back(r ? r->body : r.error());
    }
    ASSERT_EQ(bodies.size(), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(bodies[i], fmt::format("/n/{}", i));
}

// The idle limit counts idle connections only: with more requests running than it allows, one
// that ends keeps its connection for the next request.
TEST_F(ClientTest, ConnectionsInUseDoNotCountAgainstTheIdleLimit) {
    std::atomic<int> holding{0};
    std::promise<void> release;
    // Several handlers wait on the one release, which a plain future does not allow; each copy of
    // the shared future can be waited on by itself.
    auto released = release.get_future().share();
    ScriptServer server([&, released](const testing::RecordedRequest& r) {
        if (r.target == "/hold") {
            ++holding;
            released.wait();
        }
        return Reply{200, "OK", {}, r.target};
    });
    ClientSettings settings;
    settings.max_idle_connections = 1;
    auto client = HttpClient::create(settings);
    ASSERT_TRUE(client) << client.error();
    HttpClient& c = **client;

    std::vector<std::future<std::expected<Response, std::string>>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(
            asio::co_spawn(runtime_.executor(), get(c, server.url("/hold")), asio::use_future));
    // The quick requests may start only once all three holds have reached the server. Otherwise
    // the connection count would depend on timing.
    orvane::testing::eventually([&] { return holding.load() >= 3; });
    ASSERT_EQ(holding.load(), 3);
    // The first quick request opens a fourth connection and leaves it idle; the other four reuse
    // it, so 3 + 1 = 4. If the three busy connections counted against the limit of 1, each quick
    // connection would be closed after use and the total would be 3 + 5 = 8.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(get(c, server.url("/quick"))));
    EXPECT_EQ(server.connections(), 4u) << "the quick requests shared one kept connection";
    // This must come before the futures are read: the held requests get no answer until it
    // happens, and f.get() would block for good.
    release.set_value();
    for (auto& f : held) EXPECT_TRUE(f.get());
}

// Requests dealt over several multi handles, each on its own I/O thread: every answer reaches
// its own caller, each handle keeps its connections for the next request, and a cancel finds
// the transfer on whichever handle took it.
TEST_F(ClientTest, LanesEachKeepTheirConnectionsAndAnswerTheirOwnCallers) {
    std::promise<void> arrived;
    std::promise<void> release;
    auto released = release.get_future().share();
    ScriptServer server([&, released](const testing::RecordedRequest& r) {
        if (r.target == "/hang") {
            arrived.set_value();
            released.wait();
        }
        return Reply{200, "OK", {}, r.target};
    });
    ClientSettings settings;
    settings.lanes = 3;
    auto client = HttpClient::create(settings);
    ASSERT_TRUE(client) << client.error();
    HttpClient& c = **client;

    std::vector<std::future<std::expected<Response, std::string>>> pending;
    for (int i = 0; i < 30; ++i)
        pending.push_back(asio::co_spawn(runtime_.executor(),
                                         get(c, server.url(fmt::format("/n/{}", i))),
                                         asio::use_future));
    for (int i = 0; i < 30; ++i) {
        auto r = pending[i].get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->body, fmt::format("/n/{}", i));
    }
    // How many connections the 30 requests open depends on how far they overlapped, so the number
    // is recorded, not fixed. It is read only after every answer is in.
    const auto opened = c.connections_opened();
    EXPECT_EQ(opened, server.connections());
    // Run one at a time, these nine find idle connections on whichever lane they land, so the
    // count must not move.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(run(get(c, server.url("/again"))));
    EXPECT_EQ(c.connections_opened(), opened) << "each lane reused a connection it kept";

    // Two more requests, so that the one to cancel goes to the third lane.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(get(c, server.url("/turn"))));
    // The 30 and 9 requests before make 39, a multiple of the three lanes, so the turn is back at
    // the first lane. The two extra ones take the first and second, and this one, the 42nd, falls
    // to the third.
    auto out = cancelled_once_arrived(c, server.url("/hang"), arrived, release);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "error sending request: operation cancelled");
}

TEST_F(ClientTest, LargeBodiesWaitForTheServersContinue) {
    ScriptServer server([](const testing::RecordedRequest& r) {
        // Answers with the length received, not the body itself, so the check stays short: 3 *
        // 1024 * 1024 gives "3145728".
        return Reply{200, "OK", {}, std::to_string(r.body.size())};
    });
    Request r;
    r.method = "PUT";
    r.url = server.url("/bucket/key?X-Amz-Signature=s");
    r.body = std::string(3 * 1024 * 1024, 'z');
    auto answer = run(upload_client().send(std::move(r)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, std::to_string(3 * 1024 * 1024));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_TRUE(seen[0].sent_continue);
    EXPECT_EQ(seen[0].header("Content-Type"), "");  // no implicit form type on storage bodies
}

TEST_F(ClientTest, StreamedBodiesArriveWhole) {
    ScriptServer server([](const testing::RecordedRequest& r) {
        return Reply{200, "OK", {}, r.body};
    });
    const std::string payload = "0123456789abcdef";
    Request r;
    r.method = "PUT";
    r.url = server.url("/part");
    std::size_t offset = 0;
    // A body that comes from a callback has no length of its own, so the size must be given beside
    // the reader.
    r.body_size = payload.size();
    r.body_reader = [&](char* buf, std::size_t len) -> std::expected<std::size_t, std::string> {
        // Hands out at most 5 bytes a call, however large the buffer, so the 16 bytes arrive as 5,
        // 5, 5 and 1. After that the remainder is 0, and so is the result. This makes the client
        // put the body together from short reads.
        std::size_t n = std::min<std::size_t>({len, 5, payload.size() - offset});
        std::memcpy(buf, payload.data() + offset, n);
        offset += n;
        return n;
    };
    auto answer = run(upload_client().send(std::move(r)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, payload);
}

TEST_F(ClientTest, FrameTurnsAnswersIntoTheirTexts) {
    struct Case {
        std::string name;
        Reply reply;
        bool ok;
        std::string text;
    };
    // The text column is the body when ok is true and the error text otherwise. The byte 0xFF is
    // not valid UTF-8 and must come back as the three-byte replacement character. A 404 becomes
    // TargetNotFound only when its body says so; any other 404 keeps its status line.
    const std::vector<Case> cases = {
        {"success", Reply{200, "OK", {}, "{\"status\":\"ok\"}"}, true, "{\"status\":\"ok\"}"},
        {"lossy success", Reply{201, "Created", {}, "a\xff"}, true, "a\xEF\xBF\xBD"},
        {"confirmed 404", Reply{404, "Not Found", {}, "{\"message\":\"Álbum não encontrado\"}"},
         false, "TargetNotFound"},
        {"unconfirmed 404", Reply{404, "Not Found", {}, "rota errada"}, false,
         "HTTP 404 Not Found: rota errada"},
        {"401", Reply{401, "Unauthorized", {}, "{\"error\":\"token\"}"}, false,
         "HTTP 401 Unauthorized: {\"error\":\"token\"}"},
        {"500 unreadable body",
         Reply{500, "Internal Server Error", {}, "part", Reply::Mode::CutBody}, false,
         "HTTP 500 Internal Server Error: Unknown error"},
        {"unknown status", Reply{599, "Whatever", {}, "x"}, false,
         "HTTP 599 <unknown status code>: x"},
    };
    ScriptServer server([&](const testing::RecordedRequest& r) {
        // The target is the index of the case, so "/2" picks cases[2]. The loop must go by
        // reference, because the index is worked out from the element's address within the vector.
        for (const auto& c : cases)
            if (r.target == "/" + std::to_string(&c - cases.data())) return c.reply;
        return Reply{500, "Internal Server Error", {}, "unscripted"};
    });
    ASSERT_TRUE(store_token("t"));
    for (size_t i = 0; i < cases.size(); ++i) {
        auto req = authorized_request("POST", server.url("/" + std::to_string(i)));
        ASSERT_TRUE(req);
        // The label given here appears in none of the expected texts: answers with a status are
        // described by that status. It prefixes the text when sending itself fails, as the tests
        // further down show.
        auto out = run(exchange(api_client(), std::move(*req), {"POST /up/init", true}));
        EXPECT_EQ(out.has_value(), cases[i].ok) << cases[i].name;
        EXPECT_EQ(out ? *out : out.error().text, cases[i].text) << cases[i].name;
    }
}

TEST_F(ClientTest, SuccessWithCutBodyIsABodyReadFailure) {
    ScriptServer server([](const auto&) {
        return Reply{200, "OK", {}, "{\"sta", Reply::Mode::CutBody};
    });
    // The temporary client lives until the end of this whole statement, and run blocks inside it,
    // so the borrowed reference stays valid for the exchange.
    auto out = run(exchange(*fresh_client(), req("GET", server.url("/x")), {"GET /x", true}));
    ASSERT_FALSE(out);
    EXPECT_TRUE(
        out.error().text.starts_with("Erro ao ler resposta: error decoding response body: "))
        << out.error().text;
    // A cut body on a 200 must stay open to a retry. On an error status the same cut is no failure
    // of its own, and the text only falls back to "Unknown error".
    EXPECT_FALSE(is_non_retryable_error(out.error().text));
}

TEST_F(ClientTest, KeptHeadersOfAFailedAnswer) {
    ScriptServer server([](const auto&) {
        // The Retry-After value holds bytes outside ASCII and must be read as absent, while the
        // request id beside it is still kept.
        return Reply{429,
                     "Too Many Requests",
                     {{"Retry-After", "caf\xc3\xa9"}, {"X-Request-ID", "req-7"}},
                     "slow"};
    });
    auto out = run(exchange(*fresh_client(), req("GET", server.url("/x")), {"GET /x", true}));
    ASSERT_FALSE(out);
    ASSERT_TRUE(out.error().answer);
    EXPECT_EQ(out.error().answer->retry_after, std::nullopt);
    EXPECT_EQ(out.error().answer->request_id, "req-7");
    EXPECT_EQ(out.error().text, "HTTP 429 Too Many Requests: slow");
}

TEST_F(ClientTest, SendFailuresUseTheClassifiersPhrasesWithoutTheQuery) {
    // A port that was just free: nothing listens there.
    std::string url;
    {
        ScriptServer gone([](const auto&) { return Reply{}; });
        // The url is copied out before the server goes away at the closing brace, leaving a port
        // that refuses connections.
        url = gone.url("/bucket/key?X-Amz-Signature=very-secret&token=abc");
    }
    auto out = run(exchange(*fresh_client(), req("PUT", url, "b"), {"PUT storage", false}));
    ASSERT_FALSE(out);
    // The address without its query, as the client names it.
    const std::string bare = url.substr(0, url.find('?'));
    EXPECT_TRUE(out.error().text.starts_with("PUT storage: error sending request for url (" + bare +
                                             "): Couldn't connect to server"))
        << out.error().text;
    // The query carries the signature, so it must not reach an error text. The address is cut at
    // the question mark, and the rest of the message stays usable.
    EXPECT_EQ(out.error().text.find("very-secret"), std::string::npos);
    EXPECT_FALSE(is_non_retryable_error(out.error().text));
    EXPECT_TRUE(is_expected_error(out.error().text));
}

TEST_F(ClientTest, ClosedWithoutAnswerIsASendFailure) {
    ScriptServer server([](const auto&) {
        return Reply{200, "OK", {}, "", Reply::Mode::CloseWithoutAnswer};
    });
    auto out = run(exchange(*fresh_client(), req("GET", server.url("/x")), {"GET /x", true}));
    ASSERT_FALSE(out);
    // Only the start is compared; what follows the address is left open.
    EXPECT_TRUE(out.error().text.starts_with("GET /x: error sending request for url (" +
                                             server.url("/x") + "): "))
        << out.error().text;
}

TEST_F(ClientTest, TotalTimeOutEndsTheRequest) {
    std::promise<void> release;
    auto released = release.get_future().share();
    ScriptServer server([released](const auto&) {
        released.wait();
        return Reply{200, "OK", {}, "late"};
    });
    Request r = req("GET", server.url("/slow"));
    r.total_timeout = std::chrono::milliseconds(200);
    // The handler answers only after release, so the 200 ms limit is the one thing that can end
    // this request.
    auto out = run(fresh_client()->send(std::move(r)));
    // Released before the assertions, because a failing ASSERT leaves the test at once and the
    // handler would stay blocked.
    release.set_value();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("error sending request for url (" + server.url("/slow") +
                                        "): operation timed out"))
        << out.error();
}

TEST_F(ClientTest, CancellingTheAwaitRemovesTheTransfer) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> arrived;
    ScriptServer server([&, released](const auto&) {
        arrived.set_value();
        released.wait();
        return Reply{200, "OK", {}, "late"};
    });
    auto client = fresh_client();
    auto out = cancelled_once_arrived(*client, server.url("/hang"), arrived, release);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "error sending request: operation cancelled");
}

TEST(LazyClientTest, ConcurrentFirstUsesBuildOnce) {
    testing::LogCapture logs;
    ClientSettings settings;
    LazyClient lazy(settings, "[http::client] Inicializando API client singleton (pool_max=50)",
                    "Falha ao criar API client");
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes its own slot: no lock is needed and the vector
    // never reallocates under the threads. The slots are read only after every join.
    std::vector<HttpClient*> seen(64);
    std::promise<void> go;
    // Holds the threads back until all 64 exist, so that their first calls to get() fall as close
    // together as possible.
    auto start = go.get_future().share();
    for (int i = 0; i < 64; ++i)
        threads.emplace_back([&, i] {
            start.wait();
            seen[i] = &lazy.get();
        });
    go.set_value();
    for (auto& t : threads) t.join();
    // The creation message is logged once per build, so exactly one entry means that 63 callers
    // received the client another thread had built.
    EXPECT_EQ(
        logs.with_message("[http::client] Inicializando API client singleton (pool_max=50)").size(),
        1u);
    for (auto* c : seen) EXPECT_EQ(c, seen[0]);
    EXPECT_EQ(&api_client(), &api_client());
    EXPECT_NE(static_cast<void*>(&api_client()), static_cast<void*>(&upload_client()));
}

}  // namespace
}  // namespace orvane::http
