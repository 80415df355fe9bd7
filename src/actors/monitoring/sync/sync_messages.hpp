// The sync actor's mailbox: one request, answered with the sync's counts or its failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "shared/async/oneshot.hpp"

namespace orvane::actors {

struct SyncResult {
    std::string target_id;
    bool success = false;
    std::uint64_t folders = 0;
    std::uint64_t midias = 0;
    std::optional<std::string> error;
};

struct StartSync {
    std::string target_id;
    std::string target_type;
    bool verify_in_server = true;
    rt::OneShot<SyncResult>::Sender reply;
    // Held by the requester while it waits; expired once it gave up (a time-out), so a late
    // answer is known to be dropped. Absent: the requester is taken to be waiting.
    std::optional<std::weak_ptr<void>> waiting;
};

using SyncMessage = std::variant<StartSync>;

}  // namespace orvane::actors
