// The one injectable clock and sleeper: code that waits or reads the time takes it from here,
// so tests can check intervals without sleeping.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <vector>

namespace orvane::rt {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual std::chrono::system_clock::time_point system_now() = 0;
    // Waits without holding a thread of the run time.
    virtual boost::asio::awaitable<void> sleep_for(Duration d) = 0;
    // For code that already runs on the blocking pool.
    virtual void sleep_blocking(Duration d) = 0;
};

// The real clock.
Clock& real_clock();

// The clock the program uses; tests may replace it (nullptr restores the real one).
Clock& app_clock();
void set_app_clock(Clock* clock);

// A clock whose sleeps return at once and move its time forward; it records every wait.
class ManualClock final : public Clock {
public:
    ManualClock();
    std::chrono::steady_clock::time_point now() override;
    std::chrono::system_clock::time_point system_now() override;
    boost::asio::awaitable<void> sleep_for(Duration d) override;
    void sleep_blocking(Duration d) override;

    void advance(Duration d);
    std::vector<Duration> sleeps() const;
    void clear_sleeps();

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point steady_;
    std::chrono::system_clock::time_point system_;
    std::vector<Duration> sleeps_;
};

// Installs a clock for the lifetime of the guard.
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock) { set_app_clock(&clock); }
    ~ScopedClock() { set_app_clock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace orvane::rt
