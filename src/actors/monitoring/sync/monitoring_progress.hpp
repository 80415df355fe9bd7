// The `monitoring-progress` front-end event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/window.hpp"

namespace orvane::actors {

// {"target_id","phase","message"} and each count only when present.
std::string monitoring_progress_payload(const std::string& target_id, const std::string& phase,
                                        const std::string& message,
                                        std::optional<std::uint64_t> folders_total,
                                        std::optional<std::uint64_t> folders_synced,
                                        std::optional<std::uint64_t> midias_synced);

// A failed emission (or no handle) is dropped.
void emit_monitoring_progress(const std::shared_ptr<AppHandle>& app, const std::string& target_id,
                              const std::string& phase, const std::string& message,
                              std::optional<std::uint64_t> folders_total = std::nullopt,
                              std::optional<std::uint64_t> folders_synced = std::nullopt,
                              std::optional<std::uint64_t> midias_synced = std::nullopt);

}  // namespace orvane::actors
