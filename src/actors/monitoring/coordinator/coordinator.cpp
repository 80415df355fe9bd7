/*
 * Takes a target through its monitoring start as one coroutine chain: claim the target, sync,
 * scan, ask for the watch, then release the claim with the outcome. A phase sends its request with
 * a one-shot reply channel and waits for the answer under a time limit, so an actor that stays
 * silent cannot hold a start open. Two maps carry the shared state, each under its own mutex: the
 * progress per target, and the starts now running with the context that owns them. claim_start
 * must come before run, and end_start must follow in the same context, since ownership is compared
 * there.
 */
#include "actors/monitoring/coordinator/coordinator.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <variant>

#include "actors/monitoring/sync/monitoring_progress.hpp"
#include "actors/registry.hpp"
#include "http/user_work.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"

namespace orvane::actors {
namespace {

constexpr std::string_view kLog = "app::actors::monitoring::coordinator";

using Result = std::expected<void, std::string>;
using Clock = std::chrono::steady_clock;

// Zero and negative spans both give 0, because a negative count cast to unsigned would turn into a
// huge duration. Parts of a millisecond are cut off, so 1.9 ms reads as 1.
std::uint64_t elapsed_ms(Clock::time_point start) {
    const auto d = rt::app_clock().now() - start;
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Closed means that no answer can come any more, which is not the same as an answer that reports a
// failure: that one arrives as Answer.
enum class WaitEnd { Answer, Closed, Timeout };

// The first of the answer, the dropped sender and the time limit; a later answer is dropped.
template <class T>
struct Race {
    // Both relays hold this object and may finish at nearly the same moment; testing and using the
    // sender under one lock keeps them from both passing the test.
    std::mutex mutex;
    rt::OneShot<std::pair<WaitEnd, std::optional<T>>>::Sender out;
    void finish(WaitEnd end, std::optional<T> value) {
        std::lock_guard lock(mutex);
        if (out) out.send({end, std::move(value)});
    }
};

// The wait yields an empty optional when the sender was dropped without answering. The end is
// worked out before the value is moved on, while the optional still tells the two cases apart.
template <class T>
rt::Task<void> relay_answer(typename rt::OneShot<T>::Receiver rx, std::shared_ptr<Race<T>> race) {
    auto v = co_await rx.wait();
    const WaitEnd end = v ? WaitEnd::Answer : WaitEnd::Closed;
    race->finish(end, std::move(v));
}

// Nothing here cancels the sleep when the answer wins. The task then keeps the shared race alive
// until the limit has passed, and its finish comes too late to count.
template <class T>
rt::Task<void> relay_timeout(Clock::duration limit, std::shared_ptr<Race<T>> race) {
    co_await rt::app_clock().sleep_for(limit);
    race->finish(WaitEnd::Timeout, std::nullopt);
}

// Turns a plain reply channel into one with a deadline by letting two spawned tasks compete for a
// second one-shot. The optional holds a value just for Answer, so callers must look at the WaitEnd
// before they read it.
template <class T>
rt::Task<std::pair<WaitEnd, std::optional<T>>> wait_limited(typename rt::OneShot<T>::Receiver rx,
                                                            Clock::duration limit) {
    auto [out_tx, out_rx] = rt::OneShot<std::pair<WaitEnd, std::optional<T>>>::make();
    auto race = std::make_shared<Race<T>>();
    // The sender has to be in place before either relay is spawned: finish does nothing while it
    // is empty, and an early answer would be lost.
    race->out = std::move(out_tx);
    auto ex = co_await boost::asio::this_coro::executor;
    rt::spawn(ex, relay_answer<T>(std::move(rx), race), "coordinator.reply");
    rt::spawn(ex, relay_timeout<T>(limit, race), "coordinator.timeout");
    auto got = co_await out_rx.wait();
    // Empty here means the race went away without a result from either relay; callers see it as a
    // closed channel.
    if (!got) co_return std::pair<WaitEnd, std::optional<T>>(WaitEnd::Closed, std::nullopt);
    co_return std::move(*got);
}

}  // namespace

// The inputs of one run. It lives in the coroutine frame of run, which awaits each phase, so the
// references the phases take stay valid while they are suspended.
struct MonitoringCoordinator::Phase {
    std::string target_id;
    std::string target_type;
    std::string folder_path;
    bool recursive = false;

    std::vector<log::Field> base(std::string_view phase, std::uint64_t duration_ms) const {
        return {{"target_id", target_id},
                {"folder_path", folder_path},
                {"recursive", recursive},
                {"phase", phase},
                {"duration_ms", duration_ms}};
    }
};

namespace {

void log_phase_failed(const std::vector<log::Field>& base, const std::string& error) {
    auto fields = base;
    fields.emplace_back("error", error);
    fields.emplace_back("result", "error");
    log::error(kLog, "[Coordinator] Fase falhou", std::move(fields));
}

// Writes one success line and, past one second, a second line as a warning. The limit itself is
// not slow: 1000 ms gives one line, 1001 ms gives two.
void log_phase_done(std::string message, std::vector<log::Field> fields,
                    std::uint64_t duration_ms) {
    // Copied before the result is added, so that the warning carries a single result field,
    // slow_phase, and not success as well.
    auto slow = fields;
    fields.emplace_back("result", "success");
    log::info(kLog, std::move(message), std::move(fields));
    if (duration_ms > 1000) {
        slow.emplace_back("result", "slow_phase");
        log::warn(kLog, "[Coordinator] Fase demorou mais de 1s", std::move(slow));
    }
}

}  // namespace

std::string_view status_text(CoordinatorStatus status) {
    switch (status) {
        case CoordinatorStatus::Idle:
            return "idle";
        case CoordinatorStatus::Syncing:
            return "syncing";
        case CoordinatorStatus::Scanning:
            return "scanning";
        case CoordinatorStatus::Watching:
            return "watching";
    }
    // Reached just for a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new status is added without a text.
    return "idle";
}

namespace {
// Compares which object the pointers share ownership of, not their addresses, so it also works
// once the context has expired and lock would give null. An empty weak pointer matches a null
// context, which stands for work done outside any context.
bool same_owner(const std::weak_ptr<const rt::Context>& a, const rt::ContextPtr& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

// Drops the running start's outcome, so a caller that gets false has nothing to wait on. A caller
// that gets true owes the matching end_start.
bool MonitoringCoordinator::begin_start(const std::string& target_id) {
    return claim_start(target_id) == nullptr;
}

// A free target is claimed, a live start is returned to wait on, and a start whose owner is gone
// is replaced. Whoever receives null must call end_start, or later claims would keep being handed
// an outcome that nobody settles.
std::shared_ptr<rt::Settled<Result>> MonitoringCoordinator::claim_start(const std::string& target_id) {
    std::shared_ptr<rt::Settled<Result>> overtaken;
    {
        std::lock_guard lock(starts_mutex_);
        const rt::ContextPtr& mine = rt::current_context();
        auto fresh_start = [&] {
            return RunningStart{mine, std::make_shared<rt::Settled<Result>>()};
        };
        auto it = in_progress_targets_.find(target_id);
        if (it == in_progress_targets_.end()) {
            in_progress_targets_.emplace(target_id, fresh_start());
            return nullptr;
        }
        // A start of a user who has signed out since is no start of the user signed in now.
        const auto running = it->second.owner.lock();
        // Gone is either a context that still exists but has ended, or one that has been
        // destroyed. A start made outside any context also locks to null, yet its weak pointer was
        // never set; the comparison with nullptr recognises it and leaves it running.
        const bool gone = (running && running->ended()) ||
                          (!running && !same_owner(it->second.owner, nullptr));
        if (!gone) return it->second.outcome;
        // The old outcome is taken out before the entry is overwritten, and settled after the lock
        // is released, so that whatever its waiters do next does not run under starts_mutex_.
        overtaken = std::move(it->second.outcome);
        it->second = fresh_start();
    }
    // Whoever waited for the ended user's start was that user's work too.
    overtaken->set(Result(std::unexpect, std::string(http::kUserWorkEnded)));
    return nullptr;
}

// Does nothing unless the entry belongs to the current context. A start that was overtaken
// meanwhile therefore cannot release its successor's claim; its own waiters were already answered
// in claim_start.
void MonitoringCoordinator::end_start(const std::string& target_id, Result outcome) {
    std::shared_ptr<rt::Settled<Result>> done;
    {
        std::lock_guard lock(starts_mutex_);
        auto it = in_progress_targets_.find(target_id);
        if (it == in_progress_targets_.end() || !same_owner(it->second.owner, rt::current_context()))
            return;
        done = std::move(it->second.outcome);
        in_progress_targets_.erase(it);
    }
    // Settled after the entry is erased and the lock released: a waiter that wakes and starts the
    // target again finds it free instead of the finished start.
    done->set(std::move(outcome));
}

// Records the phase without checking the order of phases; a target that run has not registered is
// ignored.
void MonitoringCoordinator::transition_phase(const std::string& target_id,
                                             CoordinatorStatus phase) {
    std::lock_guard lock(states_mutex_);
    auto it = target_states_.find(target_id);
    if (it == target_states_.end()) return;
    log::debug(kLog, "[Coordinator] Transição de fase",
               {{"target_id", target_id},
                {"old_phase", status_text(it->second.phase)},
                {"new_phase", status_text(phase)}});
    it->second.phase = phase;
}

// Returns a copy, which the caller can read without the lock while the phases go on changing the
// stored state.
std::optional<CoordinatorTargetState> MonitoringCoordinator::target_state(
    const std::string& target_id) const {
    std::lock_guard lock(states_mutex_);
    auto it = target_states_.find(target_id);
    if (it == target_states_.end()) return std::nullopt;
    return it->second;
}

rt::Task<Result> MonitoringCoordinator::sync_phase(const Phase& p, bool verify_in_server) {
    transition_phase(p.target_id, CoordinatorStatus::Syncing);
    emit_monitoring_progress(app_, p.target_id, "syncing", "Sincronizando dados da API...");
    const auto start = rt::app_clock().now();
    auto [reply_tx, reply_rx] = rt::OneShot<SyncResult>::make();
    // A token for the length of the wait. The request carries a weak pointer to it, so its
    // receiver can tell from an expired pointer that nobody waits for the answer any more.
    auto waiting = std::make_shared<int>(0);
    StartSync request{p.target_id, p.target_type, verify_in_server, std::move(reply_tx),
                      std::weak_ptr<void>(waiting)};
    std::optional<std::string> error;
    std::optional<SyncResult> answer;
    // A refused send means no reply can come, so the phase fails at once instead of sitting out
    // the time limit.
    if (!sync_.send(SyncMessage(std::move(request)))) {
        error = fmt::format("Erro ao enviar StartSync: {}", rt::kChannelClosed);
    } else {
        auto got = co_await wait_limited<SyncResult>(std::move(reply_rx), kSyncPhaseLimit);
        // Released as soon as the wait ends, before the logging, so that after a timeout the
        // request no longer looks awaited.
        waiting.reset();
        if (got.first == WaitEnd::Timeout)
            error = "Timeout aguardando sync (180s)";
        else if (got.first == WaitEnd::Closed)
            error = fmt::format("Channel fechado durante sync: {}", rt::kChannelClosed);
        else if (!got.second->success)
            error = got.second->error.value_or("Erro desconhecido no sync");
        else
            answer = std::move(got.second);
    }
    const auto duration = elapsed_ms(start);
    if (error) {
        log_phase_failed(p.base("sync", duration), *error);
        co_return Result(std::unexpect, std::move(*error));
    }
    auto fields = p.base("sync", duration);
    fields.emplace_back("folders", answer->folders);
    fields.emplace_back("midias", answer->midias);
    log_phase_done("[Coordinator] Fase concluída", std::move(fields), duration);
    log::info(
        kLog, "[Coordinator] Sync concluído",
        {{"target_id", p.target_id}, {"folders", answer->folders}, {"midias", answer->midias}});
    // Locked after the last co_await, so the mutex is never held across a suspension. The entry is
    // looked up again because the map was unlocked during the wait.
    std::lock_guard lock(states_mutex_);
    if (auto it = target_states_.find(p.target_id); it != target_states_.end())
        it->second.last_sync = std::move(answer);
    co_return Result();
}

// Same shape as the sync phase, but the request goes through a callback of the discovery link and
// the limit is kScanPhaseLimit.
rt::Task<Result> MonitoringCoordinator::scan_phase(const Phase& p) {
    transition_phase(p.target_id, CoordinatorStatus::Scanning);
    emit_monitoring_progress(app_, p.target_id, "scanning", "Escaneando arquivos locais...");
    const auto start = rt::app_clock().now();
    auto [reply_tx, reply_rx] = rt::OneShot<ScanOutcome>::make();
    std::optional<std::string> error;
    std::optional<ScanOutcome> answer;
    // An unset callback counts as a closed channel; calling an empty std::function would throw
    // instead.
    const bool sent =
        discovery_.start_scan &&
        discovery_.start_scan(p.target_id, p.folder_path, p.recursive, std::move(reply_tx));
    if (!sent) {
        error = fmt::format("Erro ao enviar StartScan: {}", rt::kChannelClosed);
    } else {
        auto got = co_await wait_limited<ScanOutcome>(std::move(reply_rx), kScanPhaseLimit);
        if (got.first == WaitEnd::Timeout)
            error = "Timeout aguardando scan (5 min)";
        else if (got.first == WaitEnd::Closed)
            error = fmt::format("Channel fechado durante scan: {}", rt::kChannelClosed);
        else if (!got.second->success)
            error = got.second->error.value_or("Erro desconhecido no scan");
        else
            answer = std::move(got.second);
    }
    const auto duration = elapsed_ms(start);
    if (error) {
        log_phase_failed(p.base("scan", duration), *error);
        co_return Result(std::unexpect, std::move(*error));
    }
    // A reference into the optional, which is moved into the target's state at the end: every use
    // of it has to stay above that move.
    const auto& a = *answer;
    auto fields = p.base("scan", duration);
    fields.emplace_back("scan_duration_ms", a.duration_ms);
    fields.emplace_back("files_found", a.files_found);
    fields.emplace_back("files_sent_to_checksum", a.files_sent_to_checksum);
    fields.emplace_back("files_skipped", a.files_skipped);
    fields.emplace_back("folders_found", a.folders_found);
    fields.emplace_back("folders_cached", a.folders_cached);
    fields.emplace_back("process_file_duration_ms", a.process_file_duration_ms);
    fields.emplace_back("folder_cache_duration_ms", a.folder_cache_duration_ms);
    fields.emplace_back("slow_files_gt_10ms", a.slow_files_gt_10ms);
    fields.emplace_back("slow_files_gt_50ms", a.slow_files_gt_50ms);
    fields.emplace_back("slow_files_gt_100ms", a.slow_files_gt_100ms);
    fields.emplace_back("slow_directories", a.slow_directories.size());
    log_phase_done("[Coordinator] Fase concluída", std::move(fields), duration);
    for (const auto& d : a.slow_directories)
        log::warn(kLog, "[Coordinator] Diretório lento no scan inicial",
                  {{"target_id", p.target_id},
                   {"folder_path", p.folder_path},
                   {"directory_path", d.path},
                   {"recursive", p.recursive},
                   {"phase", "scan"},
                   {"duration_ms", d.duration_ms},
                   {"files_found", d.files_found},
                   {"folders_found", d.folders_found},
                   {"result", "slow_directory"}});
    log::info(kLog, "[Coordinator] Scan concluído",
              {{"target_id", p.target_id},
               {"files_found", a.files_found},
               {"files_sent", a.files_sent_to_checksum},
               {"files_skipped", a.files_skipped}});
    std::lock_guard lock(states_mutex_);
    if (auto it = target_states_.find(p.target_id); it != target_states_.end())
        it->second.last_scan = std::move(answer);
    co_return Result();
}

// Takes its strings by value because the coroutine outlives the call expression that started it.
// The first phase that fails ends the run with its error, and later phases are not begun.
rt::Task<Result> MonitoringCoordinator::run(std::string target_id, std::string target_type,
                                            std::string folder_path, bool include_subdirs,
                                            bool verify_in_server) {
    const auto started = rt::app_clock().now();
    {
        // Replaces whatever an earlier start left behind, so the phase is Idle again and both last
        // results are empty until the new phases fill them.
        std::lock_guard lock(states_mutex_);
        CoordinatorTargetState fresh;
        fresh.target_id = target_id;
        fresh.target_type = target_type;
        fresh.folder_path = folder_path;
        fresh.recursive = include_subdirs;
        target_states_.insert_or_assign(target_id, std::move(fresh));
    }
    Phase p{target_id, target_type, folder_path, include_subdirs};

    // Each phase only while the user it is for is signed in: once they sign out it stops, and
    // the stored monitoring stays as it is for their next sign-in to start again.
    auto synced = co_await sync_phase(p, verify_in_server);
    // Tested before the phase's own result, so once the user's work has ended the answer is
    // kUserWorkEnded, whether the phase succeeded or failed.
    if (rt::current_context_ended()) co_return Result(std::unexpect, std::string(http::kUserWorkEnded));
    if (!synced) co_return synced;
    auto scanned = co_await scan_phase(p);
    if (rt::current_context_ended()) co_return Result(std::unexpect, std::string(http::kUserWorkEnded));
    if (!scanned) co_return scanned;

    transition_phase(target_id, CoordinatorStatus::Watching);
    emit_monitoring_progress(app_, target_id, "watching", "Monitorando alterações...");
    const auto watch_start = rt::app_clock().now();
    // True tells that the request was accepted. Unlike the scan, this step has no reply channel to
    // wait on.
    const bool sent = discovery_.start_watching &&
                      discovery_.start_watching(target_id, folder_path, include_subdirs);
    if (!sent) {
        const std::string error =
            fmt::format("Erro ao enviar StartWatching: {}", rt::kChannelClosed);
        log_phase_failed(p.base("start_watcher", elapsed_ms(watch_start)), error);
        co_return Result(std::unexpect, error);
    }
    const auto watch_ms = elapsed_ms(watch_start);
    log_phase_done("[Coordinator] Watcher iniciado - monitoramento ativo",
                   p.base("start_watcher", watch_ms), watch_ms);

    // Measured from the top of run, so it spans all phases. A sync of 600 ms and a scan of 500 ms
    // log no slow phase each, but their total of at least 1100 ms does.
    const auto total = elapsed_ms(started);
    log_phase_done("[Coordinator] Monitoramento inicializado",
                   p.base("monitoring_startup_total", total), total);
    emit_monitoring_progress(app_, target_id, "complete", "Monitoramento ativo");
    co_return Result();
}

// Wraps run in the claim and release of the target, and is where a duplicate start turns into a
// wait. After a successful claim, both the normal return and the catch below settle the outcome.
rt::Task<Result> start_monitoring_with(std::shared_ptr<MonitoringCoordinator> coordinator,
                                       std::string target_id, std::string target_type,
                                       std::string folder_path, bool include_subdirs,
                                       bool verify_in_server) {
    if (!coordinator) co_return Result(std::unexpect, "MonitoringCoordinator não disponível");
    log::info(
        kLog, "[Coordinator] Iniciando monitoramento com fases sequenciais",
        {{"target_id", target_id}, {"folder_path", folder_path}, {"recursive", include_subdirs}});
    if (auto running = coordinator->claim_start(target_id)) {
        log::info(
            kLog,
            "[Coordinator] Sync/scan já em andamento pra esse target, ignorando retry duplicado",
            {{"target_id", target_id},
             {"folder_path", folder_path},
             {"recursive", include_subdirs},
             {"result", "duplicate_in_progress"}});
        // Answered with the running start's outcome: an answer before the watch is up would
        // tell the page a folder is watched that is not yet.
        co_return co_await running->wait();
    }
    Result outcome;
    // A failure that arrives as an exception must release the claim too, or the target would stay
    // in progress and its waiters would not wake. The exception still goes on to the caller.
    try {
        outcome = co_await coordinator->run(target_id, target_type, folder_path, include_subdirs,
                                            verify_in_server);
    } catch (const std::exception& e) {
        // The starts waiting for this one get what the caller's answer will say.
        coordinator->end_start(target_id, Result(std::unexpect, std::string(e.what())));
        throw;
    }
    // Gets a copy, since the same outcome is returned to this caller on the next line.
    coordinator->end_start(target_id, outcome);
    co_return outcome;
}

rt::Task<Result> start_monitoring(std::string target_id, std::string target_type,
                                  std::string folder_path, bool include_subdirs,
                                  bool verify_in_server) {
    auto registry = actor_registry();
    if (!registry) co_return Result(std::unexpect, std::move(registry.error()));
    // May be null; start_monitoring_with checks that and answers with an error.
    auto coordinator = (*registry)->coordinator;
    co_return co_await start_monitoring_with(std::move(coordinator), std::move(target_id),
                                             std::move(target_type), std::move(folder_path),
                                             include_subdirs, verify_in_server);
}

}  // namespace orvane::actors
