/*
 * Fetches the upload pool's figures over a one-time reply channel and, as a separate command,
 * answers with the tray statistics as JSON. The request carries the sending end, and the coroutine
 * waits on the other end for at most kPoolReplyLimit. Each failure comes back as text.
 */
#include "interface/shell/tray_stats.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "actors/registry.hpp"
#include "interface/shell/handlers.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/oneshot.hpp"

namespace orvane::ipc {

rt::Task<tray::PoolFigures> ask_pool_for_tray_figures() {
    auto registry = actors::actor_registry();
    if (!registry) co_return std::unexpected(registry.error());
    if (!(*registry)->pool_sender) co_return std::unexpected("PoolActor channel não disponível");
    // The sending end moves into the message, so the pool holds the only means to reply.
    auto [tx, rx] = rt::OneShot<actors::PoolMetrics>::make();
    actors::PoolMessage message{actors::GetMetrics{std::move(tx)}};
    if (!(*registry)->pool_sender->send(std::move(message)))
        co_return std::unexpected(fmt::format("Erro ao enviar GetMetrics: {}", rt::kChannelClosed));
    // Taken before the wait starts, so a wait that used up its limit measures at least that long
    // and an earlier empty reply points to a closed channel.
    const auto sent_at = std::chrono::steady_clock::now();
    auto ex = co_await boost::asio::this_coro::executor;
    auto reply = co_await rx.wait_for(ex, tray::kPoolReplyLimit);
    if (!reply) {
        // The same empty answer comes from the time limit and from a reply channel dropped unanswered.
        if (std::chrono::steady_clock::now() - sent_at >= tray::kPoolReplyLimit)
            co_return std::unexpected("Timeout ao obter métricas do PoolActor");
        co_return std::unexpected(fmt::format("Erro ao receber métricas: {}", rt::kChannelClosed));
    }
    const auto& m = *reply;
    tray::TrayStats s;
    s.workers = m.workers;
    s.active_now = m.active_now;
    s.throughput_mbps = m.throughput_mbps;
    s.files_per_min = m.files_per_min;
    s.total_sent = m.total_sent;
    s.total_bytes = m.total_bytes;
    s.cpu_usage = m.cpu_usage;
    s.ram_usage = m.ram_usage;
    s.max_workers_by_throughput = m.max_workers_by_throughput;
    s.throttle_factor = m.throttle_factor;
    co_return s;
}

rt::Task<Answer> get_tray_stats(Request&) {
    const tray::TrayStats stats = co_await tray::get_tray_metrics();
    // The pause flag is read after the figures have arrived, so the payload carries the state at
    // answer time.
    co_return Answer::value(tray::stats_payload(stats, uploads_paused_flag().load()));
}

}  // namespace orvane::ipc
