// Reading and maintaining the stored notifications (`notifications` and its full-text table
// `notifications_fts`). Rows are made by the notification manager; nothing here inserts.
// Every function is blocking (run it on the blocking pool); failures are the texts the
// notification commands answer.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shared/records/frontend_answers.hpp"

namespace orvane::db {
class DbPool;
}

namespace orvane::store {

using records::NotificationRecord;

// Columns by position: id, type, data, target_id, upload_id, notifiable_type, notifiable_id,
// read_at, created_at (3 to 7 may be null).
[[nodiscard]] std::expected<NotificationRecord, std::string> map_notification_row(
    sqlite3_stmt* row);

// Newest first; only the unread ones when asked.
[[nodiscard]] std::expected<std::vector<NotificationRecord>, std::string> list_notifications(
    const db::DbPool& pool, std::uint64_t limit, bool only_unread);

// `query` is an FTS5 expression, bound as given; best rank first, newer first among equals.
[[nodiscard]] std::expected<std::vector<NotificationRecord>, std::string> search_notifications(
    const db::DbPool& pool, std::string_view query, std::uint64_t limit);

[[nodiscard]] std::expected<void, std::string> mark_notification_read(const db::DbPool& pool,
                                                                      std::string_view id);
[[nodiscard]] std::expected<void, std::string> mark_all_notifications_read(const db::DbPool& pool);
[[nodiscard]] std::expected<std::int64_t, std::string> count_unread_notifications(
    const db::DbPool& pool);

// Empties the full-text table and the notifications in one transaction.
[[nodiscard]] std::expected<void, std::string> clear_all_notifications(const db::DbPool& pool);

// Deletes the rows created more than `days` days ago; the number deleted.
[[nodiscard]] std::expected<std::int64_t, std::string> cleanup_old_notifications(
    const db::DbPool& pool, std::uint64_t days);

}  // namespace orvane::store
