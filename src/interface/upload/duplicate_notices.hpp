// What follows a manual batch: one "duplicate" notice per skipped file and one checksum request
// per created upload. The notices go through a hook the program's set-up points at the
// notification manager; without one they are only logged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "actors/messages.hpp"

namespace orvane::ipc::upload {

struct DuplicateNotice {
    std::string file_path;
    std::string file_name;
    std::string target_id;
    std::uint64_t file_size = 0;
};

using DuplicateNotifier = std::function<void(const DuplicateNotice&)>;
void set_duplicate_notifier(DuplicateNotifier notifier);

// Logs and notifies each duplicate in order, then hands each request to the checksum actor
// (dropped without a log when the actor system is not running).
void notify_duplicates_enqueued(std::vector<DuplicateNotice> duplicates,
                                std::vector<actors::ChecksumMessage> checksums);

}  // namespace orvane::ipc::upload
