// The one retry policy of the web-service requests: exponential back-off with jitter, judged by
// the failure text alone (the shared non-retryable test).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "http/sign_in.hpp"
#include "shared/async/clock.hpp"
#include "shared/async/runtime.hpp"
#include "shared/classifiers.hpp"

namespace orvane::http {

// Uniform in [0, n) from the calling thread's generator (seeded from the system). n == 0 is a
// programming error: throws std::logic_error("cannot sample empty range").
std::uint64_t sample_jitter(std::uint64_t n);

// 1000 × 2^attempt milliseconds (saturating far above any real budget).
std::uint64_t retry_base_delay_ms(std::uint32_t attempt);

namespace retry_detail {
void log_non_retryable(const std::optional<std::string>& operation, const std::string& error);
void log_retry(const std::optional<std::string>& operation, std::uint32_t retry, std::uint32_t max,
               std::uint64_t delay_ms, const std::string& error);
std::string exhausted_text(std::uint32_t max, const std::optional<std::string>& operation,
                           const std::string& error);

template <class>
struct TaskValue;
template <class T>
struct TaskValue<rt::Task<std::expected<T, std::string>>> {
    using type = T;
};
}  // namespace retry_detail

// Runs `attempt()` (a fresh attempt each call) until it succeeds, fails with a non-retryable
// text (returned unchanged), or `max_retries` retries are used up ("Failed after {} retries
// ({}): {}"). Waits on the injectable clock.
template <class F>
auto send_with_retry(std::optional<std::string> operation, std::uint32_t max_retries, F attempt)
    -> rt::Task<std::expected<typename retry_detail::TaskValue<std::invoke_result_t<F&>>::type,
                              std::string>> {
    for (std::uint32_t a = 0;; ++a) {
        auto result = co_await attempt();
        if (result) co_return result;
        std::string error = std::move(result.error());
        // Another sign-in now: no later attempt may go out either.
        if (error == kSessionChanged) co_return std::unexpected(std::move(error));
        if (is_non_retryable_error(error)) {
            retry_detail::log_non_retryable(operation, error);
            co_return std::unexpected(std::move(error));
        }
        if (a >= max_retries)
            co_return std::unexpected(retry_detail::exhausted_text(max_retries, operation, error));
        const std::uint64_t base = retry_base_delay_ms(a);
        const std::uint64_t delay = base + sample_jitter(base / 2);
        retry_detail::log_retry(operation, a + 1, max_retries, delay, error);
        co_await rt::app_clock().sleep_for(std::chrono::milliseconds(delay));
    }
}

}  // namespace orvane::http
