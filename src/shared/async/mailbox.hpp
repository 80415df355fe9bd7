// An actor's mailbox: a strand. A message is a call that hops onto the strand and whose
// awaitable result is the one-shot reply; the strand's queue is unbounded. Once closed, calls
// fail with MailboxClosed and the actor's state is never touched again.
#pragma once

#include <boost/asio/strand.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <type_traits>

#include "shared/async/runtime.hpp"

namespace orvane::rt {

struct MailboxClosed {};

template <class T>
struct task_value;
template <class T>
struct task_value<Task<T>> {
    using type = T;
};

class Mailbox {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    explicit Mailbox(asio::any_io_executor ex)
        : strand_(asio::make_strand(ex)), open_(std::make_shared<std::atomic<bool>>(true)) {}

    const Strand& strand() const { return strand_; }
    bool is_open() const { return open_->load(std::memory_order_acquire); }
    void close() { open_->store(false, std::memory_order_release); }

    // Runs `f` (a function returning Task<R>) on the strand and awaits its result.
    template <class F, class R = typename task_value<std::invoke_result_t<F&>>::type>
    Task<std::expected<R, MailboxClosed>> call(F f) {
        if (!is_open()) co_return std::unexpected(MailboxClosed{});
        if constexpr (std::is_void_v<R>) {
            co_await asio::co_spawn(strand_, std::move(f), asio::use_awaitable);
            co_return std::expected<void, MailboxClosed>{};
        } else {
            co_return co_await asio::co_spawn(strand_, std::move(f), asio::use_awaitable);
        }
    }

    // Fire and forget; false when the mailbox is closed.
    template <class F>
    bool tell(F f, std::string name = "actor message") {
        if (!is_open()) return false;
        asio::co_spawn(strand_, std::move(f), [name = std::move(name)](std::exception_ptr e) {
            if (e) report_task_failure(name, e);
        });
        return true;
    }

private:
    Strand strand_;
    std::shared_ptr<std::atomic<bool>> open_;
};

}  // namespace orvane::rt
