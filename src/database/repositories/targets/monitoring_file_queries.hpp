// Read models over what discovery recorded: short listings of monitored files, counts by
// status, the paged listing of monitored files or of a target's uploads, checksum look-ups and
// the duplicate-location look-up. Read only; failures are plain texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/repositories/targets/discovered_files.hpp"
#include "database/repositories/targets/records.hpp"
#include "database/sqlite.hpp"
#include "shared/records/frontend_answers.hpp"
#include "shared/records/query_params.hpp"

namespace orvane::store {

using FileListing = std::vector<records::MonitoringFileRow>;

// Binds `params` and reads every row of the twelve listing columns; the first failure drops
// the rows read so far.
[[nodiscard]] std::expected<FileListing, std::string> collect_monitoring_file_rows(
    db::Statement& st, const SqlQuery& params);

[[nodiscard]] std::expected<FileListing, std::string> get_discovered_files(
    const std::optional<std::string>& target_id, std::uint64_t limit);
// Files of which the same target has no upload row at all.
[[nodiscard]] std::expected<FileListing, std::string> get_ignored_files(
    const std::optional<std::string>& target_id, std::uint64_t limit);
[[nodiscard]] std::expected<FileListing, std::string> get_files_by_status(
    const std::string& target_id, const std::string& status, std::uint64_t limit);

// (status, count) pairs; unreadable rows are skipped and a failing step ends the reading.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::int64_t>>, std::string>
count_files_by_status(const std::string& target_id);

[[nodiscard]] std::expected<records::MonitoringFilesPage, std::string> query_monitoring_files_page(
    const records::MonitoringFilesQueryParams& params);

[[nodiscard]] std::expected<std::optional<records::FileChecksumInfo>, std::string>
get_file_checksum_info(std::int64_t file_id);
[[nodiscard]] std::expected<std::optional<records::FileChecksumInfo>, std::string>
get_file_checksum_info_by_path(const std::string& path);

// The placeholder checksum of a file whose checksum was never computed.
inline constexpr std::string_view kMockChecksum = "mock-checksum-disabled";

// The name in NFC, trimmed of Unicode white space, in full Unicode lower case.
std::string duplicate_name_key(std::string_view name);

// Server copies, discovered files and active uploads of that name, then discovered files of
// the same content under another name.
[[nodiscard]] std::expected<std::vector<DuplicateLocation>, std::string> get_duplicate_locations(
    const std::string& file_name, const std::optional<std::string>& checksum);

}  // namespace orvane::store
