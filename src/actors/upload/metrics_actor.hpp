// Running totals of finished uploads for the life of the process; the pool actor reads them
// for the tray's figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>

#include "shared/async/mailbox.hpp"
#include "shared/async/oneshot.hpp"

namespace orvane::actors {

struct MetricsSnapshot {
    std::uint64_t uploaded_files = 0;
    std::uint64_t uploaded_bytes = 0;
    double throughput_mbps = 0.0;
    bool operator==(const MetricsSnapshot&) const = default;
};

struct UploadRecorded {
    std::uint64_t bytes = 0;
    std::uint64_t duration_ms = 0;
};

struct GetSnapshot {
    rt::OneShot<MetricsSnapshot>::Sender reply;
};

using MetricsMessage = std::variant<UploadRecorded, GetSnapshot>;
using MetricsMailbox = rt::Mailbox<MetricsMessage>;

class MetricsActor {
public:
    explicit MetricsActor(MetricsMailbox::Receiver receiver);
    // Serves until the mailbox is closed.
    rt::Task<void> run();

    // What a snapshot reports after `elapsed` since the actor started.
    static MetricsSnapshot snapshot(std::uint64_t files, std::uint64_t bytes, std::chrono::steady_clock::duration elapsed);

private:
    MetricsMailbox::Receiver receiver_;
    std::uint64_t uploaded_files_ = 0;
    std::uint64_t uploaded_bytes_ = 0;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace orvane::actors
