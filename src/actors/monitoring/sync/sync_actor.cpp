/*
 * Serves sync requests from the mailbox once the database is ready. Each `StartSync` runs through
 * `sync_target`; `outcome_of` logs the result and turns it into the `SyncResult` sent back on the
 * request's reply channel. A failed sync is an answer like any other and does not stop the actor.
 */
#include "actors/monitoring/sync/sync_actor.hpp"

#include "actors/monitoring/sync/target_sync.hpp"
#include "database/connection.hpp"
#include "modules/targets/cleanup.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::actors {
namespace {

constexpr std::string_view kSyncActorLog = "app::actors::monitoring::sync_actor";

SyncResult outcome_of(const std::string& target_id,
                      const std::expected<SyncCounts, std::string>& done) {
    if (done) {
        log::info(kSyncActorLog, "[SyncActor] - sync concluída com sucesso",
                  {{"target", kSyncCategory},
                   {"target_id", target_id},
                   {"folders", done->folders},
                   {"midias", done->midias}});
        return SyncResult{target_id, true, done->folders, done->midias, std::nullopt};
    }
    const std::string& e = done.error();
    std::vector<log::Field> fields{
        {"target", kSyncCategory}, {"target_id", target_id}, {"error", e}};
    // Chooses the log level only; the answer to the requester is the same for both kinds of
    // failure.
    if (is_expected_error(e))
        log::warn(kSyncActorLog, "[SyncActor] - sync falhou por causa transitória (rede/API)",
                  std::move(fields));
    else
        log::error(kSyncActorLog, "[SyncActor] - deu erro na sync", std::move(fields));
    // Gets the text of every failed sync, whichever level was logged above.
    targets::handle_access_denied(target_id, e);
    return SyncResult{target_id, false, 0, 0, e};
}

rt::Task<void> nothing() { co_return; }

}  // namespace

rt::Task<void> SyncActor::handle(StartSync request) {
    auto done = co_await sync_target(request.target_id, request.target_type,
                                     request.verify_in_server, app_);
    SyncResult answer = outcome_of(request.target_id, done);
    // True for an empty reply sender or for a `waiting` pointer that has expired; an absent
    // `waiting` does not count as gone. It only decides the warning below, as the answer is sent
    // either way.
    const bool gone = !request.reply || (request.waiting && request.waiting->expired());
    request.reply.send(std::move(answer));
    if (gone)
        log::warn(kSyncActorLog,
                  "[SyncActor] - callback channel fechado (coordenador pode ter sido dropado)",
                  {{"target", kSyncCategory}, {"target_id", request.target_id}});
}

rt::Task<void> SyncActor::run() {
    log::debug(kSyncActorLog, "[SyncActor] Aguardando banco de dados ser inicializado...",
               {{"target", kSyncCategory}});
    // Requests that arrive earlier stay in the mailbox, so no sync reaches the store before the
    // pool exists.
    co_await db::wait_for_db_pool();
    // Each sync for the user's work that asked for it; an ended user's requests are dropped.
    auto serving = rt::serve_for_senders<SyncMessage>(receiver_, [this](SyncMessage message) -> rt::Task<void> {
        // The lambda is not a coroutine itself; it hands back the task of `handle`. That takes the
        // request by value, so the request outlives the lambda's own `message`.
        if (auto* start = std::get_if<StartSync>(&message)) return handle(std::move(*start));
        return nothing();
    });
    co_await std::move(serving);
}

}  // namespace orvane::actors
