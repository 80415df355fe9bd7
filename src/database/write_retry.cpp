/*
 * Decides whether a failed database write is worth repeating, works out how long to pause first,
 * and logs and sleeps for the retry loop. That loop is a template, so it stays in the header and
 * calls down to these functions. For each failure it asks is_transient_db_error, then takes the
 * delay, logs it and sleeps on the calling thread.
 */
#include "database/write_retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::db {

namespace {
constexpr std::string_view kTarget = "app::database::helpers";
}

bool is_transient_db_error(std::string_view error) {
    // A full disk is never retried, even when the text also mentions a lock.
    if (is_disk_full_error(error)) return false;
    if (is_db_busy_error(error)) return true;
    // The fallback ignores letter case, so "SQLITE_BUSY" and "busy" both match.
    std::string lower(error);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("busy") != std::string::npos ||
           lower.find("sqlite_locked") != std::string::npos ||
           lower.find("database table is locked") != std::string::npos;
}

// With base 25 the first four delays are 25, 50+17=67, 100+3=103 and 200+20=220 ms. The jitter
// depends on the index alone, so a given attempt's delay is repeatable.
std::uint64_t write_retry_delay_ms(std::uint64_t base_delay_ms, std::uint32_t failed_index) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t scaled = 0;
    if (base_delay_ms != 0) {
        // Shifting a 64-bit value by 64 or more is undefined, so such an index saturates before
        // the shift is reached.
        if (failed_index >= 64) {
            scaled = kMax;
        } else if (__builtin_mul_overflow(base_delay_ms, std::uint64_t{1} << failed_index,
                                          &scaled)) {
            scaled = kMax;
        }
    }
    const std::uint64_t jitter = (17ULL * failed_index) % 31ULL;
    std::uint64_t total = 0;
    if (__builtin_add_overflow(scaled, jitter, &total)) total = kMax;
    return total;
}

namespace detail {

void log_retry_success(std::string_view op, std::uint32_t attempts) {
    log::debug(kTarget, "[Database] escrita concluída após retry",
               {{"context", op}, {"attempts", attempts}});
}

void log_retry_wait(std::string_view op, std::uint32_t attempt, std::uint32_t max_attempts,
                    std::uint64_t delay_ms, const std::string& error) {
    log::debug(kTarget, "[Database] escrita bloqueada temporariamente; tentando novamente",
               {{"context", op},
                {"attempt", attempt},
                {"max_attempts", max_attempts},
                {"delay_ms", delay_ms},
                {"error", error}});
}

void sleep_ms(std::uint64_t ms) {
    // Saturated waits are capped to what the clock's duration can hold.
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    // 2^40 ms is about 1.1e18 ns, which still fits a signed 64-bit count of nanoseconds.
    rt::app_clock().sleep_blocking(
        std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kCap))));
}

// The retry loop gets here only when max_attempts is 0; otherwise the last attempt's own error is
// returned.
std::string exhausted_text(std::string_view op, std::uint32_t max_attempts) {
    return fmt::format("{}: escrita falhou após {} tentativas", op, max_attempts);
}

}  // namespace detail
}  // namespace orvane::db
