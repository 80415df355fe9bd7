/*
 * Keeps running totals of recorded uploads and answers snapshot requests from them, all inside one
 * coroutine that handles messages one by one, so the counters need no lock.
 */
#include "actors/upload/metrics_actor.hpp"

#include "shared/async/clock.hpp"
#include "shared/log.hpp"

namespace orvane::actors {
namespace {
constexpr std::string_view kMetricsActorLogTarget = "app::actors::upload::metrics_actor";
}

MetricsActor::MetricsActor(MetricsMailbox::Receiver receiver)
    : receiver_(std::move(receiver)), started_(rt::app_clock().now()) {}

MetricsSnapshot MetricsActor::snapshot(std::uint64_t files, std::uint64_t bytes,
                                       std::chrono::steady_clock::duration elapsed) {
    // Whole seconds, rounded down: 10485760 bytes in 2.5 s give 10 MiB over 2 s, so 5.0. Under one
    // second the rate is 0, which also avoids dividing by zero.
    const auto secs = elapsed.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() : 0;
    const double mbps = secs > 0 ? (static_cast<double>(bytes) * (1.0 / 1048576.0)) / static_cast<double>(secs) : 0.0;
    return {files, bytes, mbps};
}

rt::Task<void> MetricsActor::run() {
    while (auto message = co_await receiver_.receive()) {
        if (auto* recorded = std::get_if<UploadRecorded>(&*message)) {
            ++uploaded_files_;  // unsigned: wraps, never resets
            uploaded_bytes_ += recorded->bytes;
            log::trace(kMetricsActorLogTarget, "[Metrics] Upload registrado",
                       {{"target", "upload.metrics"},
                        {"bytes", recorded->bytes},
                        {"duration_ms", recorded->duration_ms}});
        } else if (auto* get = std::get_if<GetSnapshot>(&*message)) {
            // The time runs from construction of the actor, idle stretches included, so the rate
            // is a lifetime average.
            get->reply.send(snapshot(uploaded_files_, uploaded_bytes_, rt::app_clock().now() - started_));
        }
    }
}

}  // namespace orvane::actors
