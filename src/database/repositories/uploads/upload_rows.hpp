// Reading upload rows: the queue entry (23 columns) and the uploads page row (21 columns plus the
// user-facing explanation of its last failure). A value of the wrong SQL type fails the row.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"
#include "shared/records/queue_item.hpp"

namespace orvane::records {
class JsonWriter;
}
namespace orvane::records {
struct UploadLogContext;
}

namespace orvane::db {

// The 23 columns of a queue entry, for "SELECT <these> FROM uploads u LEFT JOIN targets t ...".
inline constexpr std::string_view kQueueItemColumns =
    "u.id, u.target_id, COALESCE(t.name, 'Álbum') as target_name, COALESCE(t.type, 'album') as "
    "target_type, "
    "u.file_id, u.folder_id, u.folder_name, u.subfolder, u.file_name, u.file_path, u.file_size, "
    "u.file_mime, "
    "u.file_extension, u.media_type, u.checksum, u.status, u.progress, u.retries, u.error, "
    "u.discovered_at, "
    "u.upload_started_at, u.uploaded_at, u.monitoring_id";

// The 21 columns of the uploads page, after the FROM clause of the uploads filter.
inline constexpr std::string_view kUploadListColumns =
    "u.id, u.file_id, u.target_id, t.name as target_name, u.monitoring_id, u.folder_name, "
    "u.subfolder, u.status, "
    "u.progress, u.retries, u.error, u.discovered_at, u.upload_started_at, u.uploaded_at, "
    "u.created_at, "
    "u.updated_at, f.file_name, f.full_path, f.file_size, f.file_mime, f.media_type";

struct UploadListItem {
    std::string id;
    std::int64_t file_id = 0;
    std::string target_id;
    std::optional<std::string> target_name;
    std::optional<std::int64_t> monitoring_id;
    std::optional<std::string> folder_name;
    std::optional<std::string> subfolder;
    std::string status;
    std::int32_t progress = 0;
    std::int32_t retries = 0;
    std::optional<std::string> error;
    std::optional<std::string> error_user_message;
    std::optional<std::string> error_kind;
    std::optional<std::string> discovered_at;
    std::optional<std::string> upload_started_at;
    std::optional<std::string> uploaded_at;
    std::string created_at;
    std::string updated_at;
    std::string file_name;
    std::string file_path;
    std::int64_t file_size = 0;
    std::optional<std::string> file_mime;
    std::optional<std::string> media_type;

    bool operator==(const UploadListItem&) const = default;
};

// All 23 members in order, absent values as null; invalid UTF-8 is replaced, never thrown.
void write_json(records::JsonWriter& w, const UploadListItem& item);

// The kind name and the text the user sees for a stored failure text.
struct UploadErrorExplanation {
    std::string kind;
    std::string user_message;
};
UploadErrorExplanation explain_upload_error(std::string_view error);

[[nodiscard]] std::expected<records::QueueItem, std::string> map_queue_item_row(
    const Statement& row);
[[nodiscard]] std::expected<UploadListItem, std::string> map_upload_list_row(const Statement& row);

// Steps once: the next mapped row, nothing at the end, or the failure that ends the collection.
[[nodiscard]] std::expected<std::optional<records::QueueItem>, std::string> next_queue_item_row(
    Statement& cursor);
[[nodiscard]] std::expected<std::optional<UploadListItem>, std::string> next_upload_list_row(
    Statement& cursor);

// Every row of the cursor, or the first failure (rows mapped before it are dropped).
[[nodiscard]] std::expected<std::vector<records::QueueItem>, std::string> collect_queue_items(
    Statement& cursor);
[[nodiscard]] std::expected<std::vector<UploadListItem>, std::string> collect_upload_list_rows(
    Statement& cursor);

// One upload as a queue entry; absent when no upload has that id.
[[nodiscard]] std::expected<std::optional<records::QueueItem>, std::string> get_queue_item_by_id(
    std::string_view upload_id);

// The business-log details of one upload (media type "photo" when unknown); absent when no
// upload has that id. Include "shared/records/business_log.hpp" to use the result.
[[nodiscard]] std::expected<std::optional<records::UploadLogContext>, std::string> get_upload_by_id(
    std::string_view upload_id);

// WARN "Upload {} não encontrado para {}" (purpose: "log de retry", "log de cancelamento").
void warn_upload_not_found(std::string_view upload_id, std::string_view purpose);

}  // namespace orvane::db
