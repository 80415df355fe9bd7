// The persistent upload queue: status writes, batch reservation for the workers, completion,
// and the return of stalled uploads to the queue. Every function blocks (statements and retry
// waits run on the calling thread): call them from the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "database/write_batches.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::db {

// One reserved upload, as read before the reservation changed its row. Paths and names are
// carried as the stored bytes (a Linux file name need not be valid UTF-8).
struct ClaimedUpload {
    std::string id;
    std::string target_id;
    std::optional<std::string> target_type;  // absent when the target row is missing
    std::optional<std::int64_t> file_id;
    std::string file_path;
    std::string file_name;
    std::int64_t file_size = 0;
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> media_type;
    std::optional<std::string> file_mime;
    std::int32_t retries = 0;  // before the reservation added 1
    std::optional<std::string> checksum;
    std::optional<std::string> file_extension;
    std::optional<std::string> discovered_at;
    std::optional<std::int64_t> monitoring_id;
    // The object name in the storage, chosen by the first reservation and kept for good, and
    // whether its registration has been sent at least once (its answer may have been lost).
    std::optional<std::string> storage_name;
    bool registration_sent = false;
    // What the reservation wrote: its upload_started_at, and the database it came from.
    std::optional<std::string> upload_started_at;
    std::uint64_t db_generation = 0;
    // That database itself: the upload's rows go there, or nowhere, whichever is open by then.
    std::optional<DbPool> pool;

    bool operator==(const ClaimedUpload&) const = default;
};

// The target's type as the upload engine uses it: a missing one counts as an album.
inline std::string_view target_type_or_album(const ClaimedUpload& u) {
    return u.target_type ? std::string_view(*u.target_type) : std::string_view("album");
}

// Status, progress and error of one upload. "uploading" is a progress report: it never changes a
// finished ("done", "failed", "cancelled") upload. Any other status is written unconditionally.
[[nodiscard]] std::expected<void, std::string> update_status(
    const DbPool& pool, std::string_view id, std::string_view status, std::int64_t progress,
    const std::optional<std::string>& error);

// One progress report of a running transfer, with the reservation that transfer holds (the
// upload_started_at its claim wrote).
struct ProgressValue {
    std::string upload_id;
    std::int64_t progress = 0;
    std::optional<std::string> upload_started_at;
};
// Many progress reports ("uploading" with their percentages) in one transaction. A report
// changes its row only while that row is still held by the report's reservation: a row put back
// to "pending", given back, reserved again, done, failed or cancelled stays as it is (a late
// report of an ended transfer would otherwise take the row out of the queue).
[[nodiscard]] std::expected<void, std::string> update_progress_batch(
    const DbPool& pool, const std::vector<ProgressValue>& values);
// The same in the next shared write batch, which nobody waits for: `take` gives the values when
// the batch runs, so the reports that came meanwhile go in the same write.
void queue_progress_batch(DbPool pool, std::move_only_function<std::vector<ProgressValue>()> take);

// Reserves up to `limit` of the longest-waiting "pending" uploads and marks them "uploading".
[[nodiscard]] std::expected<std::vector<ClaimedUpload>, std::string> claim_pending_uploads_batch(
    std::uint64_t limit);

// Before buffered reservations go to workers: shows a sign of life on each row still held by
// that same reservation ("uploading", same upload_started_at), in one transaction; one result per
// upload, in order (false when the row was cancelled, finished, returned to the queue or
// reserved again since), or the failure that left every row as it was.
[[nodiscard]] std::expected<std::vector<bool>, std::string> touch_reserved_uploads(
    const std::vector<ClaimedUpload>& uploads);
// Reads only: whether each reservation still holds its row, one result per upload, in order.
// Enough for a reservation younger than the stalled-upload limit, whose row needs no fresh sign
// of life yet; it waits for no write lock.
[[nodiscard]] std::expected<std::vector<bool>, std::string> reservations_still_held(
    const std::vector<ClaimedUpload>& uploads);
// The touch in a transaction shared with the other writes of the moment (write_batches.hpp).
rt::Task<std::expected<std::vector<bool>, std::string>> touch_reserved_uploads_in_batch(
    std::vector<ClaimedUpload> uploads);

// The sign of life of a running transfer on its "uploading" row.
[[nodiscard]] std::expected<void, std::string> touch_uploading_row(std::string_view upload_id);

// Written before the registration goes out: from then on the service may hold the media even
// when its answer never arrives, and a later attempt asks the service before registering again.
[[nodiscard]] std::expected<void, std::string> mark_registration_sent(std::string_view upload_id);
// The same in a transaction shared with the other writes of the moment, queued at once: it
// commits while the file is still being sent, and is awaited before the registration leaves.
QueuedWrite<void> queue_registration_sent(DbPool pool, std::string upload_id);

// Reservations given back unsent (their user's sign-in ended): each row still held by that same
// reservation is "pending" again, with the attempt the reservation counted taken back, in the
// upload's own database. Gives the rows returned.
[[nodiscard]] std::expected<std::uint64_t, std::string> release_reservations(
    const DbPool& pool, const std::vector<ClaimedUpload>& uploads);

// Uploads waiting for a worker ("pending" and "retrying").
[[nodiscard]] std::expected<std::int64_t, std::string> count_queued_uploads();
// Uploads being sent ("uploading").
[[nodiscard]] std::expected<std::uint64_t, std::string> count_uploading_uploads();

// Marks the upload "done" with its remote id and, in the same transaction, raises the target's
// and the remote folder's counters and records the file among the target's remote media.
// Completing an upload that is already complete changes nothing and succeeds.
[[nodiscard]] std::expected<void, std::string> mark_upload_completed(std::string_view upload_id,
                                                                     std::int64_t remote_id);

// Returns "uploading" rows without a sign of life for their size's limit to "pending".
[[nodiscard]] std::expected<std::uint64_t, std::string> recover_stalled_uploads();
// Returns every "uploading" row to "pending" (at start-up, before any worker runs).
[[nodiscard]] std::expected<std::uint64_t, std::string> force_recover_all_uploading();

// Failed, still retryable uploads tried fewer than `max_retries` times go back to "pending", for
// one target or (absent) all.
[[nodiscard]] std::expected<std::uint64_t, std::string> requeue_failed_uploads_by_target(
    const std::optional<std::string>& target_id, std::uint32_t max_retries);

struct CancelledUpload {
    std::string file_name;
    std::int64_t file_size = 0;
    std::string file_path;
    bool operator==(const CancelledUpload&) const = default;
};

// Cancels every open upload of the target with `reason` as its error; gives the open uploads as
// they were listed just before.
[[nodiscard]] std::expected<std::vector<CancelledUpload>, std::string>
cancel_pending_uploads_for_target(const DbPool& pool, std::string_view target_id,
                                  std::string_view reason);

}  // namespace orvane::db
