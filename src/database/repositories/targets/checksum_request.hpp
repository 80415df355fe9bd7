// The least the discovery insert needs of the checksum actor: its request and the sending end
// of its mailbox. The actor's owner provides the sender.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace orvane::store {

struct ChecksumMessage {
    std::string target_id;
    std::string file_path;
    std::optional<std::string> root_path;
    std::int64_t file_id = 0;
    std::string upload_id;
};

class ChecksumSender {
  public:
    virtual ~ChecksumSender() = default;
    // Never waits; when the actor's receiving end is gone the message comes back.
    virtual std::expected<void, ChecksumMessage> send(ChecksumMessage message) = 0;
};

}  // namespace orvane::store
