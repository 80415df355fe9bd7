// The small pieces the upload requests share: content types, the target field and body, the
// names a file travels under, the multipart text form and the throttled progress reporter.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection.hpp"

namespace orvane::transport {

inline constexpr std::size_t kMaxOriginalNameChars = 250;

// "image/jpeg", "image/png", "video/mp4", "video/quicktime" or "application/octet-stream".
std::string mime_type_for_path(std::string_view path);

// "evento" only for the exact type "evento"; everything else is an album.
std::string target_field_name(std::string_view target_type);

// A multipart/form-data body of plain text parts, in insertion order.
struct TextForm {
    std::vector<std::pair<std::string, std::string>> fields;
    void add(std::string name, std::string value) {
        fields.emplace_back(std::move(name), std::move(value));
    }
};
void add_target_form_field(TextForm& form, std::string_view target_id,
                           std::string_view target_type);

struct EncodedForm {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string body;
};
// A new random boundary per call.
EncodedForm encode_form(const TextForm& form);

// {"album"|"evento": id, "arquivo": name, "tipo": type}, members in ascending key order.
std::string build_upload_target_body(std::string_view target_id, std::string_view target_type,
                                     std::string_view file_name, std::string_view content_type);

// The final path component when it is present, valid UTF-8 and not empty.
std::optional<std::string> source_name_of(std::string_view path);
// At most 250 characters (Unicode scalar values), keeping a short extension.
std::string original_name_of(std::string_view source_name);
// 32 lowercase hex digits of 16 random bytes, then the name's extension (from its last '.').
std::string storage_name_for(std::string_view original_name);

// Writes one progress value of an upload row.
using ProgressSink = std::function<void(std::string upload_id, std::uint32_t percent)>;
// Queues each value for the next shared write batch of the upload's own database, without
// waiting. `reservation` is the upload_started_at of the claim the transfer runs under: a value
// lands only while that reservation still holds the row, and without a database or a
// reservation nothing is written.
ProgressSink progress_sink_for(std::optional<db::DbPool> database,
                               std::optional<std::string> reservation);

struct UploadProgressReporter {
    UploadProgressReporter(std::string id, ProgressSink sink);
    std::string upload_id;
    std::optional<std::chrono::steady_clock::time_point> last_report;
    std::uint32_t last_percent = 0;
    ProgressSink sink;
};

// Quick and non-blocking: at most one write per 5-point rise or per 2 seconds, 99 and 100 as soon
// as they exceed the last value.
void report_upload_progress(UploadProgressReporter& reporter, std::uint32_t percent);

// The database write: status "uploading" with the percentage, in the open database, while the
// row is still held by `reservation` (the upload_started_at of the transfer's claim); a row put
// back, given back, reserved again, done, failed or cancelled stays untouched. Failures are
// dropped (progress is advisory).
void persist_upload_progress(std::string upload_id, std::optional<std::string> reservation,
                             std::uint32_t percent);

}  // namespace orvane::transport
