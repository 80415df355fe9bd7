/*
 * Decides whether a failed outcome write is worth repeating, hands the repetition to
 * write_until_landed and logs the wait and the landing.
 */
#include "database/repositories/uploads/outcome_rewrite.hpp"

#include <fmt/format.h>

#include <utility>

#include "database/connection.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::db {
namespace {

constexpr std::string_view kLogTarget = "app::actors::upload::worker_actor";

}  // namespace

bool outcome_write_retryable(std::string_view error) {
    return is_db_busy_error(error) || full_disk_write_error(error);
}

rt::Task<std::expected<void, std::string>> write_outcome_until_landed(
    std::string operation, std::string error, std::uint64_t db_generation,
    std::function<std::expected<void, std::string>()> write, RewritePolicy policy) {
    using Result = std::expected<void, std::string>;
    // An error of another kind, or a database generation that is no longer current, returns the
    // first error unchanged without calling write.
    if (!outcome_write_retryable(error) || db_generation != current_db_generation())
        co_return Result(std::unexpect, std::move(error));
    log::warn(kLogTarget,
              fmt::format("[Worker] Resultado do upload não gravado, gravando de novo: {}", error),
              {{"target", "upload.worker"}, {"operation", operation}, {"error", error}});
    // The error is moved away here, so the warning has to be logged first. The parameters are
    // taken by value so that they live in the coroutine across the suspension; operation is still
    // read afterwards.
    auto landing = write_until_landed(std::move(error), db_generation, std::move(write),
                                      outcome_write_retryable, policy);
    auto landed = co_await std::move(landing);
    if (!landed) co_return Result(std::unexpect, std::move(landed.error()));
    // The attempt number serves the log only; the caller just learns of success.
    const std::uint64_t attempt = *landed;
    log::info(kLogTarget,
              fmt::format("[Worker] Resultado do upload gravado na tentativa {}", attempt),
              {{"target", "upload.worker"}, {"operation", operation}, {"attempt", attempt}});
    co_return Result{};
}

}  // namespace orvane::db
