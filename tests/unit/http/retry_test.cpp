// The request retry: attempts, waits on the injectable clock, final texts, events.
#include <gtest/gtest.h>

#include <atomic>

#include "http/client.hpp"
#include "http/frame.hpp"
#include "http/retry.hpp"
#include "script_server.hpp"
#include "support/log_capture.hpp"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ScriptServer;

// The tests read the waits recorded by the fixture's own clock instead of timing anything, so
// growing delays can be checked to the millisecond.
class RetryTest : public ::testing::Test {
  protected:
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime_.executor(), std::move(task));
    }

    // One attempt of a request under the standard frame, as the init collection makes it.
    rt::Task<std::expected<std::string, std::string>> init_collection(std::string url) {
        // The closure holds url by reference. That works because this coroutine's frame owns url
        // and stays suspended here until the last attempt has ended.
        auto out = co_await send_with_retry(
            "init_collection", 3, [&]() -> rt::Task<std::expected<std::string, std::string>> {
                // Request and options are built anew for each attempt because exchange takes them
                // by move; url is copied in, since a later attempt needs it again.
                Request request;
                request.method = "POST";
                request.url = url;
                request.body = "{}";
                FrameOptions options;
                options.send_failure_prefix = "POST /up/init";
                auto done = co_await exchange(api_client(), std::move(request), std::move(options));
                // Only the error's text is passed up, so the retry policy must tell passing
                // failures from final ones by that text alone.
                if (!done) co_return std::unexpected(std::move(done.error().text));
                co_return std::move(*done);
            });
        co_return out;
    }

    // Declaration order matters: scoped_ is built from clock_, and destruction runs in reverse, so
    // runtime_ goes first while the clock still exists.
    rt::ManualClock clock_;
    rt::ScopedClock scoped_{clock_};
    rt::Runtime runtime_{2, 2};
};

TEST_F(RetryTest, ServerErrorsAreTriedFourTimesWithGrowingWaits) {
    testing::LogCapture logs;
    ScriptServer server([](const auto&) {
        return Reply{503, "Service Unavailable", {}, "<body>"};
    });
    auto out = run(init_collection(server.url("/up/init")));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "Failed after 3 retries (init_collection): HTTP 503 Service Unavailable: <body>");
    // A limit of 3 counts retries, not attempts: one first try plus three more. Requests are
    // counted rather than connections, because the server keeps a connection open and several
    // attempts may share it.
    EXPECT_EQ(server.requests().size(), 4u);
    auto sleeps = clock_.sleeps();
    ASSERT_EQ(sleeps.size(), 3u);
    // Each window starts at a base that doubles and ends just below one and a half times that
    // base, which leaves room for jitter: 1000 + 499 = 1499, 2000 + 999 = 2999, 4000 + 1999 =
    // 5999.
    const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> windows[] = {
        {1000ms, 1499ms}, {2000ms, 2999ms}, {4000ms, 5999ms}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GE(sleeps[i], windows[i].first) << i;
        EXPECT_LE(sleeps[i], windows[i].second) << i;
    }
    auto debug =
        logs.with_message("Retry after transient error: HTTP 503 Service Unavailable: <body>");
    auto warn = logs.with_message("Final retry: HTTP 503 Service Unavailable: <body>");
    // Three waits give three events: the first two at the quieter level, and the one before the
    // last attempt as a warning.
    ASSERT_EQ(debug.size(), 2u);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(log::value_text(warn[0].field("retry")->value), "3");
    EXPECT_EQ(log::value_text(warn[0].field("max")->value), "3");
    EXPECT_EQ(log::value_text(warn[0].field("operation")->value), "init_collection");
    // The logged delay must equal the recorded third wait, so the jitter has to be drawn once and
    // used for both.
    EXPECT_EQ(
        std::chrono::milliseconds(std::stoll(log::value_text(warn[0].field("delay_ms")->value))),
        sleeps[2]);
}

TEST_F(RetryTest, UnauthorizedIsNotRetried) {
    testing::LogCapture logs;
    ScriptServer server([](const auto&) { return Reply{401, "Unauthorized", {}, "<body>"}; });
    auto out = run(init_collection(server.url("/up/init")));
    ASSERT_FALSE(out);
    // A final failure comes back with its own text, without the "Failed after" prefix that marks
    // used-up retries.
    EXPECT_EQ(out.error(), "HTTP 401 Unauthorized: <body>");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(clock_.sleeps().empty());
    EXPECT_EQ(
        logs.with_message("[Retry] Erro não-recuperável detectado - aborting sem retry").size(),
        1u);
}

TEST_F(RetryTest, RecoversWhenALaterAttemptSucceeds) {
    // Atomic because the handler runs on the server's connection threads. Calls 1 and 2 get a 502
    // and call 3 the 200, hence two waits.
    std::atomic<int> calls{0};
    ScriptServer server([&](const auto&) {
        return ++calls < 3 ? Reply{502, "Bad Gateway", {}, "x"}
                           : Reply{200, "OK", {}, "{\"status\":\"ok\"}"};
    });
    auto out = run(init_collection(server.url("/up/init")));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "{\"status\":\"ok\"}");
    EXPECT_EQ(clock_.sleeps().size(), 2u);
}

// Scripted attempt texts without a server: the policy alone.
struct Script {
    // Needs at least one entry, as at() throws on an empty list. Once the calls outnumber the
    // entries, the last one repeats: a single text with one retry is returned for both calls.
    std::vector<std::string> failures;  // "" means success
    size_t calls = 0;
    rt::Task<std::expected<int, std::string>> operator()() {
        std::string f = failures.at(std::min(calls, failures.size() - 1));
        ++calls;
        if (f.empty()) co_return 7;
        co_return std::unexpected(f);
    }
};

TEST_F(RetryTest, PolicyTable) {
    struct Case {
        std::string name;
        std::optional<std::string> operation;
        std::uint32_t max;
        std::vector<std::string> failures;
        std::expected<int, std::string> result;
        size_t calls;
        size_t sleeps;
    };
    // With max 0 there is still one call, and with max 1 there are two. A final text ends the run
    // even with retries left: the 403 row stops after one of three. Without an operation name, the
    // parentheses disappear from the message.
    const Case cases[] = {
        {"immediate success", "op", 3, {""}, 7, 1, 0},
        {"target gone", "op", 3, {"TargetNotFound"}, std::unexpected("TargetNotFound"), 1, 0},
        {"no retries allowed",
         "op",
         0,
         {"HTTP 500 Internal Server Error: x"},
         std::unexpected("Failed after 0 retries (op): HTTP 500 Internal Server Error: x"),
         1,
         0},
        {"no operation name",
         std::nullopt,
         1,
         {"error sending request: boom"},
         std::unexpected("Failed after 1 retries: error sending request: boom"),
         2,
         1},
        {"retryable then final",
         "op",
         3,
         {"error sending request: boom", "HTTP 403 Forbidden: no"},
         std::unexpected("HTTP 403 Forbidden: no"),
         2,
         1},
        {"expired signature is retried",
         "op",
         1,
         {"AccessDenied: Request has expired"},
         std::unexpected("Failed after 1 retries (op): AccessDenied: Request has expired"),
         2,
         1},
    };
    for (const auto& c : cases) {
        // All rows share the fixture's clock, so waits left from the previous row would spoil this
        // row's count.
        clock_.clear_sleeps();
        Script script{c.failures};
        // Passed by reference so that the calls are counted in this script; a copy would leave
        // script.calls at 0.
        auto out = run(send_with_retry(c.operation, c.max, std::ref(script)));
        EXPECT_EQ(out, c.result) << c.name;
        EXPECT_EQ(script.calls, c.calls) << c.name;
        EXPECT_EQ(clock_.sleeps().size(), c.sleeps) << c.name;
    }
}

TEST(Jitter, StaysBelowItsBound) {
    // The bound is exclusive: nothing lies below 0, so that throws, and a bound of 1 leaves only
    // 0.
    EXPECT_THROW(sample_jitter(0), std::logic_error);
    EXPECT_EQ(sample_jitter(1), 0u);
    bool saw_high = false, saw_low = false;
    // With even draws each outer tenth is hit once in ten tries, so missing one in 2000 draws is
    // practically impossible.
    for (int i = 0; i < 2000; ++i) {
        auto v = sample_jitter(500);
        ASSERT_LT(v, 500u);
        saw_low |= v < 50;
        saw_high |= v >= 450;
    }
    EXPECT_TRUE(saw_low && saw_high);
    // The index counts from 0 and the base doubles with each step, in line with the wait windows
    // checked above.
    EXPECT_EQ(retry_base_delay_ms(0), 1000u);
    EXPECT_EQ(retry_base_delay_ms(2), 4000u);
    EXPECT_GT(retry_base_delay_ms(200), 0u);  // saturates instead of overflowing
}

}  // namespace
}  // namespace orvane::http
