// The asynchronous run time: an io_context run by a few worker threads, a blocking-work pool,
// task spawning whose failures are reported (never silently lost), and an orderly stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "shared/async/context.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace orvane::rt {
namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
public:
    explicit Runtime(unsigned worker_threads = 2, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Bound to no owner: a task spawned on it runs for nobody until it is given one.
    asio::any_io_executor executor() { return bind_context(io_.get_executor(), nullptr); }
    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Ends every loop: the io_context stops and the threads are joined. Idempotent.
    void stop();
    bool stopped() const { return io_.stopped(); }

    // The run time most recently started in this process, or nullptr.
    static Runtime* current();

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// Where blocking work runs: the current run time's pool, else a process-wide fallback pool.
asio::any_io_executor blocking_executor();

// Runs `f` on the blocking pool, for the caller's owner, and resumes the caller on its own
// executor with the result. Exceptions thrown by `f` are rethrown in the caller.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // Not a coroutine itself: co_spawn keeps the function object alive until it has run.
    return asio::co_spawn(
        bind_context(blocking_executor(), current_context()),
        [f = std::move(f)]() mutable -> Task<R> { co_return f(); }, asio::use_awaitable);
}

// Called when a spawned task ends with an exception: (task name, what()). The default logs an
// error; the telemetry set-up points it at the panic report.
using TaskFailureHook = std::function<void(std::string_view task, std::string_view what)>;
void set_task_failure_hook(TaskFailureHook hook);
void report_task_failure(std::string_view task, std::exception_ptr error);

// Starts a detached task for the caller's owner (none outside owned work); an exception escaping
// it is caught here and reported.
void spawn(asio::any_io_executor ex, Task<void> task, std::string name);

// The same for a function returning Task<void>; the function object (and its captures) lives
// as long as the task.
template <class F>
    requires std::is_invocable_r_v<Task<void>, F&>
void spawn(asio::any_io_executor ex, F f, std::string name) {
    asio::co_spawn(bind_context(std::move(ex), current_context()), std::move(f), [name = std::move(name)](std::exception_ptr e) {
        if (e) report_task_failure(name, e);
    });
}

// Runs a task to completion from a thread that is not one of the run time's own.
template <class T>
T block_on(asio::any_io_executor ex, Task<T> task) {
    return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

}  // namespace orvane::rt
