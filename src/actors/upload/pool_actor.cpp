#include "actors/upload/pool_actor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "database/repositories/upload_sessions/upload_sessions.hpp"
#include "database/connection.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::actors {
namespace {

constexpr std::string_view kPoolActorLogTarget = "app::actors::upload::pool_actor";
constexpr std::string_view kCategory = "upload.pool";
constexpr std::uint32_t kRequeueMaxAttempts = 5;

void power(bool acquire) {
    auto& s = upload_services();
    auto& fn = acquire ? s.acquire_power_assertion : s.release_power_assertion;
    if (fn) fn();
}

// A session an upload has already opened on the board is not an orphan.
void close_orphan_sessions(UploadSessionBoard& board) {
    auto database = db::get_db_pool();
    auto closed = database ? board.close_orphans(*database) : std::expected<void, std::string>(std::unexpect, database.error());
    if (!closed)
        log::info(kPoolActorLogTarget, fmt::format("⚠️ [PoolActor] - erro ao encerrar sessões órfãs: {}", closed.error()));
}

std::uint64_t count_or_zero(std::expected<std::int64_t, std::string> r) {
    return r ? static_cast<std::uint64_t>(std::max<std::int64_t>(*r, 0)) : 0;
}

}  // namespace

std::uint64_t workers_for_queue(std::uint64_t q) {
    struct Step {
        std::uint64_t below;
        std::uint64_t workers;
    };
    static constexpr Step kTable[] = {{6, 1},     {21, 3},    {51, 5},    {101, 10},  {201, 15},
                                      {401, 20},  {601, 30},  {1001, 40}, {2001, 60}, {5001, 80}};
    for (const auto& s : kTable)
        if (q < s.below) return s.workers;
    return 100;
}

PoolActor::PoolActor(asio::any_io_executor ex, PoolMailbox::Receiver receiver, PoolMailbox::Sender self,
                     QueueMailbox::Sender queue, MetricsMailbox::Sender metrics)
    : ex_(std::move(ex)),
      receiver_(std::move(receiver)),
      self_(std::move(self)),
      queue_(std::move(queue)),
      metrics_(std::move(metrics)),
      start_instant_(rt::app_clock().now()) {
    close_orphan_sessions(*sessions_);
}

std::vector<std::uint64_t> PoolActor::worker_snapshots() const {
    auto it = seen_sessions_.find(db::current_db_generation());
    return it == seen_sessions_.end() ? std::vector<std::uint64_t>{} : it->second.snapshots;
}

std::vector<std::uint64_t> PoolActor::worker_ids() const {
    std::vector<std::uint64_t> ids;
    for (const auto& w : worker_tasks_) ids.push_back(w.id);
    return ids;
}

rt::Task<void> PoolActor::run() {
    log::debug(kPoolActorLogTarget, "[Pool] Iniciando pool de workers",
               {{"target", kCategory}, {"min_workers", kMinWorkers}, {"max_workers", kMaxWorkers}});
    scale_workers(kMinWorkers);
    log::debug(kPoolActorLogTarget, "[Pool] Aguardando banco de dados ser inicializado...",
               {{"target", kCategory}});
    co_await db::wait_for_db_pool();
    // At creation the user's database is normally not open yet (the user signs in later): the
    // sessions an earlier run left open are closed now, before the first pass could reuse one.
    co_await rt::run_blocking([this] { close_orphan_sessions(*sessions_); });
    log::info(kPoolActorLogTarget, "[Pool] Banco inicializado, iniciando auto-scaling",
              {{"target", kCategory}});
    // The first pass as soon as the queue can be read, so a queue left from the last run is not
    // served by the minimum pool until the first tick.
    co_await tick();
    rt::spawn(ex_, ticker(), "pool ticker");

    // Ticks arrive through the mailbox, so messages and ticks are served in arrival order.
    while (auto message = co_await receiver_.receive()) {
        if (auto* get = std::get_if<GetMetrics>(&*message)) {
            get->reply.send(co_await get_metrics());
        } else {
            tick_pending_->store(false);
            co_await tick();
        }
    }
    power(false);
}

rt::Task<void> PoolActor::tick() {
    auto q = co_await rt::run_blocking([] { return db::count_queued_uploads(); });
    if (!q)
        log::info(kPoolActorLogTarget, "⚠️ [Pool] Erro ao obter tamanho da fila",
                  {{"target", kCategory}, {"error", q.error()}});
    const std::uint64_t queue_size = count_or_zero(q);
    auto uploading = co_await rt::run_blocking([] { return db::count_uploading_uploads(); });
    const std::uint64_t in_flight = uploading.value_or(0);
    co_await rt::run_blocking([this, queue_size, in_flight] { pool_tick(queue_size, in_flight); });
}

rt::Task<void> PoolActor::ticker() {
    // A 3-second grid from the first tick; a tick still waiting is not doubled, so missed
    // ticks are skipped rather than delivered in a burst.
    auto& clock = rt::app_clock();
    auto pending = tick_pending_;
    const auto origin = clock.now();
    for (std::uint64_t n = 1;; ++n) {
        const auto due = origin + n * kPoolTickInterval;
        const auto now = clock.now();
        if (due > now) co_await clock.sleep_for(due - now);
        else continue;
        if (pending->exchange(true)) continue;
        if (!self_.send(PoolTick{})) co_return;  // the pool has ended
    }
}

std::uint64_t PoolActor::scale_workers(std::uint64_t target) {
    const std::uint64_t current = worker_tasks_.size();
    if (current < target) {
        log::debug(
            kPoolActorLogTarget, "[Pool] Escalando workers",
            {{"target", kCategory}, {"current_workers", current}, {"target_workers", target}});
        std::uint64_t next_id = 1;
        for (const auto& w : worker_tasks_) next_id = std::max(next_id, w.id + 1);
        for (std::uint64_t id = next_id; id < next_id + (target - current); ++id) {
            auto [tx, rx] = WorkerMailbox::make();
            auto worker = std::make_shared<WorkerActor>(id, std::move(rx), queue_, metrics_, sessions_);
            auto finished = std::make_shared<std::atomic<bool>>(false);
            asio::co_spawn(ex_, [worker]() { return worker->run(); },
                           [finished, id](std::exception_ptr e) {
                               finished->store(true);
                               if (e) rt::report_task_failure(fmt::format("upload worker {}", id), e);
                           });
            if (!tx.send(WorkerStart{})) {
                log::error(
                    kPoolActorLogTarget, "[Pool] Erro ao iniciar worker",
                    {{"target", kCategory}, {"worker_id", id}, {"error", rt::kChannelClosed}});
            } else {
                log::debug(kPoolActorLogTarget, "[Pool] Worker iniciado",
                           {{"target", kCategory}, {"worker_id", id}});
                worker_mailboxes_[id] = tx;
            }
            worker_tasks_.push_back({id, finished});
        }
    } else if (target < current) {
        log::debug(kPoolActorLogTarget, "[Pool] Iniciando graceful shutdown de workers",
                   {{"target", kCategory},
                    {"current_workers", current},
                    {"target_workers", target},
                    {"workers_to_stop", current - target}});
        for (std::uint64_t i = 0; i < current - target; ++i) {
            const std::uint64_t id = worker_tasks_.back().id;
            worker_tasks_.pop_back();
            if (auto it = worker_mailboxes_.find(id); it != worker_mailboxes_.end()) {
                it->second.send(WorkerStop{});
                log::debug(kPoolActorLogTarget, "[Pool] Stop enviado para worker",
                           {{"target", kCategory}, {"worker_id", id}});
                worker_mailboxes_.erase(it);
            }
        }
    }
    current_workers_ = worker_tasks_.size();
    return current_workers_;
}

void PoolActor::pool_tick(std::uint64_t q, std::uint64_t in_flight) {
    // 1. Forget workers whose task has ended.
    std::vector<WorkerEntry> alive;
    for (auto& w : worker_tasks_) {
        if (w.finished->load()) {
            worker_mailboxes_.erase(w.id);
            log::debug(kPoolActorLogTarget, "[Pool] Worker limpo da lista (finished)",
                       {{"target", kCategory}, {"worker_id", w.id}});
        } else {
            alive.push_back(std::move(w));
        }
    }
    worker_tasks_ = std::move(alive);
    current_workers_ = worker_tasks_.size();

    const std::uint64_t generation = db::current_db_generation();
    end_sessions_of_other_databases(generation);

    // 2. Session transitions. A session the board holds for this database and the pool has not
    // seen was opened by the first upload of its busy period, which began since the last pass.
    const std::optional<std::string> on_board = sessions_->current_for(generation);
    const bool taken_up = on_board && on_board != current_session_id_;
    if (taken_up) {
        log::debug(kPoolActorLogTarget, "[Pool] Sessão de upload iniciada",
                   {{"target", kCategory}, {"session_id", *on_board}});
        seen_sessions_[generation] = SeenSession{*on_board, {}};
        if (was_idle_) {
            power(true);
            was_idle_ = false;
        }
    }
    current_session_id_ = on_board;
    // An empty queue is not idle while uploads are still being sent: one of them may yet fail,
    // and the re-queue below must see that failure. Nor while a worker is writing an outcome:
    // its metric row belongs in the totals.
    bool busy = q > 0 || in_flight > 0 || sessions_->outcomes_in_progress(generation) > 0;
    if (was_idle_ && busy) power(true);
    // A session that could not be opened is asked for again at every busy tick.
    if (busy && !current_session_id_) {
        auto database = db::get_db_pool();
        auto id = database ? sessions_->open_for(*database)
                           : std::expected<std::string, std::string>(std::unexpect, database.error());
        if (id) {
            log::debug(kPoolActorLogTarget, "[Pool] Sessão de upload iniciada",
                       {{"target", kCategory}, {"session_id", *id}});
            current_session_id_ = *id;
            seen_sessions_[generation] = SeenSession{*id, {}};
        } else {
            log::error(kPoolActorLogTarget, "[Pool] Erro ao iniciar sessão",
                       {{"target", kCategory}, {"error", id.error()}});
        }
    } else if (!was_idle_ && !busy) {
        if (end_busy_period(generation, taken_up)) {
            power(false);
            current_session_id_.reset();
        } else {
            busy = true;
        }
    }
    was_idle_ = !busy;
    if (current_session_id_) seen_sessions_[generation].snapshots.push_back(worker_tasks_.size());

    // 3. Size the pool.
    const std::uint64_t target = std::min<std::uint64_t>(std::clamp(workers_for_queue(q), kMinWorkers, kMaxWorkers), 100);
    if (target == worker_tasks_.size()) return;
    log::debug(kPoolActorLogTarget, "[Pool] Auto-scaling workers",
               {{"target", kCategory},
                {"current_workers", worker_tasks_.size()},
                {"target_workers", target},
                {"queue_size", q}});
    scale_workers(target);
}

void PoolActor::end_sessions_of_other_databases(std::uint64_t generation) {
    for (const auto& open : sessions_->sessions()) {
        if (open.db_generation == generation) continue;
        // Whatever is open now, it is closed with the totals of its own database.
        (void)sessions_->end_if_quiet(open.db_generation, [this](const std::optional<UploadSessionBoard::Session>& s) {
            if (!s) return;
            log::info(kPoolActorLogTarget, "[Pool] Banco de dados trocado; sessão de upload encerrada no banco anterior",
                      {{"target", kCategory}, {"session_id", s->id}});
            close_session(*s);
        });
    }
}

bool PoolActor::end_busy_period(std::uint64_t generation, bool taken_up) {
    // On the board's lock: an upload that begins meanwhile waits to open a session of its own
    // until this one is closed, so none of its rows lands in a session already counted.
    return sessions_->end_if_quiet(generation, [&](const std::optional<UploadSessionBoard::Session>& session) {
        // The failed uploads go back to the queue whether or not a session was open.
        std::vector<log::Field> session_field;
        if (session) session_field.emplace_back("session_id", session->id);
        auto with_session = [&](std::vector<log::Field> fields) {
            fields.insert(fields.begin() + 1, session_field.begin(), session_field.end());
            return fields;
        };
        auto& requeue = upload_services().requeue_failed_uploads;
        auto n = requeue ? requeue(kRequeueMaxAttempts)
                         : std::expected<std::uint64_t, std::string>(std::unexpect, "reenfileiramento indisponível");
        if (n && *n > 0)
            log::info(kPoolActorLogTarget,
                      fmt::format("[Pool] {} upload(s) falhado(s) reenfileirado(s) para retry automático (max {} tentativas)",
                                  *n, kRequeueMaxAttempts),
                      with_session({{"target", kCategory},
                                    {"requeued_count", *n},
                                    {"max_retries", kRequeueMaxAttempts}}));
        else if (n)
            log::debug(kPoolActorLogTarget, "[Pool] Nenhum upload falhado para reenfileirar",
                       with_session({{"target", kCategory}}));
        else
            log::warn(kPoolActorLogTarget,
                      "[Pool] Erro ao tentar reenfileirar uploads falhados (não crítico, continua)",
                      with_session({{"target", kCategory}, {"error", n.error()}}));
        if (!session) return;
        // Taken up and ended in one pass: the workers of this pass are its only count.
        if (taken_up) seen_sessions_[generation].snapshots.push_back(worker_tasks_.size());
        close_session(*session);
    });
}

void PoolActor::close_session(const UploadSessionBoard::Session& session) {
    std::vector<std::uint64_t> snapshots;
    if (auto seen = seen_sessions_.find(session.db_generation); seen != seen_sessions_.end()) {
        if (seen->second.id == session.id) snapshots = std::move(seen->second.snapshots);
        seen_sessions_.erase(seen);
    }
    const db::PinnedPool own(session.database);
    if (auto closed = db::close_upload_session(session.id, snapshots))
        log::debug(kPoolActorLogTarget, "[Pool] Sessão de upload encerrada",
                   {{"target", kCategory}, {"session_id", session.id}, {"snapshots_count", snapshots.size()}});
    else if (is_db_busy_error(closed.error()))
        log::warn(kPoolActorLogTarget, "[Pool] Falha transitória ao encerrar sessão",
                  {{"target", kCategory}, {"session_id", session.id}, {"error", closed.error()}});
    else
        log::error(kPoolActorLogTarget, "[Pool] Erro ao encerrar sessão",
                   {{"target", kCategory}, {"session_id", session.id}, {"error", closed.error()}});
}

rt::Task<PoolMetrics> PoolActor::get_metrics() {
    PoolMetrics m;
    auto q = co_await rt::run_blocking([] { return db::count_queued_uploads(); });
    if (!q)
        log::error(kPoolActorLogTarget, "⚠️ [Pool] Erro ao obter tamanho da fila",
                   {{"target", kCategory}, {"error", q.error()}});
    m.queue_size = count_or_zero(q);
    m.workers = current_workers_;
    const auto up = rt::app_clock().now() - start_instant_;
    m.uptime_secs = up.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count()) : 0;
    auto uploading = co_await rt::run_blocking([] { return db::count_uploading_uploads(); });
    m.active_now = std::min(m.workers, uploading.value_or(0));

    auto [tx, rx] = rt::OneShot<MetricsSnapshot>::make();
    MetricsSnapshot snap;
    if (metrics_.send(GetSnapshot{std::move(tx)})) {
        if (auto s = co_await rx.wait_for(ex_, std::chrono::milliseconds(100))) snap = *s;
    }
    m.uploaded_files = snap.uploaded_files;
    m.uploaded_bytes = snap.uploaded_bytes;
    m.total_sent = snap.uploaded_files;
    m.total_bytes = snap.uploaded_bytes;
    m.throughput_mbps = snap.throughput_mbps;
    m.files_per_min = m.uptime_secs == 0 ? 0.0 : static_cast<double>(m.uploaded_files) / static_cast<double>(m.uptime_secs) * 60.0;
    m.utilization_percent = m.workers == 0 ? 0.0 : static_cast<double>(m.active_now) / static_cast<double>(m.workers) * 100.0;
    auto& s = upload_services();
    m.cpu_usage = s.cpu_usage_x100 ? static_cast<double>(s.cpu_usage_x100()) / 100.0 : 0.0;
    m.ram_usage = s.ram_usage_x100 ? static_cast<double>(s.ram_usage_x100()) / 100.0 : 0.0;
    m.max_workers_by_throughput = kMaxWorkers;
    m.throttle_factor = 1.0;
    co_return m;
}

}  // namespace orvane::actors
