// The queue figures of the start-up report: counts by status and the total size.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace orvane::db {

struct QueueMetrics {
    std::int64_t pending = 0;
    std::int64_t uploading = 0;
    std::int64_t done = 0;
    std::int64_t failed = 0;
    std::int64_t total_size_bytes = 0;
    bool operator==(const QueueMetrics&) const = default;
};

// A count that cannot be read is 0. Fails with the pool's text, or "Erro ao obter conexão com DB".
[[nodiscard]] std::expected<QueueMetrics, std::string> collect_queue_metrics();

}  // namespace orvane::db
