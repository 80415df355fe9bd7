/*
 * Keeps one process-wide notifier behind a mutex and, for a finished batch, logs and reports each
 * duplicate before passing the checksum requests to their actor.
 */
#include "interface/upload/duplicate_notices.hpp"

#include <mutex>

#include "actors/registry.hpp"
#include "shared/log.hpp"

namespace orvane::ipc::upload {
namespace {
std::mutex g_mutex;
DuplicateNotifier g_notifier;
}  // namespace

void set_duplicate_notifier(DuplicateNotifier notifier) {
    std::lock_guard lock(g_mutex);
    g_notifier = std::move(notifier);
}

void notify_duplicates_enqueued(std::vector<DuplicateNotice> duplicates,
                                std::vector<actors::ChecksumMessage> checksums) {
    // The notifier is copied under the lock and called outside it, so one that calls
    // set_duplicate_notifier does not deadlock, and a replacement made meanwhile applies from the
    // next batch.
    DuplicateNotifier notifier;
    {
        std::lock_guard lock(g_mutex);
        notifier = g_notifier;
    }
    for (const auto& d : duplicates) {
        log::debug("app::modules::upload::queue::manual", "Arquivo duplicado ignorado",
                   {{"file_name", d.file_name},
                    {"file_path", d.file_path},
                    {"file_size", d.file_size},
                    {"target_id", d.target_id}});
        if (notifier) notifier(d);
    }
    for (auto& c : checksums) (void)actors::send_checksum_message(std::move(c));
}

}  // namespace orvane::ipc::upload
