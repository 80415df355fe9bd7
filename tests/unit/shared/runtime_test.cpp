/*
 * Drives the coroutine runtime and its two channels from the plain test thread. Work enters
 * through block_on, which hands back the task's result or exception, or through spawn, whose
 * outcome has to be observed by a hook, a counter or a reply. The mailbox tests follow a request
 * to the reply sent through the one-shot sender it carries, and show what a waiter sees when that
 * sender is dropped.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <future>
#include <stdexcept>
#include <thread>

#include "shared/async/mailbox.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::rt {
namespace {

TEST(Runtime, RunBlockingLeavesTheWorkerThread) {
    Runtime runtime(1, 1);
    auto ids = block_on(runtime.executor(), []() -> Task<std::pair<std::thread::id, std::thread::id>> {
        auto worker = std::this_thread::get_id();
        auto blocking = co_await run_blocking([] { return std::this_thread::get_id(); });
        EXPECT_EQ(std::this_thread::get_id(), worker);  // resumed where it started
        co_return std::pair{worker, blocking};
    }());
    EXPECT_NE(ids.first, ids.second);
}

TEST(Runtime, RunBlockingRethrows) {
    Runtime runtime(1, 1);
    // The exception is thrown inside run_blocking, passes through co_await into the task and comes
    // out of block_on on the test's thread with its type kept.
    EXPECT_THROW(block_on(runtime.executor(),
                          []() -> Task<int> { co_return co_await run_blocking([]() -> int { throw std::runtime_error("x"); }); }()),
                 std::runtime_error);
}

TEST(Runtime, EscapedExceptionIsReported) {
    Runtime runtime(1, 1);
    std::promise<std::pair<std::string, std::string>> got;
    // Set before the spawn, since the task may fail at once. The hook refers to the local promise,
    // so it is cleared after the wait, before that promise goes away.
    set_task_failure_hook([&](std::string_view task, std::string_view what) { got.set_value({std::string(task), std::string(what)}); });
    spawn(runtime.executor(), []() -> Task<void> {
        // The co_return after the throw makes this lambda a coroutine; without it the exception
        // would leave the call itself, before spawn had a task.
        throw std::runtime_error("falhou");
        co_return;
    }, "tarefa-x");
    auto [task, what] = got.get_future().get();
    set_task_failure_hook(nullptr);
    EXPECT_EQ(task, "tarefa-x");
    EXPECT_EQ(what, "falhou");
}

TEST(Runtime, StopEndsLoopsAndIsIdempotent) {
    auto runtime = std::make_unique<Runtime>(2, 1);
    std::atomic<int> ticks = 0;
    spawn(runtime->executor(), [&]() -> Task<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        for (;;) {
            ++ticks;
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
    }, "loop");
    while (ticks < 3) std::this_thread::yield();
    runtime->stop();
    runtime->stop();
    EXPECT_TRUE(runtime->stopped());
    runtime.reset();
}

TEST(OneShot, DeliversValueOrNothing) {
    Runtime runtime(1, 1);
    auto [tx, rx] = OneShot<int>::make();
    std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
    EXPECT_EQ(block_on(runtime.executor(), rx.wait()), 7);
    t.join();

    auto [tx2, rx2] = OneShot<int>::make();
    { auto dropped = std::move(tx2); }
    // A sender destroyed without sending wakes the waiter with an empty optional; otherwise
    // block_on would have nothing to end its wait.
    EXPECT_EQ(block_on(runtime.executor(), rx2.wait()), std::nullopt);
}

// A counter actor: one task owns the state and handles one message at a time, also across
// its own awaits.
struct Add {
    int n;
    OneShot<int>::Sender reply;
};

Task<void> run_counter(Mailbox<Add>::Receiver rx, std::atomic<int>& in_handler, std::atomic<bool>& overlap) {
    int value = 0;
    while (auto m = co_await rx.receive()) {
        // The count is raised before the await and lowered after it. If another message were taken
        // up in between, it would find 1 here and record the overlap.
        if (in_handler++ > 0) overlap = true;
        co_await run_blocking([] { return 0; });  // an await inside the handler
        value += m->n;
        --in_handler;
        m->reply.send(value);
    }
}

TEST(Mailbox, OneMessageAtATimeAcrossAwaits) {
    Runtime runtime(4, 2);
    auto [tx, rx] = Mailbox<Add>::make();
    std::atomic<int> in_handler = 0;
    std::atomic<bool> overlap = false;
    spawn(runtime.executor(), run_counter(std::move(rx), in_handler, overlap), "counter");
    std::vector<std::future<std::optional<int>>> replies;
    for (int i = 0; i < 200; ++i) {
        auto [rtx, rrx] = OneShot<int>::make();
        ASSERT_TRUE(tx.send(Add{1, std::move(rtx)}));
        replies.push_back(boost::asio::co_spawn(runtime.executor(), rrx.wait(), boost::asio::use_future));
    }
    int max_seen = 0;
    // Every message adds 1 and is answered with the running total, so the replies are 1 to 200 and
    // the largest shows that no addition was lost.
    for (auto& f : replies) max_seen = std::max(max_seen, f.get().value());
    EXPECT_EQ(max_seen, 200);
    EXPECT_FALSE(overlap.load());
}

TEST(Mailbox, ClosedReceiverRefusesAndDropsReplies) {
    Runtime runtime(1, 1);
    auto [tx, rx] = Mailbox<Add>::make();
    auto [rtx, rrx] = OneShot<int>::make();
    // No task reads this mailbox, so the message stays queued until the receiver is destroyed
    // below.
    ASSERT_TRUE(tx.send(Add{1, std::move(rtx)}));
    { auto gone = std::move(rx); }  // the actor's task ended
    EXPECT_TRUE(tx.is_closed());
    auto [rtx2, unused] = OneShot<int>::make();
    EXPECT_FALSE(tx.send(Add{1, std::move(rtx2)}));
    // The queued request's reply sender was dropped: its waiter wakes with nothing.
    EXPECT_EQ(block_on(runtime.executor(), rrx.wait()), std::nullopt);
}

}  // namespace
}  // namespace orvane::rt
