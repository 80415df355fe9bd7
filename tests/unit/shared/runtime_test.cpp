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
    EXPECT_THROW(block_on(runtime.executor(),
                          []() -> Task<int> { co_return co_await run_blocking([]() -> int { throw std::runtime_error("x"); }); }()),
                 std::runtime_error);
}

TEST(Runtime, EscapedExceptionIsReported) {
    Runtime runtime(1, 1);
    std::promise<std::pair<std::string, std::string>> got;
    set_task_failure_hook([&](std::string_view task, std::string_view what) { got.set_value({std::string(task), std::string(what)}); });
    spawn(runtime.executor(), []() -> Task<void> {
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
    EXPECT_EQ(block_on(runtime.executor(), rx2.wait()), std::nullopt);
}

// State touched only on the strand: concurrent callers never race.
class Counter {
public:
    explicit Counter(boost::asio::any_io_executor ex) : mailbox_(ex) {}
    Task<std::expected<int, MailboxClosed>> add(int n) {
        return mailbox_.call([this, n]() -> Task<int> {
            value_ += n;
            co_return value_;
        });
    }
    void close() { mailbox_.close(); }

private:
    Mailbox mailbox_;
    int value_ = 0;
};

TEST(Mailbox, SerialisesMessagesAndRefusesWhenClosed) {
    Runtime runtime(4, 1);
    Counter counter(runtime.executor());
    std::vector<std::future<void>> callers;
    for (int i = 0; i < 200; ++i)
        callers.push_back(boost::asio::co_spawn(runtime.executor(), [&]() -> Task<void> {
            auto r = co_await counter.add(1);
            EXPECT_TRUE(r.has_value());
        }, boost::asio::use_future));
    for (auto& f : callers) f.get();
    EXPECT_EQ(block_on(runtime.executor(), counter.add(0)).value(), 200);
    counter.close();
    EXPECT_FALSE(block_on(runtime.executor(), counter.add(1)).has_value());
}

}  // namespace
}  // namespace orvane::rt
