// The tray figures and what the tray shows of them: the menu (short or full form), the tooltip
// and the `tray:stats-updated` payload. Pure functions of their arguments and the language.
#pragma once

#include <cstdint>
#include <string>

#include "platform/tray/tray.hpp"

namespace orvane::tray {

struct TrayStats {
    std::int64_t total_in_queue = 0;
    std::int64_t pending_count = 0;
    std::uint64_t workers = 0;
    std::uint64_t active_now = 0;
    double throughput_mbps = 0.0;
    double files_per_min = 0.0;
    std::uint64_t total_sent = 0;
    std::uint64_t total_bytes = 0;
    double cpu_usage = 0.0;
    double ram_usage = 0.0;
    std::uint64_t max_workers_by_throughput = 0;
    double throttle_factor = 0.0;
    bool operator==(const TrayStats&) const = default;
};

// 7 entries when idle and not paused, else 13.
platform::MenuModel build_tray_menu(const TrayStats& s, bool paused);

// "1023 B", "1 KB", "1.0 MB", "1.0 GB".
std::string size_text(std::uint64_t bytes);

// The tooltip (fixed Portuguese, never translated).
std::string tooltip_text(const TrayStats& s, bool paused);

// The thirteen members in ascending key order; a float that is not finite is null.
std::string stats_payload(const TrayStats& s, bool paused);

}  // namespace orvane::tray
