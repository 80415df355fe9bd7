// The one answer to a busy database: run the write again after a short, growing pause while
// its failure reads as a momentary lock; never when the disk is full. Runs on the blocking
// pool (it sleeps the thread between attempts).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvane::db {

struct RetryScheme {
    std::uint32_t max_attempts = 5;
    std::uint64_t base_delay_ms = 25;
};

inline constexpr RetryScheme kDefaultRetry{5, 25};
inline constexpr RetryScheme kTerminalStatusRetry{9, 75};

bool is_transient_db_error(std::string_view error);

// base × 2^i + (17·i mod 31) ms, saturating.
std::uint64_t write_retry_delay_ms(std::uint64_t base_delay_ms, std::uint32_t failed_index);

namespace detail {
// Logging and sleeping live in the .cpp (the injectable clock).
void log_retry_success(std::string_view op, std::uint32_t attempts);
void log_retry_wait(std::string_view op, std::uint32_t attempt, std::uint32_t max_attempts,
                    std::uint64_t delay_ms, const std::string& error);
void sleep_ms(std::uint64_t ms);
std::string exhausted_text(std::string_view op, std::uint32_t max_attempts);
}  // namespace detail

// `write` returns std::expected<T, std::string>; each attempt takes its own connection and
// opens/commits its own transaction, so running it again is safe.
template <class F>
auto with_write_retry(std::string_view op, RetryScheme scheme, F&& write)
    -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    for (std::uint32_t i = 0;; ++i) {
        if (i >= scheme.max_attempts)
            return Result(std::unexpect, detail::exhausted_text(op, scheme.max_attempts));
        Result r = write();
        if (r) {
            if (i > 0) detail::log_retry_success(op, i + 1);
            return r;
        }
        if (!is_transient_db_error(r.error()) || i + 1 >= scheme.max_attempts) return r;
        const auto delay = write_retry_delay_ms(scheme.base_delay_ms, i);
        detail::log_retry_wait(op, i + 1, scheme.max_attempts, delay, r.error());
        detail::sleep_ms(delay);
    }
}

template <class F>
auto with_write_retry(std::string_view op, F&& write) {
    return with_write_retry(op, kDefaultRetry, std::forward<F>(write));
}

}  // namespace orvane::db
