/*
 * Stores one log entry with a single INSERT on the connection it is given. It opens no transaction
 * and does not retry, so committing, rolling back and trying again stay with the caller.
 */
#include "database/repositories/logs/log_rows.hpp"

#include "database/sqlite.hpp"

namespace orvane::db {
namespace {

// The order of the columns fixes the bind positions 1 to 11 in insert_log_row; a column added in
// the middle shifts every later number there.
constexpr std::string_view kInsertSql =
    "INSERT INTO logs (id, event_type, level, message, details, target_id, file_id, upload_id, "
    "monitoring_id, "
    "notification_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

std::expected<void, std::string> insert_log_row(sqlite3* db, const records::LogRow& row) {
    // A kept statement: the text is the same for every entry.
    auto st = Statement::prepare(db, kInsertSql);
    if (!st) return std::unexpected("Erro ao inserir log: " + st.error());
    st->bind(1, row.id)
        .bind(2, row.event_type)
        .bind(3, row.level)
        .bind(4, row.message)
        .bind(5, row.details)
        .bind(6, row.target_id)
        .bind(7, row.file_id)
        .bind(8, row.upload_id)
        .bind(9, row.monitoring_id)
        .bind(10, row.notification_id)
        .bind(11, row.created_at);
    if (auto ran = st->run(); !ran) return std::unexpected("Erro ao inserir log: " + ran.error());
    return {};
}

}  // namespace orvane::db
