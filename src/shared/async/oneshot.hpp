// A one-shot reply: one value sent once, awaited once. A sender dropped without sending
// wakes the receiver with nothing.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "shared/async/runtime.hpp"

namespace orvane::rt {

namespace detail {
// Wraps a completion handler so it can be called from any thread: it is resumed on its own
// executor with the value.
template <class V, class Handler>
std::move_only_function<void(V)> post_with_value(Handler handler) {
    return [h = std::move(handler)](V value) mutable {
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), v = std::move(value)]() mutable { h(std::move(v)); });
    };
}
}  // namespace detail

template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool done = false;
        std::move_only_function<void(std::optional<T>)> waiter;

        void finish(std::optional<T> v) {
            std::unique_lock lock(mutex);
            if (done) return;
            done = true;
            if (waiter) {
                auto w = std::move(waiter);
                waiter = nullptr;
                lock.unlock();
                w(std::move(v));
                return;
            }
            value = std::move(v);
        }
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            close();
            state_ = std::move(o.state_);
            return *this;
        }
        ~Sender() { close(); }
        void send(T value) {
            if (auto s = std::exchange(state_, nullptr)) s->finish(std::move(value));
        }
        explicit operator bool() const { return state_ != nullptr; }

    private:
        void close() {
            if (auto s = std::exchange(state_, nullptr)) s->finish(std::nullopt);
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

        // The sent value, or nothing when the sender was dropped. The awaitable holds the
        // shared state, so it may outlive the receiver.
        Task<std::optional<T>> wait() const {
            return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
                [state = state_](auto handler) {
                    auto wake = detail::post_with_value<std::optional<T>>(std::move(handler));
                    std::unique_lock lock(state->mutex);
                    if (state->done) {
                        std::optional<T> v = std::move(state->value);
                        lock.unlock();
                        wake(std::move(v));
                        return;
                    }
                    state->waiter = std::move(wake);
                },
                asio::use_awaitable);
        }

        // As wait(), but gives nothing once `limit` has passed; a later answer is dropped.
        Task<std::optional<T>> wait_for(asio::any_io_executor ex, std::chrono::steady_clock::duration limit) const {
            auto timer = std::make_shared<asio::steady_timer>(ex, limit);
            timer->async_wait([state = state_, timer](const boost::system::error_code& ec) {
                if (!ec) state->finish(std::nullopt);
            });
            return wait();
        }

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace orvane::rt
