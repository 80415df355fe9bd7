// The records the back end writes for the front end (command answers, event data) and the two
// counters of the start-up report. `Monitoring` and `DiscoveredFolder` are also read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::records {

class Fields;
class JsonWriter;

struct UploadSessionRecord {
    std::string id;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::optional<std::int64_t> duration_ms;
    std::int64_t total_files_uploaded = 0;
    std::int64_t total_files_failed = 0;
    std::int64_t total_bytes_uploaded = 0;
    std::optional<double> avg_speed_bytes_per_sec;
    std::optional<double> min_speed_bytes_per_sec;
    std::optional<double> max_speed_bytes_per_sec;
    std::optional<double> avg_workers;
    std::optional<std::int64_t> min_workers;
    std::optional<std::int64_t> max_workers;
};

struct Monitoring {
    std::int64_t id = 0;
    std::string target_id;
    std::string target_name;
    std::string target_type;
    std::string folder_path;
    std::optional<std::int64_t> folder_id;
    bool include_subdirs = false;
    std::string status;
    std::optional<std::string> last_error;
    std::optional<std::string> last_scan_at;
    std::optional<std::string> access_bookmark_base64;
    bool access_bookmark_stale = false;
    std::int64_t total_files_discovered = 0;
    std::int64_t total_files_uploaded = 0;
    std::string created_at;
    std::string updated_at;
    bool operator==(const Monitoring&) const = default;
};

struct FileMetadata {
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    std::string extension;
    std::string mime_type;
    std::optional<std::string> modified;
};

// Text after the last dot of a file name, case kept; empty without a dot or when the only dot
// begins the name.
std::string file_extension_of(std::string_view file_name);
// The media type chosen from the extension compared in lower case; "application/octet-stream"
// for any other.
std::string_view mime_type_for_extension(std::string_view extension);
// Whole seconds since 1970 as decimal text; none for a time before 1970.
std::optional<std::string> modified_text(std::int64_t seconds_since_epoch);

struct NotificationFile {
    std::string name;
    std::uint64_t size = 0;
    std::string path;
};

struct NotificationPayload {
    std::string title;
    std::string message;
    std::vector<NotificationFile> files;
    std::uint64_t count = 0;
    std::vector<std::string> preview;
    std::string target_name;
    std::optional<std::string> error_details;  // left out of the text when absent
};

struct MonitoringFileRow {
    std::int64_t file_id = 0;
    std::string file_path;
    std::string file_name;
    std::string target_id;
    std::optional<std::string> target_name;
    std::string status;
    std::optional<std::string> file_extension;
    std::int64_t file_size = 0;
    std::string created_at;
    std::optional<std::string> root_path;
    std::optional<std::string> subfolder;
    std::optional<std::string> media_type;
};

struct MonitoringFilesPage {
    std::vector<MonitoringFileRow> items;
    std::int64_t total = 0;
    std::uint64_t page = 0;
    std::uint64_t per_page = 0;
    std::uint64_t total_pages = 0;
};

struct FileChecksumInfo {
    std::int64_t file_id = 0;
    std::string file_name;
    std::optional<std::string> checksum;
    std::int64_t file_size = 0;
    std::optional<std::string> discovered_at;
    std::string full_path;
};

struct NotificationRecord {
    std::string id;
    std::string type;
    std::string data;  // the stored payload text, passed on as a string
    std::optional<std::string> target_id;
    std::optional<std::string> upload_id;
    std::optional<std::string> notifiable_type;
    std::optional<std::string> notifiable_id;
    std::optional<std::string> read_at;
    std::string created_at;
};

struct MonitorStats {
    std::int64_t files_discovered = 0;
    std::int64_t files_sending = 0;
    std::int64_t files_enqueued = 0;
    std::int64_t files_uploaded = 0;
    std::int64_t files_failed = 0;
    std::int64_t files_ignored = 0;
    std::int64_t files_preparing = 0;
    std::int64_t bytes_uploaded = 0;
    std::int64_t bytes_discovered = 0;
    std::int64_t bytes_ignored = 0;
    std::int64_t bytes_enqueued = 0;
    std::int64_t bytes_sending = 0;
    std::int64_t bytes_failed = 0;
    std::int64_t bytes_preparing = 0;
    bool operator==(const MonitorStats&) const = default;
};

struct DiscoveredFolder {
    std::string relative_path;
    std::string name;
    std::optional<std::string> parent_path;
    std::uint32_t depth = 0;
    bool operator==(const DiscoveredFolder&) const = default;
};

struct LogsStats {
    std::int64_t total = 0;
    std::int64_t errors = 0;
    std::int64_t warnings = 0;
    std::int64_t total_size_bytes = 0;
};

struct BatchResult {
    std::int64_t total = 0;
    std::int64_t successful = 0;
    std::int64_t failed = 0;
};

void describe(Fields& f, Monitoring& r);
void describe(Fields& f, DiscoveredFolder& r);

void write_json(JsonWriter& w, const UploadSessionRecord& r);
void write_json(JsonWriter& w, const Monitoring& r);
void write_json(JsonWriter& w, const FileMetadata& r);
void write_json(JsonWriter& w, const NotificationFile& r);
// Members in ascending order of their names, as the stored `data` text has them.
void write_json(JsonWriter& w, const NotificationPayload& r);
void write_json(JsonWriter& w, const MonitoringFileRow& r);
void write_json(JsonWriter& w, const MonitoringFilesPage& r);
void write_json(JsonWriter& w, const FileChecksumInfo& r);
void write_json(JsonWriter& w, const NotificationRecord& r);
void write_json(JsonWriter& w, const MonitorStats& r);
void write_json(JsonWriter& w, const DiscoveredFolder& r);
void write_json(JsonWriter& w, const LogsStats& r);
void write_json(JsonWriter& w, const BatchResult& r);

}  // namespace orvane::records
