/*
 * Waits for the database, recovers stalled uploads once and then repeats that after each interval.
 * Every recovery runs on a blocking thread inside the context of the user it works for. Errors are
 * logged and the loop goes on, so a failed pass is followed by another one.
 */
#include "modules/upload/recovery.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "http/user_work.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"

namespace orvane::modules {
namespace {
constexpr std::string_view kLogTarget = "app::modules::upload::recovery";

using RecoverResult = std::expected<std::uint64_t, std::string>;
}  // namespace

rt::Task<void> run_recovery_worker(RecoveryDeps deps) {
    // Steps the caller left empty get the real database functions; those supplied are kept.
    if (!deps.recover) deps.recover = [] { return db::recover_stalled_uploads(); };
    if (!deps.wait_for_db) deps.wait_for_db = []() -> rt::Task<void> { co_await db::wait_for_db_pool(); };

    log::debug(kLogTarget, "[Main] - começando worker de recuperação periódica");
    co_await deps.wait_for_db();

    // Captures by reference only: g++ 12 destroys a closure temporary inside co_await twice.
    auto& recover = deps.recover;
    // The first pass runs even without an owner, with a null context, whereas the periodic ones
    // are skipped then.
    auto first_owner = http::periodic_pass_owner().value_or(nullptr);
    RecoverResult first = co_await rt::run_blocking([&recover, &first_owner] {
        const rt::ContextScope for_user(first_owner);
        return recover();
    });
    if (first && *first > 0) {
        log::info(kLogTarget, "[Recovery] - recuperação inicial concluída", {{"recovered_count", *first}});
    } else if (!first) {
        auto message = fmt::format("[Recovery] - erro na recuperação inicial: {}", first.error());
        // A database that is not initialised yet is logged as information, not as an error.
        if (first.error().find("não inicializado") != std::string::npos)
            log::info(kLogTarget, std::move(message));
        else
            log::error(kLogTarget, std::move(message));
    }

    for (;;) {
        // The pause starts after the previous pass has ended, so passes do not overlap.
        co_await rt::app_clock().sleep_for(kRecoveryInterval);
        // Each run for the signed-in user, in their database; none while nobody is signed in.
        if (auto owner = http::periodic_pass_owner()) {
            RecoverResult r = co_await rt::run_blocking([&recover, &owner] {
                const rt::ContextScope for_user(*owner);
                return recover();
            });
            if (r && *r > 0)
                log::info(kLogTarget, fmt::format("[Recovery] ✅ Recuperação executada: {} uploads recuperados", *r));
            else if (!r)
                log::warn(kLogTarget, "[Recovery] - erro na recuperação periódica", {{"error", r.error()}});
        }
        // Asked after a round, so at least one interval passes before the worker can stop; without
        // this function it runs on.
        if (deps.keep_going && !deps.keep_going()) co_return;
    }
}

}  // namespace orvane::modules
