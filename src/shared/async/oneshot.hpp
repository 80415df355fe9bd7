// A one-shot reply: one value sent once, awaited once. A sender dropped without sending
// wakes the receiver with nothing.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "shared/async/runtime.hpp"

namespace orvane::rt {

template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool done = false;
        std::move_only_function<void()> waiter;

        void finish(std::optional<T> v) {
            std::unique_lock lock(mutex);
            if (done) return;
            done = true;
            value = std::move(v);
            auto w = std::move(waiter);
            lock.unlock();
            if (w) w();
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
        // The sent value, or nothing when the sender was dropped.
        Task<std::optional<T>> wait() {
            auto state = state_;
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
                [state](auto handler) {
                    auto wake = [h = std::move(handler)]() mutable {
                        auto ex = asio::get_associated_executor(h);
                        asio::post(ex, std::move(h));
                    };
                    std::unique_lock lock(state->mutex);
                    if (state->done) {
                        lock.unlock();
                        wake();
                        return;
                    }
                    state->waiter = std::move(wake);
                },
                asio::use_awaitable);
            std::lock_guard lock(state->mutex);
            co_return std::move(state->value);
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
