/*
 * Runs coroutines on a set of worker threads, with a separate pool for blocking calls, and
 * publishes the runtime through a global pointer. Tasks started with spawn keep the caller's
 * owner, and an exception that escapes one goes to the installed hook or, without a hook, to the
 * log.
 */
#include "shared/async/runtime.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include "shared/log.hpp"

namespace orvane::rt {
namespace {

std::atomic<Runtime*> g_current{nullptr};
std::mutex g_hook_mutex;
TaskFailureHook g_hook;  // guarded by g_hook_mutex

}  // namespace

// The work guard keeps io_.run() from returning while nothing is queued; without it the workers
// could end before the first task arrives. A count of 0 becomes 1 for either pool.
Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
    if (worker_threads == 0) worker_threads = 1;
    for (unsigned i = 0; i < worker_threads; ++i) threads_.emplace_back([this] { io_.run(); });
    g_current.store(this, std::memory_order_release);
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    Runtime* self = this;
    // Clears the pointer only if it still names this runtime, so one created later stays current.
    g_current.compare_exchange_strong(self, nullptr);
    work_.reset();
    io_.stop();
    // A thread cannot join itself, so when stop is called from a worker, that worker is detached
    // and the others are joined.
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    blocking_.stop();
    blocking_.join();
}

Runtime* Runtime::current() { return g_current.load(std::memory_order_acquire); }

asio::any_io_executor blocking_executor() {
    if (Runtime* rt = Runtime::current()) return rt->blocking_pool().get_executor();
    // Built on the first call made with no current runtime, then reused by later such calls.
    static asio::thread_pool fallback(2);
    return fallback.get_executor();
}

void set_task_failure_hook(TaskFailureHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

void report_task_failure(std::string_view task, std::exception_ptr error) {
    // Kept when the exception does not derive from std::exception and so has no text to take.
    std::string what = "exceção desconhecida";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    TaskFailureHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) {
        hook(task, what);
        return;
    }
    log::error("app::runtime", "[Main] tarefa terminou com exceção",
               {{"task", std::string(task)}, {"error", what}});
}

void spawn(asio::any_io_executor ex, Task<void> task, std::string name) {
    // The owner is read here, on the caller's thread, because the task may first run on another.
    // The completion handler gets a null pointer when the task ends normally.
    asio::co_spawn(bind_context(std::move(ex), current_context()), std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (e) report_task_failure(name, e);
    });
}

}  // namespace orvane::rt
