// The completion of an upload together with the rows that describe it (its business log entry
// and its metric row), in the completion's own transaction: one commit where there were three.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "database/repositories/upload_sessions/upload_sessions.hpp"
#include "shared/async/runtime.hpp"
#include "shared/records/business_log.hpp"

namespace orvane::db {

struct CompletionRecords {
    std::optional<records::LogRow> log;
    std::optional<UploadMetric> metric;
    // When set, the metric row takes the session it answers at the moment the row is written,
    // and is left out (as not asked for) when it answers none.
    std::function<std::optional<std::string>()> metric_session;
};

// The outcome of each row asked for (absent when not asked); a row that failed was left out
// alone, with the text its own writer gives.
struct CompletionRecordsWritten {
    std::optional<std::expected<void, std::string>> log;
    std::optional<std::expected<void, std::string>> metric;
};

// `mark_upload_completed` with the rows in the same transaction. The error is the completion's
// own, as `mark_upload_completed` gives it. An empty outcome says the rows could not be
// committed with it (the commit, or a failure that ended the transaction): nothing of the call
// was written, and the caller writes each one on its own.
[[nodiscard]] std::expected<std::optional<CompletionRecordsWritten>, std::string> mark_upload_completed_with(
    std::string_view upload_id, std::int64_t remote_id, const CompletionRecords& records);

// The same, in a transaction shared with the other writes waiting at the same moment (see
// write_batches.hpp); where that batch cannot commit, it is `mark_upload_completed_with` itself.
rt::Task<std::expected<std::optional<CompletionRecordsWritten>, std::string>> mark_upload_completed_in_batch(
    DbPool pool, std::string upload_id, std::int64_t remote_id, CompletionRecords records);

}  // namespace orvane::db
