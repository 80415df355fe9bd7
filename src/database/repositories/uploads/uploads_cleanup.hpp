// Removing finished and failed uploads, and the counts of uploads by origin.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::db {

// Deletes the target's "done" and "failed" uploads; each attempt runs on the blocking pool and
// the waits between attempts (while the database is locked) hold no thread.
rt::Task<std::expected<std::uint64_t, std::string>> clear_completed_and_failed(
    std::string target_id);

// Deletes the listed uploads that are "failed" or "cancelled" and, in the same transaction,
// marks their files' monitoring rows "deleted" where no other upload of the file and target
// stays. An empty list deletes nothing.
[[nodiscard]] std::expected<std::uint64_t, std::string> delete_failed_uploads_batch(
    const DbPool& pool, const std::vector<std::string>& upload_ids);

struct UploadOriginCounts {
    std::int64_t manual_total = 0;
    std::int64_t manual_successful = 0;
    std::int64_t manual_failed = 0;
    std::int64_t sync_total = 0;
    std::int64_t sync_successful = 0;
    std::int64_t sync_failed = 0;
    bool operator==(const UploadOriginCounts&) const = default;
};

// An error with the failure beneath it; `message` is what callers show.
struct ChainedError {
    std::string message;
    std::optional<std::string> cause;
    std::string full_text() const { return cause ? message + ": " + *cause : message; }
};

[[nodiscard]] std::expected<UploadOriginCounts, ChainedError> count_uploads_by_origin();

}  // namespace orvane::db
