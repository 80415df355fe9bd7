// The business event log of uploads and monitorings (`logs`): building entries, writing them,
// and keeping the disk-full alert in step with the outcome of each write.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared/records/business_log.hpp"

namespace orvane::db {
class DbPool;
}

namespace orvane::logging {

using records::Log;

using records::UploadLogContext;

struct MonitoringLogContext {
    std::optional<std::int64_t> folder_id;
    std::optional<std::int64_t> file_id;
    std::string target_id;
    std::string target_name;
    std::string target_type;
    std::optional<std::string> folder_name;
    std::optional<std::string> file_name;
    std::optional<std::string> error;
};

Log build_upload_log_entry(std::string_view event_type, const UploadLogContext& context,
                           std::string message);
Log build_monitoring_log_entry(std::string_view event_type, const MonitoringLogContext& context,
                               std::string message);

// "error" for types naming a failure, "warning" for cancelled/ignored, else "success".
std::string_view log_status_text(std::string_view event_type);
// The status word a stored level reads back as.
std::string_view log_level_text(std::string_view level);

// One row of `logs`, under the write-retry helper ("logs.add_log").
[[nodiscard]] std::expected<void, std::string> add_log(const db::DbPool& pool, Log log);

// Writes the entry into the open user database; a full disk raises the disk-full alert, a
// successful write lowers it. Failures are logged here and returned.
[[nodiscard]] std::expected<void, std::string> persist_log(Log log);
// What `persist_log` does once its write is over: the disk-full flag and its own failure line;
// for an entry written in the transaction of another change.
void note_persist_outcome(const std::expected<void, std::string>& written);

}  // namespace orvane::logging
