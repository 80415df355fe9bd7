// The local subfolders of a monitored folder: the walk, and the background task that records
// them for a target after a monitoring with subfolders has started.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shared/app_error.hpp"
#include "shared/async/runtime.hpp"
#include "shared/records/frontend_answers.hpp"

namespace orvane::ipc::monitoring {

inline constexpr std::uint32_t kDefaultSubfolderDepth = 10;

// Ordered by depth, then relative path in byte order. Links below the root, names starting
// with "." and a few tool folders are neither listed nor entered.
std::expected<std::vector<records::DiscoveredFolder>, AppError> discover_subfolders_task(
    const std::string& root_path, std::optional<std::uint32_t> max_depth);

// Detached after a successful start: walks to depth 10, registers the folders in the local
// folder cache and tells the front end; ends with "sync-complete" whatever happened.
rt::Task<void> discover_and_register_subfolders(std::string target_id, std::string root_path);

}  // namespace orvane::ipc::monitoring
