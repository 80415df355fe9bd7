// The checksum request for one queued upload: what discovery and the manual enqueue hand to the
// checksum actor, and what its handler reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

struct ChecksumMessage {
    std::string target_id;
    std::string file_path;
    std::optional<std::string> root_path;  // present for discovered files; only its presence matters
    std::optional<std::string> upload_id;
    std::int64_t file_id = 0;
};

}  // namespace orvane
