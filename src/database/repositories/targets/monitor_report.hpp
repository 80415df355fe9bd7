// The monitoring figures of the start-up report. Softly deleted monitorings count too: the
// report describes every folder the installation was ever told to watch.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace orvane::store {

struct MonitorFolderRow {
    std::int64_t id = 0;
    std::string path;
    std::string status;
    std::optional<std::string> last_sync;
    bool operator==(const MonitorFolderRow&) const = default;
};

struct MonitorMetrics {
    std::int64_t active = 0;
    std::int64_t paused = 0;
    std::int64_t total = 0;
    std::vector<MonitorFolderRow> folders;
};

// Counts that cannot be read are 0; folder rows that cannot be read are left out. Fails with the
// pool's text, "Erro ao obter conexão com DB", or the database's text when the folder query
// cannot start.
[[nodiscard]] std::expected<MonitorMetrics, std::string> collect_monitor_metrics();

}  // namespace orvane::store
