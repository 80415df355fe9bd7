/*
 * Drives the folder pass on a timer. run_ticks waits for the database, then awaits one tick after
 * another, so passes never overlap; each tick runs the pass inside its owner's context, and a
 * failed pass is logged without ending the loop.
 */
#include "actors/monitoring/folder/folder_actor.hpp"

#include "actors/monitoring/folder/folder_pass.hpp"
#include "database/connection.hpp"
#include "http/user_work.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"

namespace orvane::actors {
namespace {

constexpr std::string_view kLog = "app::actors::monitoring::folder_actor";

void log_tick_error(const std::string& error) {
    if (folders::is_db_not_initialized(error))
        log::info(kLog, "[Folder] Banco não inicializado ao processar uploads em preparing",
                  {{"target", folders::kFolderCategory}, {"error", error}});
    else
        log::error(kLog, "[Folder] Erro ao processar uploads em preparing: " + error,
                   {{"target", folders::kFolderCategory}, {"error", error}});
}

rt::Task<void> folder_pass() {
    auto done = co_await folders::process_preparing_uploads();
    if (!done) log_tick_error(done.error());
}

}  // namespace

rt::Task<void> run_folder_tick() {
    // The pass is the signed-in user's work: their database, their token, their folders.
    auto owner = http::periodic_pass_owner();
    // Without an owner this tick does nothing, and the schedule carries on.
    if (!owner) co_return;
    co_await rt::within(std::move(*owner), folder_pass());
}

rt::Task<void> FolderActor::run_ticks(std::optional<std::size_t> ticks) {
    auto& clock = rt::app_clock();
    // Ticks are due at the start plus whole periods; late ones fire at once, none is skipped.
    auto next = clock.now();
    log::debug(kLog, "[Folder] Aguardando banco de dados ser inicializado...",
               {{"target", folders::kFolderCategory}});
    co_await db::wait_for_db_pool();
    log::info(kLog, "[Folder] Banco inicializado, iniciando processamento",
              {{"target", folders::kFolderCategory}});
    for (std::size_t n = 0; !ticks || n < *ticks; ++n) {
        const auto now = clock.now();
        if (next > now) co_await clock.sleep_for(next - now);
        next += kFolderPassInterval;
        co_await run_folder_tick();
    }
}

}  // namespace orvane::actors
