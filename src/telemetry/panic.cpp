/*
 * Routes faults that nobody caught into one report path. A failed task goes straight to
 * panic_report_hook, after which the process carries on. std::terminate and fatal signals go
 * through report_and_flush, which also waits for the report to leave, and then end the process.
 * Both of these share one flag, so a fault during reporting does not start a second report.
 */
#include "telemetry/panic.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "shared/async/runtime.hpp"
#include "shared/log.hpp"
#include "telemetry/sentry.hpp"

namespace orvane::telemetry {
namespace {

// Shorter than the five-second alarms below, so a flush that uses up its time can still return
// before the alarm ends the process.
constexpr std::chrono::milliseconds kLastFlush{2000};
std::atomic<bool> g_dying{false};

// The runtime hands over what() only; this is its text for a payload that is not an exception.
constexpr std::string_view kRuntimeUnknown = "exceção desconhecida";

void report_and_flush(const PanicInfo& info) {
    panic_report_hook(info);
    if (auto client = sentry::current_client()) client->flush(kLastFlush);
}

// Rethrowing is the way to learn the type behind the pointer. PanicError must be caught before
// std::exception, its base, or its own location would be lost. Other payloads leave the message
// empty and keep the fallback location.
PanicInfo from_exception(std::exception_ptr e, std::string fallback_location) {
    PanicInfo info{std::nullopt, std::move(fallback_location)};
    if (!e) return info;
    try {
        std::rethrow_exception(e);
    } catch (const PanicError& p) {
        info.message = p.what();
        info.location = location_text(p.where());
    } catch (const std::exception& x) {
        info.message = x.what();
    } catch (...) {
    }
    return info;
}

[[noreturn]] void on_terminate() {
    // The first thread to arrive reports; later ones go straight to abort(). SIGABRT gets its
    // default action back first, so that abort() does not enter on_fatal_signal.
    if (!g_dying.exchange(true)) {
        ::signal(SIGABRT, SIG_DFL);
        ::alarm(5);  // a report stuck on a lock must not keep a dying process alive
        report_and_flush(from_exception(std::current_exception(), "std::terminate:0:0"));
    }
    std::abort();
}

void on_fatal_signal(int sig) {
    // Best effort: this is not async-signal-safe, so the alarm ends the process if it hangs.
    if (!g_dying.exchange(true)) {
        ::alarm(5);
        // The abbreviation comes without "SIG", which the format adds: signal 11 on Linux reads
        // "sinal fatal 11 (SIGSEGV)". An unknown number gives null, shown as "?".
        const char* name = ::sigabbrev_np(sig);
        report_and_flush(
            {fmt::format("sinal fatal {} (SIG{})", sig, name ? name : "?"), "signal:0:0"});
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

std::string location_text(const std::source_location& where) {
    return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

void panic_report_hook(const PanicInfo& info) {
    const std::string message = info.message ? *info.message : std::string("panic desconhecido");
    // Logged as a warning because the error-report layer would turn an error into a second report.
    // It comes before the capture so that, as a breadcrumb, it can be part of the fatal report.
    log::warn("app::main", "[Main] panic capturado; enviando evento fatal ao Sentry",
              {{"panic_message", message}, {"location", info.location}});
    auto client = sentry::current_client();
    if (!client || !client->enabled()) return;
    client->capture_message(fmt::format("Panic: {} at {}", message, info.location),
                            sentry::Level::Fatal);
}

void install_panic_hook() {
    rt::set_task_failure_hook([](std::string_view task, std::string_view what) {
        PanicInfo info;
        // The runtime's placeholder text counts as no message, so panic_report_hook puts in its
        // own wording.
        if (what != kRuntimeUnknown) info.message = std::string(what);
        info.location = fmt::format("task {}:0:0", task);
        panic_report_hook(info);
    });
    std::set_terminate(on_terminate);

    static std::atomic<bool> signals_set{false};
    // A repeated call renews the task hook and the terminate handler but sets up the signals just
    // once.
    if (signals_set.exchange(true)) return;
    // Static because the kernel keeps the address after this function returns. With a stack of its
    // own, the handler can run even when the calling thread's normal stack has overflowed.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    // SA_RESETHAND restores the default action on entry, so the same signal raised again ends the
    // process instead of re-entering the handler.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace orvane::telemetry
