// Upload sessions: one busy period of the upload engine, one upload_sessions row, with its
// totals and a breakdown per target written when it closes; and the upload_metrics rows that
// the totals are made of.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::db {

// One finished attempt of one upload, in its session.
struct UploadMetric {
    std::string upload_id;
    std::string session_id;
    std::string target_id;
    std::int64_t worker_id = 0;
    std::string file_name;
    std::int64_t file_size = 0;
    std::optional<std::string> media_type;
    std::string started_at;
    std::string completed_at;
    std::int64_t duration_ms = 0;
    std::int64_t bytes_uploaded = 0;
    double speed_bytes_per_sec = 0.0;
    std::int64_t retries = 0;
    std::string status;  // "success" or "failed"
    std::optional<std::string> error_message;
};

// Writes the row (through the write retry); errors are "Erro ao registrar métrica: {}".
[[nodiscard]] std::expected<void, std::string> insert_upload_metric(const UploadMetric& metric);
// One attempt of the same INSERT on a connection the caller holds (inside its transaction).
[[nodiscard]] std::expected<void, std::string> insert_upload_metric_on(sqlite3* db, const UploadMetric& metric);

// Closes sessions left open by an earlier run (at pool creation), all but `keep`.
[[nodiscard]] std::expected<void, std::string> close_orphan_upload_sessions(
    const std::optional<std::string>& keep = std::nullopt);
// Reuses the newest open session, or opens a new one; its id. `chosen` is told the id while the
// write lock is still held, before another connection can read the row as open.
[[nodiscard]] std::expected<std::string, std::string> open_upload_session(
    const std::function<void(const std::string&)>& chosen = {});
// Writes the session's totals (from upload_metrics and the worker counts seen) and per-target rows.
[[nodiscard]] std::expected<void, std::string> close_upload_session(const std::string& session_id,
                                                                    const std::vector<std::uint64_t>& worker_snapshots);

}  // namespace orvane::db
