// The filtered uploads pages, their counters, and the bulk changes by filter and by ids. Every
// function blocks: call it from the blocking pool. Failures are the commands' own texts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/uploads/upload_rows.hpp"
#include "shared/records/query_params.hpp"

namespace orvane::db {

struct UploadsPage {
    std::vector<UploadListItem> items;
    std::int64_t total = 0;
    std::uint64_t page = 1;
    std::uint64_t per_page = 50;
    std::uint64_t total_pages = 0;
};

// The page statement's ORDER BY (fixed words only, whatever the page sent).
std::string uploads_page_order(const records::UploadsQueryParams& params);

[[nodiscard]] std::expected<UploadsPage, std::string> query_uploads_page(
    const DbPool& pool, const records::UploadsQueryParams& params);

// total, pending, uploading, done, failed, then the five byte sums; every status counted.
[[nodiscard]] std::expected<std::array<std::int64_t, 10>, std::string> uploads_stats(
    const DbPool& pool, const records::UploadsQueryParams& params);

struct ActiveCounts {
    std::int64_t pending = 0;
    std::int64_t uploading = 0;
};
[[nodiscard]] std::expected<ActiveCounts, std::string> other_active_uploads_stats(
    const DbPool& pool, std::string_view target_id);

// The failed uploads of the filter back to "pending" (cleared error, retryable).
[[nodiscard]] std::expected<std::int64_t, std::string> retry_failed_uploads_by_filter(
    const DbPool& pool, const records::UploadsQueryParams& params);

// The given failed uploads back to "pending".
[[nodiscard]] std::expected<std::int64_t, std::string> retry_uploads_by_ids(
    const DbPool& pool, const std::vector<std::string>& ids);
// The given "pending" or "retrying" uploads to "cancelled".
[[nodiscard]] std::expected<std::int64_t, std::string> cancel_uploads_by_ids(
    const DbPool& pool, const std::vector<std::string>& ids);

// Up to `limit` ids of failed or cancelled uploads of the filter, least recently updated first.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> select_failed_cleanup_batch(
    const DbPool& pool, const records::UploadsQueryParams& params, std::int64_t limit);

}  // namespace orvane::db
