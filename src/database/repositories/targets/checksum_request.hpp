// The least the discovery insert needs of the checksum actor: its request and the sending end
// of its mailbox. The actor's owner provides the sender.
#pragma once

#include <expected>

#include "shared/checksum_request.hpp"

namespace orvane::store {

class ChecksumSender {
  public:
    virtual ~ChecksumSender() = default;
    // Never waits; when the actor's receiving end is gone the message comes back.
    virtual std::expected<void, ChecksumMessage> send(ChecksumMessage message) = 0;
};

}  // namespace orvane::store
