/*
 * Supplies the delays, log lines and final error text for the retry loop template in the header.
 * After a failure that may be retried, the loop takes the base delay, adds jitter of up to half of
 * it, logs and then sleeps.
 */
#include "http/retry.hpp"

#include <fmt/format.h>

#include <random>
#include <stdexcept>

#include "http/texts.hpp"
#include "shared/log.hpp"

namespace orvane::http {
namespace {
constexpr std::string_view kLogTarget = "app::http::retry";
}

std::uint64_t sample_jitter(std::uint64_t n) {
    if (n == 0) throw std::logic_error("cannot sample empty range");
    // One generator per thread, seeded on first use, so drawing needs no lock.
    thread_local std::mt19937_64 generator{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    // The distribution includes both ends, hence n - 1; for n = 0 that would wrap to the largest
    // value, which the check above prevents.
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(generator);
}

std::uint64_t retry_base_delay_ms(std::uint32_t attempt) {
    // 1000 × 2^a × 1.5 must fit in 64 bits; beyond that the wait stays at its largest value.
    constexpr std::uint32_t kLargest = 52;
    // Attempts 0, 1 and 2 give 1000, 2000 and 4000 ms. At the cap, the delay plus half of it is
    // about 6.8e18, which still fits the signed milliseconds the loop sleeps for.
    return 1000ull << std::min(attempt, kLargest);
}

namespace retry_detail {

void log_non_retryable(const std::optional<std::string>& operation, const std::string& error) {
    log::info(kLogTarget, "[Retry] Erro não-recuperável detectado - aborting sem retry",
              {{"operation", optional_text(operation)}, {"error", error}});
}

void log_retry(const std::optional<std::string>& operation, std::uint32_t retry, std::uint32_t max,
               std::uint64_t delay_ms, const std::string& error) {
    std::vector<log::Field> fields{{"retry", retry}, {"max", max}, {"delay_ms", delay_ms}};
    if (operation) fields.emplace_back("operation", *operation);
    // With max 3, retries 1 and 2 are logged at debug level and retry 3 as a warning.
    if (retry >= max)
        log::warn(kLogTarget, fmt::format("Final retry: {}", error), std::move(fields));
    else
        log::debug(kLogTarget, fmt::format("Retry after transient error: {}", error),
                   std::move(fields));
}

// `max` counts retries, not attempts: "after 3 retries" means 4 attempts failed. Only the last
// error is quoted.
std::string exhausted_text(std::uint32_t max, const std::optional<std::string>& operation,
                           const std::string& error) {
    if (operation) return fmt::format("Failed after {} retries ({}): {}", max, *operation, error);
    return fmt::format("Failed after {} retries: {}", max, error);
}

}  // namespace retry_detail
}  // namespace orvane::http
