// The read side of the upload sessions the engine records, and the activity sessions with their
// per-target figures. Every function blocks: call it from the blocking pool. Failures are the
// commands' plain texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "database/sessions.hpp"
#include "shared/records/frontend_answers.hpp"

namespace orvane::db {

// One row of the session list: the record with a count of its targets but none of their figures,
// which come separately in UploadSessionDetails.
struct UploadSessionSummary {
    records::UploadSessionRecord session;  // duration_ms 0 while open
    bool is_active = false;
    std::int64_t target_count = 0;
};

// The figures of one target inside one session, so session_id and target_id together say what a
// row describes. The name is optional here, unlike in UploadTargetSummary, and a caller that shows
// it needs a fallback such as the id.
struct UploadSessionTarget {
    std::int64_t id = 0;
    std::string session_id;
    std::string target_id;
    std::optional<std::string> target_name;
    std::int64_t files_uploaded = 0;
    std::int64_t files_failed = 0;
    std::int64_t bytes_uploaded = 0;
    // The three speeds are optional so that a missing figure stays distinct from a measured 0.
    // Test each one before doing arithmetic with it.
    std::optional<double> avg_speed_bytes_per_sec;
    std::optional<double> min_speed_bytes_per_sec;
    std::optional<double> max_speed_bytes_per_sec;
};

// Figures of one target with no session id: session_count says how many sessions stand behind the
// totals.
struct UploadTargetSummary {
    std::string target_id;
    std::string target_name;
    std::int64_t total_files_uploaded = 0;
    std::int64_t total_files_failed = 0;
    std::int64_t total_bytes_uploaded = 0;
    std::optional<double> avg_speed_bytes_per_sec;
    std::optional<double> min_speed_bytes_per_sec;
    std::optional<double> max_speed_bytes_per_sec;
    std::int64_t session_count = 0;
};

struct UploadSessionDetails {
    records::UploadSessionRecord session;
    std::vector<UploadSessionTarget> targets;
};

// An empty vector is a success with nothing to list; a failed read arrives as the error text
// instead.
[[nodiscard]] std::expected<std::vector<UploadSessionSummary>, std::string> list_upload_sessions(
    const DbPool& pool, std::int64_t limit);
// The result has two layers: an error text when the read failed, a success holding nullopt when no
// session is active, or a success holding the record. Testing only the outer layer would take "no
// session" for a session.
[[nodiscard]] std::expected<std::optional<records::UploadSessionRecord>, std::string>
active_upload_session(const DbPool& pool);
// Layered like active_upload_session: nullopt inside a success means there are no details for this
// id, which is not an error.
[[nodiscard]] std::expected<std::optional<UploadSessionDetails>, std::string>
upload_session_details(const DbPool& pool, std::string_view session_id);
[[nodiscard]] std::expected<std::vector<UploadTargetSummary>, std::string> upload_target_metrics(
    const DbPool& pool, std::int64_t limit);

// ---- activity sessions ----

// Ends every open session idle longer than its time-out (fractional minutes); how many.
[[nodiscard]] std::expected<std::int64_t, std::string> end_inactive_sessions(const DbPool& pool);

// Adds to the (session, target) row of the current session.
[[nodiscard]] std::expected<void, std::string> add_discovered_metrics(const DbPool& pool,
                                                                      std::string_view session_id,
                                                                      std::string_view target_id,
                                                                      std::int64_t discovered,
                                                                      std::int64_t ignored);
// The two ids share one type, and so do bytes and duration_ms, so swapped arguments compile
// without complaint. Keep the order session, target, then bytes before milliseconds.
[[nodiscard]] std::expected<void, std::string> add_upload_metrics(const DbPool& pool,
                                                                  std::string_view session_id,
                                                                  std::string_view target_id,
                                                                  bool is_photo, std::int64_t bytes,
                                                                  std::int64_t duration_ms);

struct TargetSessionMetrics {
    std::string target_id;
    std::string target_name;
    std::int64_t total_photos = 0;
    std::int64_t total_videos = 0;
    std::int64_t total_discovered = 0;
    std::int64_t total_ignored = 0;
    std::int64_t total_failed = 0;
    std::int64_t total_bytes = 0;
    std::int64_t total_time_ms = 0;
    std::optional<double> avg_speed;
    std::int64_t session_count = 0;
};

// Two different times sit side by side here: duration_ms belongs with the session's start and end,
// total_time_ms with the transfer totals. Do not use one for the other when deriving a speed.
struct ActivitySessionSummary {
    std::string id;
    std::string started_at;
    // Empty when there is no recorded end, so check it before parsing.
    std::optional<std::string> ended_at;
    std::int64_t duration_ms = 0;
    bool is_active = false;
    std::int64_t total_photos = 0;
    std::int64_t total_videos = 0;
    std::int64_t total_discovered = 0;
    std::int64_t total_ignored = 0;
    std::int64_t total_failed = 0;
    std::int64_t total_bytes = 0;
    std::int64_t total_time_ms = 0;
    std::optional<double> avg_speed;
    std::int64_t target_count = 0;
};

[[nodiscard]] std::expected<std::vector<TargetSessionMetrics>, std::string> activity_target_metrics(
    const DbPool& pool, std::int64_t limit);
[[nodiscard]] std::expected<std::vector<ActivitySessionSummary>, std::string> recent_sessions(
    const DbPool& pool, std::int64_t limit);
// Shaped like active_upload_session, but it yields an ActivitySession, which is a separate type
// from the upload session record.
[[nodiscard]] std::expected<std::optional<ActivitySession>, std::string> active_activity_session(
    const DbPool& pool);

}  // namespace orvane::db
