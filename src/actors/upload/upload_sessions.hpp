// Upload sessions: one busy period of the upload engine, one upload_sessions row, with its
// totals and a breakdown per target written when it closes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace orvane::actors {

// Closes sessions left open by an earlier run (at pool creation).
[[nodiscard]] std::expected<void, std::string> close_orphan_upload_sessions();
// Reuses the newest open session, or opens a new one; its id.
[[nodiscard]] std::expected<std::string, std::string> open_upload_session();
// Writes the session's totals (from upload_metrics and the worker counts seen) and per-target rows.
[[nodiscard]] std::expected<void, std::string> close_upload_session(const std::string& session_id,
                                                                    const std::vector<std::uint64_t>& worker_snapshots);

}  // namespace orvane::actors
