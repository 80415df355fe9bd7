// The business log of uploads and monitorings: `Log` (one entry, flat) and `LogDetails` (its
// file-related fields, stored as one JSON document in the `details` column of `logs`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::records {

class Fields;
class JsonWriter;

struct Log {
    std::string id;
    std::string timestamp;
    std::optional<std::string> event_type;
    std::optional<std::string> message;
    std::optional<std::int64_t> file_id;
    std::optional<std::string> upload_id;
    std::optional<std::int64_t> monitoring_id;
    std::optional<std::string> notification_id;
    std::string file_name;
    std::int64_t file_size = 0;
    std::string media_type;
    std::string target_id;
    std::string target_name;
    std::string target_type;
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> folder_name;
    std::string status;
    std::optional<std::string> error;
    std::optional<std::string> error_code;
    std::optional<std::int64_t> duration_ms;
    std::int64_t retries = 0;
    std::optional<std::int64_t> upload_speed_bps;
    std::optional<std::string> checksum;

    bool operator==(const Log&) const = default;
};

struct LogDetails {
    std::string file_name;
    std::int64_t file_size = 0;
    std::string media_type;
    std::string target_name;
    std::string target_type;
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> folder_name;
    std::optional<std::string> error_code;
    std::optional<std::int64_t> duration_ms;
    std::int64_t retries = 0;
    std::optional<std::int64_t> upload_speed_bps;
    std::optional<std::string> checksum;

    bool operator==(const LogDetails&) const = default;
};

void describe(Fields& f, Log& r);
void describe(Fields& f, LogDetails& r);
void write_json(JsonWriter& w, const Log& r);
void write_json(JsonWriter& w, const LogDetails& r);

// The values of one `logs` row as an entry is stored.
struct LogRow {
    std::string id;
    std::string event_type;
    std::string level;
    std::string message;
    std::string details;                   // LogDetails as compact JSON
    std::optional<std::string> target_id;  // NULL once the target row is gone
    std::optional<std::int64_t> file_id;
    std::optional<std::string> upload_id;
    std::optional<std::int64_t> monitoring_id;
    std::optional<std::string> notification_id;
    std::string created_at;

    bool operator==(const LogRow&) const = default;
};

// "error" and "warning" for exactly those statuses, "info" for every other.
std::string_view level_for_status(std::string_view status);
// The status a stored row shows again: "error", "warning", else "success".
std::string_view status_for_level(std::string_view level);
// The status of the back end's own entries, from the event type's words.
std::string_view status_for_event_type(std::string_view event_type);

LogDetails details_of(const Log& log);
LogRow to_log_row(const Log& log);
// Rebuilds an entry from a stored row; fails with the reader's text when `details` is unreadable.
std::expected<Log, std::string> log_from_row(const LogRow& row);

// What an upload's business-log entry is built from.
struct UploadLogContext {
    std::string upload_id;
    std::optional<std::int64_t> file_id;
    std::optional<std::int64_t> folder_id;
    std::optional<std::int64_t> monitoring_id;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::int64_t> upload_speed_bps;
    std::string file_name;
    std::string media_type;
    std::string target_id;
    std::string target_name;
    std::string target_type;
    std::optional<std::string> folder_name;
    std::optional<std::string> checksum;
    std::optional<std::string> error;
    std::optional<std::string> error_code;
    std::int64_t file_size = 0;
    std::int64_t retries = 0;
};

}  // namespace orvane::records
