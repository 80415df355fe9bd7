// The checksum request as the checksum actor's handler takes it; both carry the same fields.
#pragma once

#include "actors/messages.hpp"
#include "actors/monitoring/checksum.hpp"

namespace orvane::monitoring {

inline ChecksumMessage to_checksum_request(actors::ChecksumMessage m) {
    return ChecksumMessage{std::move(m.target_id), std::move(m.file_path), std::move(m.root_path),
                           std::move(m.upload_id), m.file_id};
}

}  // namespace orvane::monitoring
