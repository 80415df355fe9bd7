/*
 * Supplies the time and the waits through one replaceable pointer, with the real clock standing in
 * while it is null. The real clock waits on a timer or blocks its thread; the manual one records
 * the wait and moves both of its times forward under one mutex.
 */
#include "shared/async/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

namespace orvane::rt {
namespace asio = boost::asio;

namespace {

class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }
    asio::awaitable<void> sleep_for(Duration d) override {
        // The timer lives in the coroutine's frame, so it lasts across the suspension.
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    }
    void sleep_blocking(Duration d) override { std::this_thread::sleep_for(d); }
};

// Not owned: an installed clock must outlive its installation and every use of a reference got
// from app_clock.
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

Clock& app_clock() {
    // Pairs with the release store in set_app_clock, so a thread that sees the new pointer also
    // sees the clock fully built.
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : real_clock();
}

void set_app_clock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

ManualClock::ManualClock()
    : steady_(std::chrono::steady_clock::now()), system_(std::chrono::system_clock::now()) {}

std::chrono::steady_clock::time_point ManualClock::now() {
    std::lock_guard lock(mutex_);
    return steady_;
}

std::chrono::system_clock::time_point ManualClock::system_now() {
    std::lock_guard lock(mutex_);
    return system_;
}

// The body runs when the result is awaited; merely creating the awaitable records no sleep.
asio::awaitable<void> ManualClock::sleep_for(Duration d) {
    sleep_blocking(d);
    co_return;
}

void ManualClock::sleep_blocking(Duration d) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    steady_ += d;
    // The system clock's tick may be coarser, so the conversion must be explicit and truncates:
    // with 100 ns ticks, a wait of 250 ns adds 200 ns here.
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void ManualClock::advance(Duration d) {
    std::lock_guard lock(mutex_);
    steady_ += d;
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::vector<Clock::Duration> ManualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void ManualClock::clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
}

}  // namespace orvane::rt
