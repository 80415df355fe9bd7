// A value that is settled once and that any number of tasks can wait for; a task that waits
// after it was settled gets it at once. Waiting suspends the task, never the thread.
#pragma once

#include <boost/asio/async_result.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "shared/async/runtime.hpp"
#include "shared/async/waker.hpp"

namespace orvane::rt {

template <class T>
class Settled {
public:
    Settled() = default;
    Settled(const Settled&) = delete;
    Settled& operator=(const Settled&) = delete;

    // The first value stays; a later one is ignored.
    void set(T value) {
        std::vector<std::move_only_function<void()>> wake;
        {
            std::lock_guard lock(mutex_);
            if (value_) return;
            value_.emplace(std::move(value));
            wake.swap(waiters_);
        }
        for (auto& w : wake) w();
    }

    Task<T> wait() {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                std::unique_lock lock(mutex_);
                if (value_) {
                    lock.unlock();
                    waker(std::move(handler))();
                    return;
                }
                waiters_.emplace_back(waker(std::move(handler)));
            },
            asio::use_awaitable);
        std::lock_guard lock(mutex_);
        co_return *value_;
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
    std::vector<std::move_only_function<void()>> waiters_;
};

}  // namespace orvane::rt
