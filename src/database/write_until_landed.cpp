/*
 * Repeats a write that failed for lack of disk space until it succeeds, fails for another reason,
 * or its database is replaced. The caller has already made the first attempt and passes in its
 * error; each round then waits in wait_for_room and runs the write on a blocking thread. The
 * disk-full flag links concurrent writers: one that lands clears it, which shortens the pauses of
 * the others.
 */
#include "database/write_until_landed.hpp"

#include <algorithm>
#include <utility>

#include "database/connection.hpp"
#include "database/full_disk.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"

namespace orvane::db {

bool full_disk_write_error(std::string_view error) {
    if (is_disk_full_error(error)) return true;
    // A plain I/O error may have other causes, so it counts only while the flag is already up.
    return disk_full_flag().load() && lower_text(error).find("disk i/o error") != std::string::npos;
}

rt::Task<bool> wait_for_room(bool disk_full, std::uint64_t db_generation,
                             std::chrono::milliseconds& pause, const RewritePolicy& policy) {
    auto& clock = rt::app_clock();
    if (disk_full) mark_disk_full();
    if (writes_held()) {
        // The database's own probe finds when the disk takes writes again.
        while (writes_held()) {
            co_await clock.sleep_for(policy.poll);
            // Checked at each poll, so a long hold does not keep work alive for a replaced
            // database.
            if (db_generation != current_db_generation()) co_return false;
        }
    } else {
        // A flag that was already down at the start says nothing new, so only a change from up to
        // down ends the pause early.
        const bool full = disk_full_flag().load();
        for (std::chrono::milliseconds waited{0}; waited < pause;) {
            const auto slice = std::min(policy.poll, pause - waited);
            co_await clock.sleep_for(slice);
            waited += slice;
            if (full && !disk_full_flag().load()) break;
        }
        // From 250 ms this gives 500, 1000, 2000 and then stays there; a wait spent in a hold
        // leaves the pause unchanged.
        pause = std::min(pause * 2, policy.longest);
    }
    co_return db_generation == current_db_generation();
}

rt::Task<std::expected<std::uint64_t, std::string>> write_until_landed(std::string error,
                                                                       std::uint64_t db_generation,
                                                                       LandingWrite write,
                                                                       RetryableError retryable,
                                                                       RewritePolicy policy) {
    using Result = std::expected<std::uint64_t, std::string>;
    if (!retryable(error) || db_generation != current_db_generation())
        co_return Result(std::unexpect, std::move(error));
    auto pause = policy.first;
    for (std::uint64_t attempt = 2;; ++attempt) {
        if (!co_await wait_for_room(is_disk_full_error(error), db_generation, pause, policy))
            co_return Result(std::unexpect, std::move(error));
        // The reference stays valid because this coroutine's frame holds `write` until the
        // blocking run has been awaited.
        auto attempt_write = [&write] { return write(); };
        auto written = co_await rt::run_blocking(std::move(attempt_write));
        if (written) {
            clear_disk_full();
            co_return attempt;
        }
        error = std::move(written.error());
        if (!retryable(error)) co_return Result(std::unexpect, std::move(error));
    }
}

}  // namespace orvane::db
