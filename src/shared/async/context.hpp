// Whose work a task is doing. A task started for someone (a signed-in user's monitoring, say)
// carries that owner through every await: its executor sets the owner around each step it runs,
// so what the task reaches without being told — the database, the token, the log rows — is its
// owner's, even after another owner's work began on the same threads. run_blocking, spawn and
// the mailboxes hand the owner on; a task started for nobody runs with none.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace orvane::rt {
namespace asio = boost::asio;

class Context {
  public:
    virtual ~Context() = default;
    // Ended work does nothing more: what it still starts is dropped, what it still sends refused.
    virtual bool ended() const { return false; }
};
using ContextPtr = std::shared_ptr<const Context>;

// The owner of the step running on this thread (none outside every owned task).
const ContextPtr& current_context();
// True when the running step belongs to work that has ended.
inline bool current_context_ended() {
    const auto& c = current_context();
    return c && c->ended();
}

// Sets the owner of this thread for its lifetime; nests.
class ContextScope {
  public:
    explicit ContextScope(ContextPtr context);
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    ~ContextScope();

  private:
    ContextPtr outer_;
};

// An executor that runs each function under one owner (possibly none): every resumption of a
// coroutine spawned on it sees that owner, whichever thread and whoever ran before.
template <class Inner>
class ContextExecutor {
  public:
    ContextExecutor(Inner inner, ContextPtr context) noexcept
        : inner_(std::move(inner)), context_(std::move(context)) {}

    template <class Property>
    auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
        -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }
    template <class Property>
    auto require(const Property& p) const
        -> ContextExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return {asio::require(inner_, p), context_};
    }
    template <class Property>
    auto prefer(const Property& p) const
        -> ContextExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return {asio::prefer(inner_, p), context_};
    }

    template <class F>
    void execute(F&& f) const {
        inner_.execute([context = context_, f = std::forward<F>(f)]() mutable {
            ContextScope scope(std::move(context));
            std::move(f)();
        });
    }

    const ContextPtr& context() const noexcept { return context_; }
    const Inner& inner() const noexcept { return inner_; }

    friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.context_ == b.context_;
    }
    friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    Inner inner_;
    ContextPtr context_;
};

// `ex` (itself possibly bound to another owner) bound to `context`.
asio::any_io_executor bind_context(asio::any_io_executor ex, ContextPtr context);

namespace detail {
void set_current_context(ContextPtr context);  // for `within` only
}

// Runs `task` to its end under `context`; the caller goes on under its own owner again (it may
// be resumed inline, inside the task's last step).
template <class T>
asio::awaitable<T> within(ContextPtr context, asio::awaitable<T> task) {
    ContextPtr mine = current_context();
    auto ex = co_await asio::this_coro::executor;
    auto bound = bind_context(ex, std::move(context));
    try {
        if constexpr (std::is_void_v<T>) {
            co_await asio::co_spawn(bound, std::move(task), asio::use_awaitable);
            detail::set_current_context(std::move(mine));
        } else {
            T result = co_await asio::co_spawn(bound, std::move(task), asio::use_awaitable);
            detail::set_current_context(std::move(mine));
            co_return result;
        }
    } catch (...) {
        detail::set_current_context(mine);
        throw;
    }
}

}  // namespace orvane::rt
