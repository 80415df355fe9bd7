/*
 * Maps upload log records between three forms: the flat Log exchanged as JSON, the LogRow used for
 * storage, and the LogDetails JSON text kept inside a row. to_log_row() splits a Log into row
 * members and a details text, and log_from_row() joins them again. The status is not stored as
 * such: it becomes a level on the way in and is derived from the level on the way out, so the
 * round trip keeps only error, warning and success apart. The describe() functions govern reading
 * and the write_json() functions govern writing.
 */
#include "shared/records/business_log.hpp"

#include <fmt/format.h>

#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace orvane::records {

// These keys must stay the same as those in write_json() for Log, or a record written here would
// not read back in full.
void describe(Fields& f, Log& r) {
    f.name("Log");
    f.field("id", r.id);
    f.field("timestamp", r.timestamp);
    f.defaulted("event_type", r.event_type);
    f.defaulted("message", r.message);
    f.defaulted("file_id", r.file_id);
    f.defaulted("upload_id", r.upload_id);
    f.defaulted("monitoring_id", r.monitoring_id);
    f.defaulted("notification_id", r.notification_id);
    f.field("file_name", r.file_name);
    f.field("file_size", r.file_size);
    f.field("media_type", r.media_type);
    f.field("target_id", r.target_id);
    f.field("target_name", r.target_name);
    f.field("target_type", r.target_type);
    f.field("folder_id", r.folder_id);
    f.field("folder_name", r.folder_name);
    f.field("status", r.status);
    f.field("error", r.error);
    f.field("error_code", r.error_code);
    f.field("duration_ms", r.duration_ms);
    f.field("retries", r.retries);
    f.field("upload_speed_bps", r.upload_speed_bps);
    f.field("checksum", r.checksum);
}

// Reads the text that to_log_row() stored in a row. A key renamed here also has to be readable in
// rows that were stored under the old name.
void describe(Fields& f, LogDetails& r) {
    f.name("LogDetails");
    f.field("file_name", r.file_name);
    f.field("file_size", r.file_size);
    f.field("media_type", r.media_type);
    f.field("target_name", r.target_name);
    f.field("target_type", r.target_type);
    f.field("folder_id", r.folder_id);
    f.field("folder_name", r.folder_name);
    f.field("error_code", r.error_code);
    f.field("duration_ms", r.duration_ms);
    f.field("retries", r.retries);
    f.field("upload_speed_bps", r.upload_speed_bps);
    f.field("checksum", r.checksum);
}

void write_json(JsonWriter& w, const Log& r) {
    w.begin_object();
    w.member("id", r.id);
    w.member("timestamp", r.timestamp);
    w.member("event_type", r.event_type);
    w.member("message", r.message);
    w.member("file_id", r.file_id);
    w.member("upload_id", r.upload_id);
    w.member("monitoring_id", r.monitoring_id);
    w.member("notification_id", r.notification_id);
    w.member("file_name", r.file_name);
    w.member("file_size", r.file_size);
    w.member("media_type", r.media_type);
    w.member("target_id", r.target_id);
    w.member("target_name", r.target_name);
    w.member("target_type", r.target_type);
    w.member("folder_id", r.folder_id);
    w.member("folder_name", r.folder_name);
    w.member("status", r.status);
    w.member("error", r.error);
    w.member("error_code", r.error_code);
    w.member("duration_ms", r.duration_ms);
    w.member("retries", r.retries);
    w.member("upload_speed_bps", r.upload_speed_bps);
    w.member("checksum", r.checksum);
    w.end_object();
}

// Defines the stored form of a row's details. Identifiers such as target_id, and the status, are
// left out because the row holds them or their level itself.
void write_json(JsonWriter& w, const LogDetails& r) {
    w.begin_object();
    w.member("file_name", r.file_name);
    w.member("file_size", r.file_size);
    w.member("media_type", r.media_type);
    w.member("target_name", r.target_name);
    w.member("target_type", r.target_type);
    w.member("folder_id", r.folder_id);
    w.member("folder_name", r.folder_name);
    w.member("error_code", r.error_code);
    w.member("duration_ms", r.duration_ms);
    w.member("retries", r.retries);
    w.member("upload_speed_bps", r.upload_speed_bps);
    w.member("checksum", r.checksum);
    w.end_object();
}

// Any status other than "error" and "warning", "success" included, maps to "info".
std::string_view level_for_status(std::string_view status) {
    if (status == "error") return "error";
    if (status == "warning") return "warning";
    return "info";
}

// Reverse of level_for_status() for the three main values. Other statuses do not survive:
// "pending" is stored as "info" and comes back as "success".
std::string_view status_for_level(std::string_view level) {
    if (level == "error") return "error";
    if (level == "warning") return "warning";
    return "success";
}

// Looks for words anywhere in the event type, case-sensitively. The error words are tested first,
// so a type containing both "failed" and "cancelled" gives "error", while "upload_cancelled" gives
// "warning" and "upload_started" gives "success".
std::string_view status_for_event_type(std::string_view event_type) {
    if (event_type.find("failed") != std::string_view::npos ||
        event_type.find("error") != std::string_view::npos) {
        return "error";
    }
    if (event_type.find("cancelled") != std::string_view::npos ||
        event_type.find("ignored") != std::string_view::npos) {
        return "warning";
    }
    return "success";
}

LogDetails details_of(const Log& log) {
    // The values are positional and must follow the member order of LogDetails; swapping two of
    // the same type would still compile and store them under the wrong keys.
    return LogDetails{log.file_name,   log.file_size, log.media_type,       log.target_name,
                      log.target_type, log.folder_id, log.folder_name,      log.error_code,
                      log.duration_ms, log.retries,   log.upload_speed_bps, log.checksum};
}

LogRow to_log_row(const Log& log) {
    LogRow row;
    row.id = log.id;
    // A log without an event type is stored as "upload", and reads back with that value rather
    // than as absent.
    row.event_type = log.event_type.value_or("upload");
    row.level = std::string(level_for_status(log.status));
    // The record's own message wins, then the error, then the file name. Without a message, status
    // "error" and error "timeout" give "Upload error: timeout"; status "success" and file "a.jpg"
    // give "Upload success: a.jpg".
    if (log.message) {
        row.message = *log.message;
    } else if (log.error) {
        row.message = fmt::format("Upload {}: {}", log.status, *log.error);
    } else {
        row.message = fmt::format("Upload {}: {}", log.status, log.file_name);
    }
    // Serialised through write_json() for LogDetails, in the form log_from_row() parses.
    row.details = to_json_text(details_of(log));
    row.target_id = log.target_id;
    row.file_id = log.file_id;
    row.upload_id = log.upload_id;
    row.monitoring_id = log.monitoring_id;
    row.notification_id = log.notification_id;
    row.created_at = log.timestamp;
    return row;
}

std::expected<Log, std::string> log_from_row(const LogRow& row) {
    auto details = read_text<LogDetails>(row.details);
    // Unreadable details fail the whole row with the reader's text; no partly filled Log is
    // returned.
    if (!details) return std::unexpected(std::move(details.error()));
    Log log;
    log.id = row.id;
    log.timestamp = row.created_at;
    log.event_type = row.event_type;
    // For a row stored without a message of its own, this is the text composed by to_log_row().
    // log.error is not filled in here, so an error used in that text is found only in the message.
    log.message = row.message;
    log.file_id = row.file_id;
    log.upload_id = row.upload_id;
    log.monitoring_id = row.monitoring_id;
    log.notification_id = row.notification_id;
    log.file_name = std::move(details->file_name);
    log.file_size = details->file_size;
    log.media_type = std::move(details->media_type);
    // The row's target id may be absent, but the log's is a plain string, so absence becomes an
    // empty one.
    log.target_id = row.target_id.value_or("");
    log.target_name = std::move(details->target_name);
    log.target_type = std::move(details->target_type);
    log.folder_id = details->folder_id;
    log.folder_name = std::move(details->folder_name);
    // Must use the stored level, as the details carry no status.
    log.status = std::string(status_for_level(row.level));
    log.error_code = std::move(details->error_code);
    log.duration_ms = details->duration_ms;
    log.retries = details->retries;
    log.upload_speed_bps = details->upload_speed_bps;
    log.checksum = std::move(details->checksum);
    return log;
}

}  // namespace orvane::records
