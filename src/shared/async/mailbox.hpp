// An actor's mailbox: an unbounded multi-producer queue with one consumer task. Sending never
// waits; it fails ("channel closed") once the receiver is gone. The actor's task handles one
// message at a time, also across its own awaits, because it takes the next message only after
// finishing the current one. Requests that need an answer carry a OneShot sender. Each message
// keeps the owner of the step that sent it (see context.hpp), so an actor serving many owners
// can handle each one for its own (receive_letter, then rt::within).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "shared/async/oneshot.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::rt {

inline constexpr std::string_view kChannelClosed = "channel closed";

template <class T>
class Mailbox {
public:
    struct Letter {
        T message;
        ContextPtr sender;  // the owner of the step that sent it; none for nobody's
    };

private:
    struct State {
        std::mutex mutex;
        std::deque<Letter> queue;
        bool closed = false;        // the receiver is gone: sends fail
        std::size_t senders = 0;    // live senders; at 0 the receiver drains, then gets nothing
        std::move_only_function<void(std::optional<Letter>)> waiter;
    };

public:
    // A cheap, copyable handle for senders.
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
        Sender(const Sender& o) : state_(o.state_) { attach(); }
        Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
        Sender& operator=(const Sender& o) {
            if (this != &o) {
                detach();
                state_ = o.state_;
                attach();
            }
            return *this;
        }
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                detach();
                state_ = std::move(o.state_);
            }
            return *this;
        }
        ~Sender() { detach(); }
        // false when the receiver is gone; the message is dropped.
        bool send(T message) const {
            if (!state_) return false;
            std::unique_lock lock(state_->mutex);
            if (state_->closed) return false;
            Letter letter{std::move(message), current_context()};
            if (state_->waiter) {  // the consumer is parked: hand the message over directly
                auto w = std::move(state_->waiter);
                state_->waiter = nullptr;
                lock.unlock();
                w(std::optional<Letter>(std::move(letter)));
                return true;
            }
            state_->queue.push_back(std::move(letter));
            return true;
        }
        bool is_closed() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->closed;
        }

    private:
        void attach() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        void detach() {
            if (!state_) return;
            std::move_only_function<void(std::optional<Letter>)> w;
            {
                std::lock_guard lock(state_->mutex);
                if (--state_->senders == 0 && state_->queue.empty()) {
                    w = std::move(state_->waiter);
                    state_->waiter = nullptr;
                }
            }
            if (w) w(std::nullopt);
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    // Owned by the actor's task; dropping it closes the mailbox and drops queued messages
    // (their reply senders with them).
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() { close(); }

        // The next message, or nothing once closed or once every sender is gone.
        Task<std::optional<T>> receive() const {
            auto letter = co_await receive_letter();
            if (!letter) co_return std::nullopt;
            co_return std::optional<T>(std::move(letter->message));
        }

        // The next message with the owner it was sent for.
        Task<std::optional<Letter>> receive_letter() const {
            return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Letter>)>(
                [state = state_](auto handler) {
                    auto wake = detail::post_with_value<std::optional<Letter>>(std::move(handler));
                    std::unique_lock lock(state->mutex);
                    if (!state->queue.empty()) {
                        std::optional<Letter> m(std::move(state->queue.front()));
                        state->queue.pop_front();
                        lock.unlock();
                        wake(std::move(m));
                    } else if (state->closed || state->senders == 0) {
                        lock.unlock();
                        wake(std::nullopt);
                    } else {
                        state->waiter = std::move(wake);
                    }
                },
                asio::use_awaitable);
        }

        // A message already waiting, without suspending.
        std::optional<T> try_receive() {
            std::lock_guard lock(state_->mutex);
            if (state_->queue.empty()) return std::nullopt;
            std::optional<T> m(std::move(state_->queue.front().message));
            state_->queue.pop_front();
            return m;
        }

        void close() {
            if (!state_) return;
            std::deque<Letter> dropped;
            std::move_only_function<void(std::optional<Letter>)> w;
            {
                std::lock_guard lock(state_->mutex);
                state_->closed = true;
                dropped.swap(state_->queue);
                w = std::move(state_->waiter);
                state_->waiter = nullptr;
            }
            if (w) w(std::nullopt);
            // `dropped` goes out of scope here, outside the lock.
        }

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

// Serves a mailbox one letter at a time, each for the owner it was sent for; a letter of work
// that has ended is dropped unread (its reply senders with it, so whoever waits hears nothing).
template <class T, class Handle>
Task<void> serve_for_senders(const typename Mailbox<T>::Receiver& receiver, Handle handle) {
    while (auto letter = co_await receiver.receive_letter()) {
        if (letter->sender && letter->sender->ended()) continue;
        auto step = handle(std::move(letter->message));
        co_await within(std::move(letter->sender), std::move(step));
    }
}

}  // namespace orvane::rt
