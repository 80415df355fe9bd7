// Discovered local files on their way to the upload queue: the `files` row, the file's status
// for a target in `monitoring_files`, and its one upload row per (file, target).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/repositories/targets/checksum_request.hpp"
#include "database/repositories/targets/records.hpp"
#include "database/sqlite.hpp"
#include "database/statement_cache.hpp"

namespace orvane::store {

inline constexpr std::string_view kChecksumPreferenceKey = "upload_local_checksum_dedupe";

// The functions below that take a StatementCache run on the caller's connection, inside the
// transaction it holds open (a run of many files in one transaction), with its statements
// prepared once for the whole run.

// On the caller's connection (possibly inside its transaction); returns the file id.
[[nodiscard]] std::expected<std::int64_t, std::string> upsert_file(sqlite3* conn,
                                                                   const FileRecord& file);
[[nodiscard]] std::expected<std::int64_t, std::string> upsert_file(db::StatementCache& statements,
                                                                   const FileRecord& file);

// An existing (file, target) row is kept as it is; `status` absent means "valid".
// A refused file, recorded without media facts (an existing row is left as it is); its id. The
// error is the cause of the failed id look-up ("Query returned no rows" without a row).
[[nodiscard]] std::expected<std::int64_t, std::string> insert_refused_file(
    sqlite3* conn, const std::string& path, const std::string& directory, const std::string& name,
    std::int64_t size);
[[nodiscard]] std::expected<std::int64_t, std::string> insert_refused_file(
    db::StatementCache& statements, const std::string& path, const std::string& directory,
    const std::string& name, std::int64_t size);

// The file's status for the target, absent without a row; the error is the statement's cause.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> monitoring_file_status(
    sqlite3* conn, std::int64_t file_id, const std::string& target_id);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> monitoring_file_status(
    db::StatementCache& statements, std::int64_t file_id, const std::string& target_id);

[[nodiscard]] std::expected<void, std::string> insert_monitoring_file_complete(
    std::int64_t file_id, const std::string& target_id, std::optional<std::int64_t> monitoring_id,
    const std::string& root_path, const std::optional<std::string>& subfolder,
    const std::optional<std::string>& status);
// The same without a connection check-out of its own.
[[nodiscard]] std::expected<void, std::string> insert_monitoring_file_complete(
    db::StatementCache& statements, std::int64_t file_id, const std::string& target_id,
    std::optional<std::int64_t> monitoring_id, const std::string& root_path,
    const std::optional<std::string>& subfolder, const std::optional<std::string>& status);

// A refused file's status for the target (an existing row is kept); true when this call is the
// first to record the file as it is now: its row is new, or its size differs from the recorded
// one (another file of that name replaced it), which then becomes the recorded size.
[[nodiscard]] std::expected<bool, std::string> record_refused_monitoring_file(
    std::int64_t file_id, const std::string& target_id, std::optional<std::int64_t> monitoring_id,
    const std::string& root_path, const std::optional<std::string>& subfolder,
    const std::string& status, std::int64_t size);

// Creates the file's upload row unless one exists for the target ("pending" at the root or with a
// cached remote folder, else "preparing"); true when a checksum request went to the actor.
[[nodiscard]] std::expected<bool, std::string> insert_upload_preparing(
    std::int64_t file_id, const std::string& target_id, std::optional<std::int64_t> monitoring_id,
    const FileRecord& file, const std::string& subfolder, const std::string& root_path,
    ChecksumSender& checksum_sender);
// The same inside the caller's transaction: a failed insert undoes only the row (SQLite undoes a
// failed statement) before the file is marked "error".
[[nodiscard]] std::expected<bool, std::string> insert_upload_preparing(
    db::StatementCache& statements, std::int64_t file_id, const std::string& target_id,
    std::optional<std::int64_t> monitoring_id, const FileRecord& file,
    const std::string& subfolder, const std::string& root_path, ChecksumSender& checksum_sender);
// The warning of a checksum request that the checksum actor's closed mailbox refused (for a
// caller that posts the request itself, later).
void log_checksum_hand_off_failed(const std::string& target_id, std::int64_t file_id,
                                  const std::string& file_path);

// Marks the monitored file "error" (its upload row could not be written).
[[nodiscard]] std::expected<void, std::string> update_monitoring_file_status(
    std::int64_t file_id, const std::string& target_id);
[[nodiscard]] std::expected<void, std::string> update_monitoring_file_status(
    db::StatementCache& statements, std::int64_t file_id, const std::string& target_id);

bool is_system_file_name(std::string_view name);

// The last component of a folder path ("/" and "\" both separate; a trailing one is ignored).
std::optional<std::string> folder_name_of(std::string_view subfolder);

using SqlParam = std::variant<std::int64_t, std::string>;
struct SqlQuery {
    std::string sql;
    std::vector<SqlParam> params;
    void bind_to(db::Statement& st) const;
};

[[nodiscard]] SqlQuery list_monitoring_files(const std::optional<std::string>& target_id,
                                             std::uint64_t limit, bool only_without_upload);
[[nodiscard]] std::expected<MonitoringFileRow, std::string> map_monitoring_file_row(
    const db::Statement& row);

[[nodiscard]] std::expected<bool, std::string> map_db_check_server_error(
    std::expected<bool, std::string> r);
[[nodiscard]] std::expected<void, std::string> map_insert_monitoring_error(
    std::expected<void, std::string> r);

// The open rows of the duplicate lookup. A bad row is skipped and a failing statement ends the
// rows; the lookup never receives an error from here.
class DuplicateLocationRows {
  public:
    explicit DuplicateLocationRows(db::Statement& statement) : st_(statement) {}
    db::Statement& statement() { return st_; }
    bool done = false;

  private:
    db::Statement& st_;
};

// The next location, or absent at the end (and at every call after it).
std::optional<DuplicateLocation> map_duplicate_location_row(DuplicateLocationRows& rows);

}  // namespace orvane::store
