/*
 * Reads a queue item from JSON and writes it back as a JSON object. The two functions hold
 * separate hand-written lists with the same 23 keys in the same order, one for each direction, and
 * nothing in the code ties them together.
 */
#include "shared/records/queue_item.hpp"

#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace orvane::records {

// A key changed here but not in write_json would break the round trip: text written by one side
// would no longer carry the key that the other looks up. The record is taken by non-const
// reference because reading fills its members.
void describe(Fields& f, QueueItem& r) {
    f.name("QueueItem");
    f.field("id", r.id);
    f.field("target_id", r.target_id);
    f.field("target_name", r.target_name);
    f.field("target_type", r.target_type);
    f.field("file_id", r.file_id);
    f.field("folder_id", r.folder_id);
    f.field("folder_name", r.folder_name);
    f.field("subfolder", r.subfolder);
    f.field("file_name", r.file_name);
    f.field("file_path", r.file_path);
    f.field("file_size", r.file_size);
    f.field("file_mime", r.file_mime);
    f.field("file_extension", r.file_extension);
    f.field("media_type", r.media_type);
    f.field("checksum", r.checksum);
    f.field("status", r.status);
    f.field("progress", r.progress);
    f.field("retries", r.retries);
    f.field("error", r.error);
    f.field("discovered_at", r.discovered_at);
    f.field("upload_started_at", r.upload_started_at);
    f.field("uploaded_at", r.uploaded_at);
    f.field("monitoring_id", r.monitoring_id);
}

// Takes the record as const, so writing leaves it unchanged. Each member is passed
// unconditionally, including those without a value; how an empty one appears is left to the
// writer.
void write_json(JsonWriter& w, const QueueItem& r) {
    w.begin_object();
    w.member("id", r.id);
    w.member("target_id", r.target_id);
    w.member("target_name", r.target_name);
    w.member("target_type", r.target_type);
    w.member("file_id", r.file_id);
    w.member("folder_id", r.folder_id);
    w.member("folder_name", r.folder_name);
    w.member("subfolder", r.subfolder);
    w.member("file_name", r.file_name);
    w.member("file_path", r.file_path);
    w.member("file_size", r.file_size);
    w.member("file_mime", r.file_mime);
    w.member("file_extension", r.file_extension);
    w.member("media_type", r.media_type);
    w.member("checksum", r.checksum);
    w.member("status", r.status);
    w.member("progress", r.progress);
    w.member("retries", r.retries);
    w.member("error", r.error);
    w.member("discovered_at", r.discovered_at);
    w.member("upload_started_at", r.upload_started_at);
    w.member("uploaded_at", r.uploaded_at);
    w.member("monitoring_id", r.monitoring_id);
    // Closes the object opened at the top; the function has no early return, so the two calls stay
    // paired.
    w.end_object();
}

}  // namespace orvane::records
