// A counting semaphore for tasks: waiting suspends the task, never the thread.
#pragma once

#include <boost/asio/async_result.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "shared/async/runtime.hpp"
#include "shared/async/waker.hpp"

namespace orvane::rt {

// Keeps a count of free permits and a queue of suspended tasks under one mutex. acquire() takes a
// free permit or queues a waker, and releasing or dropping a Permit leads to give_back(), which
// hands it to the front waiter or, with nobody queued, raises the count. A Permit holds a plain
// pointer to its semaphore, so the semaphore must outlive it.
class AsyncSemaphore {
public:
    // An owned token; giving it back is dropping it.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void release() {
            // The pointer is cleared before the permit goes back, so a second release() or the
            // destructor does nothing.
            if (owner_) std::exchange(owner_, nullptr)->give_back();
        }

    private:
        friend class AsyncSemaphore;
        explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
        AsyncSemaphore* owner_ = nullptr;
    };

    explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    Task<Permit> acquire() {
        if (auto p = try_acquire()) co_return std::move(*p);
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                // The count is read again under the lock, because a permit may have come back
                // since try_acquire() failed; queueing without this look could leave the task
                // waiting beside a free permit.
                std::unique_lock lock(mutex_);
                if (available_ > 0) {
                    --available_;
                    lock.unlock();
                    waker(std::move(handler))();
                    return;
                }
                waiters_.emplace_back(waker(std::move(handler)));
            },
            asio::use_awaitable);
        // Nothing is subtracted here: the permit was either counted off above or passed on by
        // give_back() without raising the count.
        co_return Permit(this);
    }

    std::optional<Permit> try_acquire() {
        std::lock_guard lock(mutex_);
        if (available_ == 0) return std::nullopt;
        --available_;
        return Permit(this);
    }

    std::size_t available() const {
        std::lock_guard lock(mutex_);
        return available_;
    }

    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

private:
    // A returned permit goes straight to the oldest waiter, if any.
    void give_back() {
        std::unique_lock lock(mutex_);
        if (waiters_.empty()) {
            ++available_;
            return;
        }
        auto wake = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        wake();
    }

    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace orvane::rt
