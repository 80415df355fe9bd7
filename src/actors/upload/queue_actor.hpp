// Stands between the persistent queue and the upload workers: keeps up to 100 reserved uploads
// in memory, hands them out one per request and refills in batches, backing off while the
// database has nothing pending or is not open. While uploads are paused it hands out nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/repositories/uploads/upload_queue.hpp"
#include "shared/async/mailbox.hpp"
#include "shared/async/oneshot.hpp"

namespace orvane::actors {

struct RequestUpload {
    std::uint64_t worker_id = 0;
    rt::OneShot<std::optional<db::ClaimedUpload>>::Sender reply;
};

using QueueMessage = RequestUpload;
using QueueMailbox = rt::Mailbox<QueueMessage>;

// Reservations whose user's sign-in ended go back to the queue of their own database, the
// attempt each reservation counted taken back (one write per database); failures are logged.
rt::Task<void> give_back_reservations(std::vector<db::ClaimedUpload> uploads);

class QueueActor {
public:
    static constexpr std::size_t kBufferSize = 100;
    static constexpr std::size_t kRefillThreshold = 25;
    static constexpr std::uint64_t kInitialBackoffSecs = 5;
    static constexpr std::uint64_t kMaxBackoffSecs = 30;
    static constexpr std::uint64_t kMinBackoffSecsNotInitialized = 2;

    using ClaimFn = std::function<std::expected<std::vector<db::ClaimedUpload>, std::string>(std::uint64_t)>;
    using WaitForDbFn = std::function<rt::Task<void>()>;

    explicit QueueActor(QueueMailbox::Receiver receiver, ClaimFn claim = db::claim_pending_uploads_batch,
                        WaitForDbFn wait_for_db = {});

    // Waits for the database, then serves until the mailbox is closed.
    rt::Task<void> run();

    // For tests: the state after the last message.
    std::size_t buffered() const { return buffer_.size(); }
    std::uint64_t backoff_secs() const { return backoff_secs_; }
    bool in_backoff_window() const { return backoff_since_.has_value(); }

private:
    // A reservation and when it entered the buffer.
    struct Reserved {
        db::ClaimedUpload upload;
        std::chrono::steady_clock::time_point at;
    };
    rt::Task<void> refill_buffer();
    // True when the buffered reservation still holds its row in the open database (and the row
    // of one that waited long now shows a fresh sign of life).
    rt::Task<bool> still_held(const Reserved& reserved);
    // Younger than the stalled-upload recovery could take back.
    static bool is_fresh(const Reserved& reserved);
    // Whether each reservation still holds its row: read for fresh ones, touched (a sign of life
    // in a shared transaction) for older ones.
    rt::Task<std::expected<std::vector<bool>, std::string>> check(std::vector<db::ClaimedUpload> uploads,
                                                                  bool fresh);
    // Confirms, in one transaction, the buffered reservations that the next `requests` requests
    // would be handed (when there are several); still_held then takes their results.
    rt::Task<void> confirm_ahead(std::size_t requests);

    QueueMailbox::Receiver receiver_;
    ClaimFn claim_;
    WaitForDbFn wait_for_db_;
    std::deque<Reserved> buffer_;
    std::unordered_map<std::string, std::expected<bool, std::string>> confirmed_;
    std::optional<std::chrono::steady_clock::time_point> backoff_since_;
    std::uint64_t backoff_secs_ = kInitialBackoffSecs;
};

}  // namespace orvane::actors
