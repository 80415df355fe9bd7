/*
 * Answers each worker's request with one reserved upload, or with nothing, from a buffer that is
 * filled in batches through claim_. run() collects the requests already waiting, lets
 * confirm_ahead check the front of the buffer for them in bulk, then pops entries until still_held
 * accepts one. refill_buffer tops the buffer up and keeps the backoff that limits how often an
 * empty or unopened database is asked. Reservations carry the generation of the database they came
 * from, and give_back_reservations returns those of another generation to their own pool.
 */
#include "actors/upload/queue_actor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "database/connection.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::actors {
namespace {

constexpr std::string_view kQueueActorLogTarget = "app::actors::upload::queue_actor";

// Recognised by message text, since errors arrive as plain strings. If the wording changes at its
// source, refill_buffer treats the case as an ordinary error and sets no backoff for it.
bool is_not_initialized(std::string_view e) {
    return e.find("Database não inicializado") != std::string_view::npos ||
           e.find("Faça login primeiro") != std::string_view::npos ||
           e.find("not initialized") != std::string_view::npos;
}

using ClaimResult = std::expected<std::vector<db::ClaimedUpload>, std::string>;

// A reservation younger than this cannot have been taken back by the stalled-upload recovery
// (four minutes without a sign of life at the least), and its worker shows one within a minute:
// reading that it still holds its row is enough, without waiting for the write lock.
constexpr auto kFreshReservation = std::chrono::seconds(60);

}  // namespace

QueueActor::QueueActor(QueueMailbox::Receiver receiver, ClaimFn claim, WaitForDbFn wait_for_db)
    : receiver_(std::move(receiver)), claim_(std::move(claim)), wait_for_db_(std::move(wait_for_db)) {
    // With no wait function passed in, run() waits on the process-wide database pool.
    if (!wait_for_db_)
        wait_for_db_ = []() -> rt::Task<void> { co_await db::wait_for_db_pool(); };
}

rt::Task<void> QueueActor::run() {
    log::info(kQueueActorLogTarget, "[Queue] Iniciando queue actor",
              {{"target", "upload.queue"},
               {"buffer_size", kBufferSize},
               {"refill_threshold", kRefillThreshold}});
    log::debug(kQueueActorLogTarget, "[Queue] Aguardando banco de dados ser inicializado...",
               {{"target", "upload.queue"}});
    co_await wait_for_db_();
    log::info(kQueueActorLogTarget, "[Queue] Banco inicializado, iniciando trabalho",
              {{"target", "upload.queue"}});

    // Requests that came in together are answered in arrival order; their reservations are
    // confirmed up front in one transaction, since every write waits for the one write lock.
    std::deque<QueueMessage> waiting;
    for (;;) {
        if (waiting.empty()) {
            // Confirmations count for one batch of requests only. Carried into the next batch, an
            // answer could be out of date by the time its upload is handed out.
            confirmed_.clear();
            auto first = co_await receiver_.receive();
            if (!first) break;
            waiting.push_back(std::move(*first));
            while (auto more = receiver_.try_receive()) waiting.push_back(std::move(*more));
            // The number of requests is the most reservations this batch should need if all are
            // still held. Entries beyond that, reached when some are dropped, are checked one by
            // one in still_held.
            co_await confirm_ahead(waiting.size());
        }
        QueueMessage message = std::move(waiting.front());
        waiting.pop_front();
        // A request sent before the pause (or before the stored pause was restored) gets nothing,
        // and nothing new is reserved; the buffer keeps its rows for the resume.
        if (uploads_paused_flag().load()) {
            message.reply.send(std::nullopt);
            continue;
        }
        std::optional<Reserved> next;
        // Entries no longer held are dropped and the next one is tried; at most one refill per
        // request.
        bool refilled = false;
        // With A and B buffered and A no longer held, A is dropped and B is handed out. If B is
        // lost too, one refill follows and its entries are tried; when those run out as well, the
        // reply is empty.
        for (;;) {
            if (buffer_.empty()) {
                if (refilled) break;
                co_await refill_buffer();
                refilled = true;
                if (buffer_.empty()) break;
            }
            Reserved candidate = std::move(buffer_.front());
            // Taken out before the check suspends, and not put back if the check fails.
            buffer_.pop_front();
            if (co_await still_held(candidate)) {
                next = std::move(candidate);
                break;
            }
        }
        std::optional<db::ClaimedUpload> handed;
        if (next) {
            log::trace(kQueueActorLogTarget, "[Queue] Upload reservado entregue ao worker",
                       {{"target", "upload.queue"},
                        {"worker_id", message.worker_id},
                        {"upload_id", next->upload.id},
                        {"file_name", next->upload.file_name}});
            handed = std::move(next->upload);
        }
        // A worker that stopped waiting loses the upload; its row stays "uploading" until the
        // stalled-upload recovery returns it.
        message.reply.send(std::move(handed));
        // Topping up after the reply spares this worker the wait for the claim. During a backoff
        // the call returns without claiming.
        if (buffer_.size() < kRefillThreshold) co_await refill_buffer();
    }
}

// True only when the row is confirmed as still reserved. The generation is compared first because
// confirmed_ is keyed by upload id alone; then an answer from confirm_ahead is used if there is
// one, and otherwise the upload is checked by itself.
rt::Task<bool> QueueActor::still_held(const Reserved& reserved) {
    const db::ClaimedUpload& upload = reserved.upload;
    if (upload.db_generation != db::current_db_generation()) {
        log::debug(kQueueActorLogTarget, "[Queue] Reserva de um banco anterior descartada",
                   {{"target", "upload.queue"}, {"upload_id", upload.id}});
        std::vector<db::ClaimedUpload> stale{upload};
        co_await give_back_reservations(std::move(stale));
        co_return false;
    }
    std::expected<bool, std::string> held;
    if (auto ahead = confirmed_.find(upload.id); ahead != confirmed_.end()) {
        held = std::move(ahead->second);
        // An answer is used once, so the same id reserved again later in the batch gets a check of
        // its own.
        confirmed_.erase(ahead);
    } else {
        std::vector<db::ClaimedUpload> one{upload};
        auto checking = check(std::move(one), is_fresh(reserved));
        auto checked = co_await std::move(checking);
        // One upload went in, so the first element is its answer.
        if (checked) held = checked->front();
        else held = std::unexpected(std::move(checked.error()));
    }
    if (!held) {
        // Unconfirmed, it is not handed out: the stalled-upload recovery returns the row.
        log::warn(kQueueActorLogTarget,
                  "[Queue] Erro ao confirmar reserva - upload descartado do buffer",
                  {{"target", "upload.queue"}, {"upload_id", upload.id}, {"error", held.error()}});
        co_return false;
    }
    if (!*held)
        log::debug(kQueueActorLogTarget,
                   "[Queue] Reserva não está mais ativa - descartada do buffer",
                   {{"target", "upload.queue"}, {"upload_id", upload.id}});
    co_return *held;
}

// Each pass takes out the uploads that share the first one's pool and releases them in one call.
// For pools P, Q, P that means two calls, one with two uploads and one with one. A failed release
// is logged and the remaining pools are still served.
rt::Task<void> give_back_reservations(std::vector<db::ClaimedUpload> uploads) {
    while (!uploads.empty()) {
        std::vector<db::ClaimedUpload> same;
        // Copied, because the first element is itself moved out and erased during the pass.
        const auto pool = uploads.front().pool;
        std::erase_if(uploads, [&](db::ClaimedUpload& u) {
            if (u.pool != pool) return false;
            same.push_back(std::move(u));
            return true;
        });
        // Without a pool there is no database to write to; these entries have already left the
        // list, so the loop still ends.
        if (!pool) continue;
        auto release = [&pool, &same] { return db::release_reservations(*pool, same); };
        auto released = co_await rt::run_blocking(std::move(release));
        if (!released)
            log::warn(kQueueActorLogTarget, "[Queue] Erro ao devolver reservas à fila do seu banco",
                      {{"target", "upload.queue"}, {"error", released.error()}});
    }
}

// The limit is exclusive: a reservation 59 seconds old is fresh, one of exactly 60 seconds is not.
bool QueueActor::is_fresh(const Reserved& reserved) {
    return rt::app_clock().now() - reserved.at < kFreshReservation;
}

// Callers match the answers to the uploads by position. A fresh group is only read, an older one
// is touched, which writes. An exception becomes an error value, so it costs the callers these
// reservations and does not end run().
rt::Task<std::expected<std::vector<bool>, std::string>> QueueActor::check(std::vector<db::ClaimedUpload> uploads,
                                                                          bool fresh) {
    try {
        if (fresh) {
            // The reference stays valid because uploads is a by-value parameter, kept in this
            // coroutine's frame until the blocking call returns.
            auto read = [&uploads] { return db::reservations_still_held(uploads); };
            co_return co_await rt::run_blocking(std::move(read));
        }
        co_return co_await db::touch_reserved_uploads_in_batch(std::move(uploads));
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
}

rt::Task<void> QueueActor::confirm_ahead(std::size_t requests) {
    // A single request gains nothing here, as still_held makes the same check, and during a pause
    // no reservation is handed out.
    if (requests < 2 || uploads_paused_flag().load()) co_return;
    const std::uint64_t generation = db::current_db_generation();
    // Fresh and older reservations, each checked their own way (see still_held).
    struct Group {
        bool fresh;
        std::vector<db::ClaimedUpload> uploads;
    };
    Group groups[] = {{true, {}}, {false, {}}};
    std::size_t taken = 0;
    // Walks from the front, the order in which run() pops. With three requests and entries of
    // another generation, then A at 10 seconds, B at 90 and C at 5, the first is skipped, A and C
    // go to the fresh group and B to the older one.
    for (const auto& r : buffer_) {
        if (taken == requests) break;
        if (r.upload.db_generation != generation) continue;
        ++taken;
        groups[is_fresh(r) ? 0 : 1].uploads.push_back(r.upload);
    }
    if (taken < 2) co_return;
    for (const Group& group : groups) {
        if (group.uploads.empty()) continue;
        auto checking = check(group.uploads, group.fresh);
        auto held = co_await std::move(checking);
        for (std::size_t i = 0; i < group.uploads.size(); ++i) {
            // A group's failure is stored for each of its ids, so still_held drops them without
            // asking the database again.
            if (held) confirmed_[group.uploads[i].id] = (*held)[i];
            else confirmed_[group.uploads[i].id] = std::unexpected(held.error());
        }
    }
}

rt::Task<void> QueueActor::refill_buffer() {
    auto& clock = rt::app_clock();
    if (backoff_since_) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *backoff_since_).count();
        // A negative difference counts as zero; cast directly to unsigned it would look like a
        // very long wait already served.
        const auto elapsed_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
        // Elapsed time is cut to whole seconds, so with a backoff of 4 seconds a call after 3.9 is
        // still skipped.
        if (elapsed_secs < backoff_secs_) {
            log::trace(kQueueActorLogTarget, "[Queue] Dentro do backoff - pulando refill",
                       {{"target", "upload.queue"},
                        {"remaining_secs", backoff_secs_ - elapsed_secs},
                        {"backoff_secs", backoff_secs_}});
            co_return;
        }
    }
    // Reservations of a database that is no longer open are never handed out.
    const std::uint64_t generation = db::current_db_generation();
    std::vector<db::ClaimedUpload> stale;
    std::erase_if(buffer_, [generation, &stale](Reserved& r) {
        if (r.upload.db_generation == generation) return false;
        stale.push_back(std::move(r.upload));
        return true;
    });
    if (!stale.empty()) co_await give_back_reservations(std::move(stale));
    // Counted after the stale entries are gone, so the places they held are claimed again.
    const std::size_t before = buffer_.size();
    const std::uint64_t needed = kBufferSize - before;
    ClaimResult result;
    try {
        result = co_await rt::run_blocking([this, needed] { return claim_(needed); });
    } catch (const std::exception& e) {
        // The exception's text is kept inside the message, so the checks on error text below work
        // for thrown errors too.
        result = std::unexpected(fmt::format("Erro ao reservar lote de uploads: {}", e.what()));
    }

    if (result && !result->empty()) {
        const std::size_t fetched = result->size();
        log::debug(kQueueActorLogTarget, "[Queue] Buffer reabastecido",
                   {{"target", "upload.queue"},
                    {"before", before},
                    {"after", before + fetched},
                    {"fetched", fetched},
                    {"needed", needed}});
        // One time for the whole batch, taken once the claim has returned; is_fresh measures age
        // from here.
        const auto at = clock.now();
        for (auto& u : *result) {
            // Reserved again (after a reset) while its older reservation waited here: only the
            // new one stays, so the row goes to one worker once.
            std::erase_if(buffer_, [&u](const Reserved& b) { return b.upload.id == u.id; });
            buffer_.push_back(Reserved{std::move(u), at});
        }
        backoff_since_.reset();
        backoff_secs_ = kInitialBackoffSecs;
    } else if (result) {
        log::trace(kQueueActorLogTarget, "[Queue] Nenhum upload pendente encontrado",
                   {{"target", "upload.queue"}, {"buffer_size", before}, {"needed", needed}});
        backoff_since_ = clock.now();
        // Doubled before it is used: after a success has reset it, the first empty claim already
        // waits twice kInitialBackoffSecs, the next four times, up to kMaxBackoffSecs.
        backoff_secs_ = std::min(backoff_secs_ * 2, kMaxBackoffSecs);
        log::debug(kQueueActorLogTarget,
                   fmt::format("[Queue] Fila vazia - próximo refill em {}s", backoff_secs_),
                   {{"target", "upload.queue"}, {"backoff_secs", backoff_secs_}});
    } else if (is_not_initialized(result.error())) {
        backoff_since_ = clock.now();
        // Raised to the minimum for this case but not doubled, so repeated failures keep the same
        // wait.
        backoff_secs_ = std::clamp(backoff_secs_, kMinBackoffSecsNotInitialized, kMaxBackoffSecs);
        log::debug(kQueueActorLogTarget,
                   "[Queue] Banco não inicializado - aguardando próxima janela",
                   {{"target", "upload.queue"}, {"backoff_secs", backoff_secs_}});
    } else if (is_db_busy_error(result.error())) {
        // Neither this branch nor the next starts a new backoff, so the next refill tries the
        // claim again.
        log::warn(kQueueActorLogTarget,
                  "[Queue] Falha transitória ao reabastecer buffer de uploads",
                  {{"target", "upload.queue"}, {"error", result.error()}});
    } else {
        log::error(kQueueActorLogTarget, "[Queue] Erro ao reabastecer buffer de uploads",
                   {{"target", "upload.queue"}, {"error", result.error()}});
    }
}

}  // namespace orvane::actors
