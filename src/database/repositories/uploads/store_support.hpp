// Helpers shared by the upload queue store's statements (internal to this library).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.hpp"

namespace orvane::db::uploads_detail {

inline constexpr std::string_view kQueueDbTarget = "app::database::repositories::queue::queue_db";
inline constexpr std::string_view kActorQueueTarget =
    "app::database::repositories::queue::actor_queue";
inline constexpr std::string_view kRecoveryTarget = "app::modules::upload::recovery";

// What the database layer says when a single-row read finds nothing.
inline constexpr std::string_view kNoRowText = "Query returned no rows";

// The selection of the batch reservation (also shown by the benchmark with its query plan).
// The rowid follows the row's facts so that a row whose id cannot be read can still be set aside.
inline constexpr std::string_view kClaimSelectSql =
    "SELECT u.id, u.target_id, t.type as target_type, u.file_id, u.file_path, u.file_name, "
    "u.file_size, "
    "u.folder_id, u.media_type, u.file_mime, u.retries, u.checksum, u.file_extension, "
    "u.discovered_at, "
    "u.monitoring_id, u.rowid, u.storage_name, u.registration_sent "
    "FROM uploads u LEFT JOIN targets t ON u.target_id = t.id "
    "WHERE u.status = 'pending' "
    "ORDER BY u.updated_at ASC, u.created_at ASC "
    "LIMIT ?";

// "Erro ao obter conexão: <cause>", for a connection the pool could not give.
std::string connection_text(const std::string& cause);

// Ends a transaction whose COMMIT failed: SQLite may leave it open.
void rollback_if_open(sqlite3* db);

// Typed column readers that refuse a value of the wrong storage class, so one odd row can be
// told apart instead of read as 0 or "".
struct ColumnReader {
    const Statement& stmt;
    std::string problem;  // first refusal, empty while every read succeeded

    std::string bytes(int col, std::string_view name);  // TEXT or BLOB, not NULL
    std::optional<std::string> optional_bytes(int col, std::string_view name);
    std::int64_t integer(int col, std::string_view name);
    std::optional<std::int64_t> optional_integer(int col, std::string_view name);
};

}  // namespace orvane::db::uploads_detail
