// The fourteen monitoring counters of one target and over everything discovery recorded.
#include "database/repositories/targets/monitor_stats.hpp"
#include "interface/monitoring/handlers.hpp"
#include "interface/monitoring/util.hpp"
#include "shared/log.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::monitoring {
namespace {

constexpr std::string_view kStatsLog = "app::interface::monitoring::stats";

// Closes the timing that both commands open with clock_now(). The limit is strict: 100 ms still
// gets the "concluído" text and 101 ms the "demorou mais de 100ms" one. Both are written at debug
// level, with elapsed_ms after the caller's own fields.
void log_duration(std::chrono::steady_clock::time_point start, std::string_view command,
                  std::vector<log::Field> fields) {
    const std::uint64_t elapsed = ms_since(start);
    fields.emplace_back("elapsed_ms", elapsed);
    log::debug(kStatsLog,
               elapsed > 100 ? std::string(command) + " demorou mais de 100ms"
                             : std::string(command) + " concluído",
               std::move(fields));
}

// Both commands answer through here, so a failed read reaches the page as a database error and not
// as a set of zero counters.
Answer stats_answer(const std::expected<store::MonitorStats, std::string>& stats) {
    if (!stats) return Answer::error(AppError::database(stats.error()));
    return Answer::value(records::to_json_text(*stats));
}

}  // namespace

rt::Task<Answer> get_monitor_stats(Request& req) {
    Args args(req);
    std::string target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    const auto start = clock_now();
    log::debug(kStatsLog, "Obtendo estatísticas do monitoramento", {{"target_id", target_id}});
    // The lambda holds target_id by reference. That works because the id lives in the coroutine
    // frame, which stays suspended until the blocking job is done.
    auto job = [&] { return store::get_monitor_stats(target_id); };
    auto stats = co_await rt::run_blocking(job);
    // Logged before the result is looked at, so failed reads are timed too.
    log_duration(start, "get_monitor_stats", {{"target_id", target_id}});
    co_return stats_answer(stats);
}

rt::Task<Answer> get_all_monitor_stats(Request&) {
    const auto start = clock_now();
    log::debug(kStatsLog, "[Interface] - obtendo estatísticas globais de monitoramento");
    auto stats = co_await rt::run_blocking([] { return store::get_all_monitor_stats(); });
    log_duration(start, "get_all_monitor_stats", {});
    co_return stats_answer(stats);
}

}  // namespace orvane::ipc::monitoring
