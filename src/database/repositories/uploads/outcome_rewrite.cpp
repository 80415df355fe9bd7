#include "database/repositories/uploads/outcome_rewrite.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "database/connection.hpp"
#include "database/full_disk.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::db {
namespace {

constexpr std::string_view kLogTarget = "app::actors::upload::worker_actor";

}  // namespace

bool outcome_write_retryable(std::string_view error) {
    if (is_disk_full_error(error) || is_db_busy_error(error)) return true;
    return disk_full_flag().load() && lower_text(error).find("disk i/o error") != std::string::npos;
}

rt::Task<std::expected<void, std::string>> write_outcome_until_landed(
    std::string operation, std::string error, std::uint64_t db_generation,
    std::function<std::expected<void, std::string>()> write, RewritePolicy policy) {
    using Result = std::expected<void, std::string>;
    if (!outcome_write_retryable(error) || db_generation != current_db_generation())
        co_return Result(std::unexpect, std::move(error));
    log::warn(kLogTarget,
              fmt::format("[Worker] Resultado do upload não gravado, gravando de novo: {}", error),
              {{"target", "upload.worker"}, {"operation", operation}, {"error", error}});
    auto& clock = rt::app_clock();
    auto pause = policy.first;
    for (std::uint64_t attempt = 2;; ++attempt) {
        if (is_disk_full_error(error)) mark_disk_full();
        if (writes_held()) {
            // The database's own probe finds when the disk takes writes again; until then this
            // write is not tried (each try would only meet the hold).
            while (writes_held()) {
                co_await clock.sleep_for(policy.poll);
                if (db_generation != current_db_generation())
                    co_return Result(std::unexpect, std::move(error));
            }
        } else {
            const bool full = disk_full_flag().load();
            for (std::chrono::milliseconds waited{0}; waited < pause;) {
                const auto slice = std::min(policy.poll, pause - waited);
                co_await clock.sleep_for(slice);
                waited += slice;
                if (full && !disk_full_flag().load()) break;
            }
            pause = std::min(pause * 2, policy.longest);
        }
        if (db_generation != current_db_generation())
            co_return Result(std::unexpect, std::move(error));
        auto attempt_write = [&write] { return write(); };
        auto written = co_await rt::run_blocking(std::move(attempt_write));
        if (written) {
            clear_disk_full();
            log::info(
                kLogTarget,
                fmt::format("[Worker] Resultado do upload gravado na tentativa {}", attempt),
                {{"target", "upload.worker"}, {"operation", operation}, {"attempt", attempt}});
            co_return Result{};
        }
        error = std::move(written.error());
        if (!outcome_write_retryable(error)) co_return Result(std::unexpect, std::move(error));
    }
}

}  // namespace orvane::db
