// The queue as the front end edits it: entries written as sent, single-entry retry, status and
// deletion, the listing with its fixed orders, the counters and the clearing statements.
// Every function blocks: call it from the blocking pool. Failures carry the command's own kind
// and text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "shared/app_error.hpp"
#include "shared/records/queue_item.hpp"

namespace orvane::db {

// All items in one deferred transaction with insert-or-ignore: the number of items, or the
// first failure with nothing of the list kept.
[[nodiscard]] std::expected<std::int64_t, AppError> insert_queue_items_batch(
    const DbPool& pool, const std::vector<records::QueueItem>& items);

// One plain insert, errors and times as sent.
[[nodiscard]] std::expected<void, AppError> insert_queue_item(const DbPool& pool,
                                                              const records::QueueItem& item);

// Back to "pending" as a fresh upload, with the size the file has now; the file must exist.
[[nodiscard]] std::expected<void, AppError> retry_queue_item(const DbPool& pool,
                                                             std::string_view id);

[[nodiscard]] std::expected<void, AppError> delete_queue_item(const DbPool& pool,
                                                              std::string_view id);

struct QueueItemsQuery {
    std::optional<std::string> target_id;
    std::optional<std::string> status;  // one, or several separated by commas
    std::optional<std::string> search;
    std::optional<std::string> order_by;
    std::optional<std::string> order_dir;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
};

// The statement text of a listing (the sort words come from fixed lists only).
std::string queue_items_sql(const QueueItemsQuery& query);

[[nodiscard]] std::expected<std::vector<records::QueueItem>, AppError> list_queue_items(
    const DbPool& pool, const QueueItemsQuery& query);

struct QueueStats {
    std::int64_t total = 0;
    std::int64_t pending = 0;
    std::int64_t uploading = 0;
    std::int64_t done = 0;
    std::int64_t failed = 0;
    std::int64_t total_size = 0;
    bool operator==(const QueueStats&) const = default;
};

[[nodiscard]] std::expected<QueueStats, AppError> queue_stats(
    const DbPool& pool, const std::optional<std::string>& target_id);

enum class QueueClear { Target, Pending, Done };

// Deletes the rows of the kind (one target's, its "pending" ones, every "done" one).
[[nodiscard]] std::expected<std::int64_t, AppError> clear_queue(const DbPool& pool,
                                                                QueueClear which,
                                                                std::string_view target_id);

}  // namespace orvane::db
