// Hand-picked files queued in chunks: one transaction per chunk, duplicates reported, one
// checksum request per upload created.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/targets/checksum_request.hpp"
#include "database/repositories/targets/records.hpp"

namespace orvane::db {

struct ManualUploadFile {
    std::string path;  // as the user picked it
    store::FileRecord file;
};

struct ManualDuplicate {
    std::string file_name;
    std::string file_path;
    std::int64_t file_size = 0;  // never negative
    std::string target_id;
    bool operator==(const ManualDuplicate&) const = default;
};

struct ManualChunkResult {
    std::vector<ManualDuplicate> duplicates;
    std::vector<ChecksumMessage> checksum_requests;
    std::uint64_t success_count = 0;
    std::uint64_t error_count = 0;
};

// Writes one chunk (at most 100 files) in one transaction; a momentary lock anywhere rewrites the
// whole chunk with new ids, a failure of one file skips that file, and a call that fails leaves
// nothing of its chunk behind.
[[nodiscard]] std::expected<ManualChunkResult, std::string> persist_chunk(
    const DbPool& pool, const std::vector<ManualUploadFile>& chunk, const std::string& target_id,
    std::optional<std::int64_t> folder_id, const std::optional<std::string>& folder_name);

}  // namespace orvane::db
