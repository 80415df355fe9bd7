// Where a computed file checksum is recorded: the duplicate index, the file row and the file's
// uploads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "shared/checksum_request.hpp"

namespace orvane::db {

// The files_dedupe upsert (through the write retry).
[[nodiscard]] std::expected<void, std::string> save_checksum_dedupe(const std::string& checksum,
                                                                    std::uint64_t size);

// files.checksum, then the uploads rows (by upload id, else by file and target when the request
// came from discovery), in one transaction (through the write retry).
[[nodiscard]] std::expected<void, std::string> save_file_checksum(const ChecksumMessage& request,
                                                                  const std::string& checksum);

}  // namespace orvane::db
