// Two live monitorings must not watch the same files: the folder comparison by resolved path
// components, and the check of a requested folder against every live active monitoring.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::ipc::monitoring {

// Trimmed, resolved through the file system when possible (links, ".", ".."), then split into
// its components ("/" first for an absolute path).
std::vector<std::string> watch_path_components(std::string_view path);
std::string normalize_watch_path(std::string_view path);
bool same_watch_path(std::string_view a, std::string_view b);
// `outer` contains `inner` (a path contains itself).
bool watch_path_contains(const std::vector<std::string>& outer,
                         const std::vector<std::string>& inner);

struct OverlapConflict {
    std::string target_id;
    std::string target_name;
    std::string root_path;
};
struct NoOverlap {};
// The check could not run: the start goes on.
struct OverlapCheckFailed {
    std::string error;
};
using OverlapOutcome = std::variant<NoOverlap, OverlapConflict, OverlapCheckFailed>;

// Runs on the blocking pool (statements and path resolution); writes the phase's log event.
OverlapOutcome check_folder_overlap(const std::string& target_id, const std::string& target_name,
                                    const std::string& folder_path, bool include_subdirs,
                                    std::chrono::steady_clock::time_point phase_start);

// The Validation text of a conflict.
std::string overlap_message(const std::string& folder_path, const OverlapConflict& c);

}  // namespace orvane::ipc::monitoring
