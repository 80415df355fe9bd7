/*
 * Turns back-end records into JSON objects for the front end and binds JSON member names to record
 * fields for the two types that are read back. The `describe` overloads name the fields of a
 * mutable record, while the `write_json` overloads open an object, emit the members in a fixed
 * order and close it again. The small helpers between them derive text values from a file name or
 * a time. No state is kept between calls, so the output depends on the record and the writer
 * passed in.
 */
#include "shared/records/frontend_answers.hpp"

#include <cctype>

#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace orvane::records {

// The names here have to stay equal to those in the `write_json` overload for `Monitoring`. A
// member renamed on one side would no longer be found when a written record is read back.
void describe(Fields& f, Monitoring& r) {
    f.name("Monitoring");
    f.field("id", r.id);
    f.field("target_id", r.target_id);
    f.field("target_name", r.target_name);
    f.field("target_type", r.target_type);
    f.field("folder_path", r.folder_path);
    f.field("folder_id", r.folder_id);
    f.field("include_subdirs", r.include_subdirs);
    f.field("status", r.status);
    f.field("last_error", r.last_error);
    f.field("last_scan_at", r.last_scan_at);
    f.field("access_bookmark_base64", r.access_bookmark_base64);
    // This is the one field bound with `defaulted` instead of `field`. The writer below still
    // emits it for every record.
    f.defaulted("access_bookmark_stale", r.access_bookmark_stale);
    f.field("total_files_discovered", r.total_files_discovered);
    f.field("total_files_uploaded", r.total_files_uploaded);
    f.field("created_at", r.created_at);
    f.field("updated_at", r.updated_at);
}

// Uses the same four names as the `write_json` overload for `DiscoveredFolder`, so both must
// change together.
void describe(Fields& f, DiscoveredFolder& r) {
    f.name("DiscoveredFolder");
    f.field("relative_path", r.relative_path);
    f.field("name", r.name);
    f.field("parent_path", r.parent_path);
    f.field("depth", r.depth);
}

// Expects a bare file name, since a dot in a directory part would count too. "archive.tar.gz"
// gives "gz" and ".a.b" gives "b", because only a last dot at position 0 is refused. "name." gives
// an empty text, as `substr` may start at the very end.
std::string file_extension_of(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(file_name.substr(dot + 1));
}

// The extension must come without its dot, as `file_extension_of` returns it: "JPG" finds
// "image/jpeg", but ".jpg" falls through to the default. The returned view points at a string
// literal, not at the local copy, so it stays valid after the call.
std::string_view mime_type_for_extension(std::string_view extension) {
    std::string lower(extension);
    // The cast to `unsigned char` is needed because `std::tolower` is undefined for negative
    // values, which bytes above 0x7F become where `char` is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Entry {
        std::string_view ext;
        std::string_view mime;
    };
    // Keys must be written in lower case, because they are compared with the lowered extension. An
    // upper-case key would never match.
    static constexpr Entry kTable[] = {
        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},     {"png", "image/png"},
        {"gif", "image/gif"},       {"webp", "image/webp"},     {"mp4", "video/mp4"},
        {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"}, {"mkv", "video/x-matroska"},
        {"webm", "video/webm"},
    };
    for (const auto& e : kTable) {
        if (e.ext == lower) return e.mime;
    }
    return "application/octet-stream";
}

// Zero is a valid time and gives "0", while -1 gives none.
std::optional<std::string> modified_text(std::int64_t seconds_since_epoch) {
    if (seconds_since_epoch < 0) return std::nullopt;
    return std::to_string(seconds_since_epoch);
}

// Optional fields are handed to the writer as they are, without a test here, so their member names
// are passed on even when the values are absent.
void write_json(JsonWriter& w, const UploadSessionRecord& r) {
    w.begin_object();
    w.member("id", r.id);
    w.member("started_at", r.started_at);
    w.member("ended_at", r.ended_at);
    w.member("duration_ms", r.duration_ms);
    w.member("total_files_uploaded", r.total_files_uploaded);
    w.member("total_files_failed", r.total_files_failed);
    w.member("total_bytes_uploaded", r.total_bytes_uploaded);
    w.member("avg_speed_bytes_per_sec", r.avg_speed_bytes_per_sec);
    w.member("min_speed_bytes_per_sec", r.min_speed_bytes_per_sec);
    w.member("max_speed_bytes_per_sec", r.max_speed_bytes_per_sec);
    w.member("avg_workers", r.avg_workers);
    w.member("min_workers", r.min_workers);
    w.member("max_workers", r.max_workers);
    w.end_object();
}

void write_json(JsonWriter& w, const Monitoring& r) {
    w.begin_object();
    w.member("id", r.id);
    w.member("target_id", r.target_id);
    w.member("target_name", r.target_name);
    w.member("target_type", r.target_type);
    w.member("folder_path", r.folder_path);
    w.member("folder_id", r.folder_id);
    w.member("include_subdirs", r.include_subdirs);
    w.member("status", r.status);
    w.member("last_error", r.last_error);
    w.member("last_scan_at", r.last_scan_at);
    w.member("access_bookmark_base64", r.access_bookmark_base64);
    w.member("access_bookmark_stale", r.access_bookmark_stale);
    w.member("total_files_discovered", r.total_files_discovered);
    w.member("total_files_uploaded", r.total_files_uploaded);
    w.member("created_at", r.created_at);
    w.member("updated_at", r.updated_at);
    w.end_object();
}

void write_json(JsonWriter& w, const FileMetadata& r) {
    w.begin_object();
    w.member("name", r.name);
    w.member("path", r.path);
    w.member("size", r.size);
    w.member("extension", r.extension);
    w.member("mime_type", r.mime_type);
    w.member("modified", r.modified);
    w.end_object();
}

// The order differs from the struct, which has `size` before `path`. Written this way the names
// ascend, in line with the payload that contains these files.
void write_json(JsonWriter& w, const NotificationFile& r) {
    w.begin_object();
    w.member("name", r.name);
    w.member("path", r.path);
    w.member("size", r.size);
    w.end_object();
}

void write_json(JsonWriter& w, const NotificationPayload& r) {
    w.begin_object();
    w.member("count", r.count);
    // The test comes before the dereference, and the position matters as well: "error_details"
    // sorts between "count" and "files". A new member has to be inserted at its sorted place too.
    if (r.error_details) w.member("error_details", *r.error_details);
    w.member("files", r.files);
    w.member("message", r.message);
    w.member("preview", r.preview);
    w.member("target_name", r.target_name);
    w.member("title", r.title);
    w.end_object();
}

void write_json(JsonWriter& w, const MonitoringFileRow& r) {
    w.begin_object();
    w.member("file_id", r.file_id);
    w.member("file_path", r.file_path);
    w.member("file_name", r.file_name);
    w.member("target_id", r.target_id);
    w.member("target_name", r.target_name);
    w.member("status", r.status);
    w.member("file_extension", r.file_extension);
    w.member("file_size", r.file_size);
    w.member("created_at", r.created_at);
    w.member("root_path", r.root_path);
    w.member("subfolder", r.subfolder);
    w.member("media_type", r.media_type);
    w.end_object();
}

// `total_pages` is written as given and not derived here from `total` and `per_page`, so whoever
// fills the page must keep the three consistent.
void write_json(JsonWriter& w, const MonitoringFilesPage& r) {
    w.begin_object();
    w.member("items", r.items);
    w.member("total", r.total);
    w.member("page", r.page);
    w.member("per_page", r.per_page);
    w.member("total_pages", r.total_pages);
    w.end_object();
}

void write_json(JsonWriter& w, const FileChecksumInfo& r) {
    w.begin_object();
    w.member("file_id", r.file_id);
    w.member("file_name", r.file_name);
    w.member("checksum", r.checksum);
    w.member("file_size", r.file_size);
    w.member("discovered_at", r.discovered_at);
    w.member("full_path", r.full_path);
    w.end_object();
}

// `data` already holds JSON text but goes out as a string member, so the receiver has to parse it
// a second time.
void write_json(JsonWriter& w, const NotificationRecord& r) {
    w.begin_object();
    w.member("id", r.id);
    w.member("type", r.type);
    w.member("data", r.data);
    w.member("target_id", r.target_id);
    w.member("upload_id", r.upload_id);
    w.member("notifiable_type", r.notifiable_type);
    w.member("notifiable_id", r.notifiable_id);
    w.member("read_at", r.read_at);
    w.member("created_at", r.created_at);
    w.end_object();
}

// The byte totals list the states in another order than the file counts do, so match the members
// by name and not by position.
void write_json(JsonWriter& w, const MonitorStats& r) {
    w.begin_object();
    w.member("files_discovered", r.files_discovered);
    w.member("files_sending", r.files_sending);
    w.member("files_enqueued", r.files_enqueued);
    w.member("files_uploaded", r.files_uploaded);
    w.member("files_failed", r.files_failed);
    w.member("files_ignored", r.files_ignored);
    w.member("files_preparing", r.files_preparing);
    w.member("bytes_uploaded", r.bytes_uploaded);
    w.member("bytes_discovered", r.bytes_discovered);
    w.member("bytes_ignored", r.bytes_ignored);
    w.member("bytes_enqueued", r.bytes_enqueued);
    w.member("bytes_sending", r.bytes_sending);
    w.member("bytes_failed", r.bytes_failed);
    w.member("bytes_preparing", r.bytes_preparing);
    w.end_object();
}

void write_json(JsonWriter& w, const DiscoveredFolder& r) {
    w.begin_object();
    w.member("relative_path", r.relative_path);
    w.member("name", r.name);
    w.member("parent_path", r.parent_path);
    w.member("depth", r.depth);
    w.end_object();
}

void write_json(JsonWriter& w, const LogsStats& r) {
    w.begin_object();
    w.member("total", r.total);
    w.member("errors", r.errors);
    w.member("warnings", r.warnings);
    w.member("total_size_bytes", r.total_size_bytes);
    w.end_object();
}

// The three counters are written independently; nothing here checks that `successful` and `failed`
// add up to `total`.
void write_json(JsonWriter& w, const BatchResult& r) {
    w.begin_object();
    w.member("total", r.total);
    w.member("successful", r.successful);
    w.member("failed", r.failed);
    w.end_object();
}

}  // namespace orvane::records
